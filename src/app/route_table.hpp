#pragma once
// The active route table: the built-in routes of the hub's kind plus the user routes, and the
// user-routes file that keeps the latter.
// Thread-safety: one internal lock; the table is handed out as an immutable snapshot (Routes())
// and replaced whole; one writer of the file at a time.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/routes.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"

namespace corvane::app {

// Most user routes the table holds; each one is a subscription and part of every rewrite of the
// user-routes file.
inline constexpr size_t kMaxUserRoutes = 200;

class RouteTable {
 public:
  explicit RouteTable(std::string userRoutesFilePath, std::shared_ptr<Clock> clock = RealClock());
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  const std::string& UserRoutesFilePath() const { return path_; }

  // The built-in table (hub routes when not paired, else those of the site type), then the
  // routes of the user-routes file, each configured with the prefixes. A user route of an unknown
  // type is skipped: not in the table, so neither listed nor written back.
  void Configure(std::string_view cloudTopicPrefix, std::string_view siteType,
                 std::string_view hubId);
  Status LoadUserRoutes();
  // Refused (nothing changes) when the table already holds kMaxUserRoutes user routes.
  Status AddUserRoute(Route route);
  // The error AddUserRoute would give now, so that a route is refused before it is activated.
  Status UserRouteRoom() const;
  void RemoveUserRoute(const Route& route);
  // Keeps the built-in routes only.
  void DropUserRoutes();
  // Writes the user routes (none of an unknown type); skipped when the file would not change
  // since this object last wrote or read it.
  Status SaveUserRoutes();
  std::shared_ptr<const std::vector<Route>> Routes() const;
  void SetRoutes(std::vector<Route> routes);

 private:
  // The file is read again: the next save writes whatever it holds.
  void forgetWritten();

  const std::string path_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<Route>> routes_;
  std::mutex saveMu_;
  std::optional<std::string> written_;  // guarded by saveMu_: the file's text as last written
};

}  // namespace corvane::app
