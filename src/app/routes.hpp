#pragma once
// Routes: which local topics go up to the cloud and which cloud topics come down, the three
// built-in tables and the user-routes file format. Plain values; not shared by themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/error.hpp"

namespace corvane::zelk {
class JsonWriter;
}

namespace corvane::app {

inline constexpr std::string_view kRouteCloudToLocal = "cloud-to-local";
inline constexpr std::string_view kRouteLocalToCloud = "local-to-cloud";
inline constexpr std::string_view kRouteFullSync = "full-sync";

enum RouteType : int { kRouteInert = 0, kCloudToLocal = 1, kLocalToCloud = 2, kFullSync = 3 };
// Number of a type name; 0 for an unknown one.
int RouteTypeOf(std::string_view typeName);

// Where the cloud-side prefix comes from.
inline constexpr uint8_t kSitePrefix = 0;  // CloudTopicPrefix (site id)
inline constexpr uint8_t kHubPrefix = 1;   // HubId

struct Route {
  std::string TypeName;
  int Type = 0;  // never serialised
  std::string Topic;
  std::string ReplaceTopic;
  std::string RemotePrefix;
  uint8_t CloudPrefixType = 0;
  uint8_t RemoteQos = 0;
  uint8_t LocalQos = 0;
  bool BasicIngestion = false;
  std::string TargetRuleName;
  bool IsDefault = false;
  std::string Group;
  std::string AddedAt;

  friend bool operator==(const Route&, const Route&) = default;
};

// Whether a route carries messages to the cloud, and from it.
inline bool GoesUp(const Route& r) {
  return r.Type == kLocalToCloud || r.Type == kFullSync;
}
inline bool ComesDown(const Route& r) {
  return r.Type == kCloudToLocal || r.Type == kFullSync;
}

// The comparison RemoveUserRoute uses: ReplaceTopic, RemotePrefix, both QoS and AddedAt are
// not compared.
bool SameUserRoute(const Route& a, const Route& b);

// Content of user_routes.json; an empty list is written as null.
struct UserRoutes {
  std::vector<Route> Routes;
};

// Fresh copies of the built-in tables.
std::vector<Route> GetHubDefaultRoutes();
std::vector<Route> GetMduSiteDefaultRoutes();
std::vector<Route> GetSDUSiteDefaultRoutes();

// Sets Type and RemotePrefix from the site id and hub id; "unknown route type" for an unknown
// type name (the route is left inert with its prefix unchanged).
Status ConfigureSingleRoute(Route& route, std::string_view cloudTopicPrefix,
                            std::string_view hubId);

// JSON form (omit-when-empty fields left out; Type never written).
void WriteRoute(zelk::JsonWriter& w, const Route& route);
Result<std::string> RouteToJson(const Route& route);
// Reads a route object: exact key, then case-insensitive; null leaves a field empty; a wrong
// type or an out-of-range number fails.
Result<Route> RouteFromJson(const nlohmann::json& j);
Result<std::vector<Route>> RoutesFromJson(const nlohmann::json& j);  // array or null

Result<std::string> EncodeUserRoutes(const UserRoutes& routes);
Result<UserRoutes> DecodeUserRoutes(std::string_view text);

}  // namespace corvane::app
