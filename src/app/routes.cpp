/*
 * Defines routes: maps type names to numbers, holds the three built-in tables and sets each
 * route's type and remote prefix. Reading and writing routes and the user-routes file go through
 * the record codec, driven by the JsonFields descriptions. Decoding parses text without
 * exceptions, requires an object or null, and reads Routes as a list of route records. Encoding
 * writes through zelk::JsonWriter.
 */
#include "app/routes.hpp"

#include <spdlog/spdlog.h>

#include "app/record_rules.hpp"
#include "utils/log.hpp"
#include "zelk/json_write.hpp"

namespace corvane::app {
namespace {

// Each built-in row has QoS 1 both ways and IsDefault set. Type and RemotePrefix stay empty until
// ConfigureSingleRoute.
Route Row(std::string_view typeName, std::string_view topic, uint8_t prefixType) {
  Route r;
  r.TypeName = std::string(typeName);
  r.Topic = std::string(topic);
  r.CloudPrefixType = prefixType;
  r.RemoteQos = 1;
  r.LocalQos = 1;
  r.IsDefault = true;
  return r;
}

constexpr auto L2C = kRouteLocalToCloud;
constexpr auto C2L = kRouteCloudToLocal;

}  // namespace

// The match is exact and case-sensitive: "Cloud-To-Local" gives kRouteInert.
int RouteTypeOf(std::string_view typeName) {
  if (typeName == kRouteCloudToLocal) return kCloudToLocal;
  if (typeName == kRouteLocalToCloud) return kLocalToCloud;
  if (typeName == kRouteFullSync) return kFullSync;
  return kRouteInert;
}

bool SameUserRoute(const Route& a, const Route& b) {
  return a.TypeName == b.TypeName && a.Type == b.Type && a.Topic == b.Topic &&
         a.CloudPrefixType == b.CloudPrefixType && a.BasicIngestion == b.BasicIngestion &&
         a.TargetRuleName == b.TargetRuleName && a.IsDefault == b.IsDefault && a.Group == b.Group;
}

// Every hub row uses kHubPrefix, because Configure chooses this table when the site prefix is
// empty.
std::vector<Route> GetHubDefaultRoutes() {
  return {
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:sysorm/+", kHubPrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:corvane/ad:1", kHubPrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:app/#", kHubPrefix),
      Row(L2C, "+/mt:rsp/rt:cloud/rn:backend-service/#", kHubPrefix),
  };
}

std::vector<Route> GetMduSiteDefaultRoutes() {
  std::vector<Route> t = {
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:sysorm/+", kHubPrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:app/#", kHubPrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:app/#", kSitePrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:dev/#", kSitePrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:ad/#", kSitePrefix),
      Row(C2L, "+/mt:evt/rt:cloud/#", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:alarm_service/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:dev/+/+/+/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:brisk_fox/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:calm_heron/ad:1", kSitePrefix),
      Row(L2C, "+/mt:cmd/rt:cloud/#", kSitePrefix),
      Row(L2C, "+/mt:rsp/rt:cloud/rn:backend-service/#", kSitePrefix),
  };
  // Index 8 is the brisk_fox row. Non-default, it is dropped by DropUserRoutes, counted against
  // kMaxUserRoutes and saved to the file, which is why AppendUserRoutes skips its copy. Reordering
  // the list changes which row this hits.
  t[8].IsDefault = false;
  // Index 9 is the calm_heron ad:1 row; this also depends on the order above.
  t[9].ReplaceTopic = "pt:j1/mt:evt/rt:app/rn:calm_heron/ad:mdu";
  return t;
}

std::vector<Route> GetSDUSiteDefaultRoutes() {
  return {
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:sysorm/+", kHubPrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:app/#", kHubPrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:app/#", kSitePrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:dev/#", kSitePrefix),
      Row(C2L, "pt:j1/mt:cmd/rt:ad/#", kSitePrefix),
      Row(C2L, "+/mt:evt/rt:cloud/#", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:alarm_service/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_fire/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_heat/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:dev/+/+/sv:alarm_gas/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:brisk_fox/+", kSitePrefix),
      Row(L2C, "pt:j1/mt:evt/rt:app/rn:calm_heron/+", kSitePrefix),
      Row(L2C, "+/mt:cmd/rt:cloud/#", kSitePrefix),
      Row(L2C, "+/mt:rsp/rt:cloud/rn:backend-service/#", kSitePrefix),
      Row(L2C, "+/mt:cmd/+/rn:cloud_adapter/#", kSitePrefix),
      Row(C2L, "+/mt:evt/+/rn:cloud_adapter/#", kSitePrefix),
  };
}

Status ConfigureSingleRoute(Route& route, std::string_view cloudTopicPrefix,
                            std::string_view hubId) {
  // Both come from a command or the user-routes file: escaped, cut short.
  spdlog::info("Configuring Route :{}", logging::Printable(route.Topic));
  // Type is set before the check, so an unknown route keeps Type 0 and its old RemotePrefix.
  route.Type = RouteTypeOf(route.TypeName);
  if (route.Type == kRouteInert) {
    spdlog::error("Unknown route type : {} . Route is skipped", logging::Printable(route.TypeName));
    return Fail("unknown route type");
  }
  if (route.CloudPrefixType == kSitePrefix) {
    // With prefix "abc" the remote prefix is "abc/". A CloudPrefixType other than 0 or 1 leaves
    // RemotePrefix unchanged.
    route.RemotePrefix = fmt::format("{}/", cloudTopicPrefix);
  } else if (route.CloudPrefixType == kHubPrefix) {
    route.RemotePrefix = fmt::format("{}/", hubId);
  }
  return {};
}

// Type has no entry, so it is never written or read. The strings are the JSON keys.
constexpr auto JsonFields(record::Tag<Route>) {
  using R = Route;
  using record::Field;
  using record::kOmitEmpty;
  return record::Describe(
      "Route", Field("TypeName", &R::TypeName), Field("Topic", &R::Topic),
      Field("ReplaceTopic", &R::ReplaceTopic, kOmitEmpty),
      Field("RemotePrefix", &R::RemotePrefix, kOmitEmpty),
      Field("CloudPrefixType", &R::CloudPrefixType), Field("RemoteQos", &R::RemoteQos),
      Field("LocalQos", &R::LocalQos), Field("BasicIngestion", &R::BasicIngestion),
      Field("TargetRuleName", &R::TargetRuleName, kOmitEmpty),
      Field("IsDefault", &R::IsDefault, kOmitEmpty), Field("Group", &R::Group, kOmitEmpty),
      Field("AddedAt", &R::AddedAt, kOmitEmpty));
}

namespace {

Status ReadRouteList(const record::Json& v, std::vector<Route>& out, const record::Where& at) {
  // "[]Route" names a non-array in the error, and "Route" names a non-object item.
  return ReadObjects(v, out, at, "[]Route", "Route");
}

}  // namespace

constexpr auto JsonFields(record::Tag<UserRoutes>) {
  return record::Describe(
      "UserRoutes",
      record::Field("Routes", &UserRoutes::Routes, record::kNullWhenEmpty, ReadRouteList, nullptr));
}

void WriteRoute(zelk::JsonWriter& w, const Route& r) {
  record::Write(w, r);
}

Result<std::string> RouteToJson(const Route& route) {
  zelk::JsonWriter w;
  WriteRoute(w, route);
  return std::move(w).Finish();
}

Result<Route> RouteFromJson(const nlohmann::json& j) {
  // A non-object is refused before the codec runs, with the record-style wrong-type text.
  if (!j.is_object()) return std::unexpected(NotObject(j, "Route").error());
  Route r;
  if (auto st = record::Read(j, r, record::ErrorStyle::kRecord); !st)
    return std::unexpected(st.error());
  return r;
}

Result<std::vector<Route>> RoutesFromJson(const nlohmann::json& j) {
  std::vector<Route> out;
  // The error location names UserRoutes.Routes, as it appears inside the file.
  const record::Where at{record::ErrorStyle::kRecord, "UserRoutes", "Routes"};
  if (auto st = ReadRouteList(j, out, at); !st) return std::unexpected(st.error());
  return out;
}

Result<std::string> EncodeUserRoutes(const UserRoutes& routes) {
  zelk::JsonWriter w;
  record::Write(w, routes);
  return std::move(w).Finish();
}

Result<UserRoutes> DecodeUserRoutes(std::string_view text) {
  // Parsing with exceptions off: bad JSON gives a discarded value. The text "null" passes and
  // yields no routes.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail("invalid user routes file: not valid JSON");
  UserRoutes out;
  if (auto st = ReadObject(j, out, "UserRoutes"); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace corvane::app
