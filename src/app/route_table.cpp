/*
 * Keeps the active route table as a shared immutable vector that is replaced whole under mu_.
 * Readers take a snapshot through Routes(). Writers copy it, change the copy and put it in place.
 * Configure builds the built-in table for the hub's kind, appends the file's routes that are not
 * already copies, drops routes of unknown type, and publishes the result. SaveUserRoutes, under
 * saveMu_, writes the non-default known routes. It skips the write when the encoded text equals
 * written_, which each reload clears first.
 */
#include "app/route_table.hpp"
#include "utils/clock.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/host.hpp"
#include "utils/timefmt.hpp"

namespace corvane::app {
namespace {

// Equal up to what loading computes or stamps (Type, RemotePrefix, AddedAt).
bool IsCopyOf(const Route& a, const Route& b) {
  // Type is left out of the comparison because LoadUserRoutes compares configured table routes
  // (Type set) with freshly read file routes (Type 0).
  return a.TypeName == b.TypeName && a.Topic == b.Topic && a.ReplaceTopic == b.ReplaceTopic &&
         a.CloudPrefixType == b.CloudPrefixType && a.RemoteQos == b.RemoteQos &&
         a.LocalQos == b.LocalQos && a.BasicIngestion == b.BasicIngestion &&
         a.TargetRuleName == b.TargetRuleName && a.IsDefault == b.IsDefault && a.Group == b.Group;
}

// Appends the routes of the user-routes file, skipping copies of routes already present (an
// MDU hub writes its one non-default built-in route to the file; it must not pile up).
Status AppendUserRoutes(const std::string& path, std::vector<Route>& table) {
  spdlog::info("Loading user routes");
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error());
  auto user = DecodeUserRoutes(*text);
  if (!user) return std::unexpected(user.error());
  for (auto& r : user->Routes) {
    bool copy = false;
    // The table grows as routes are appended, so copies within the file itself are also kept only
    // once.
    for (const auto& t : table) copy = copy || IsCopyOf(t, r);
    if (!copy) table.push_back(std::move(r));
  }
  spdlog::info("User routes loaded successfully");
  return {};
}

Status RoomFor(const std::vector<Route>& table) {
  const auto user =
      std::count_if(table.begin(), table.end(), [](const Route& r) { return !r.IsDefault; });
  // Non-default built-in routes count as user routes here. With 199 the add passes, and with 200
  // it is refused.
  if (static_cast<size_t>(user) >= kMaxUserRoutes)
    return Fail(fmt::format("too many user routes (at most {})", kMaxUserRoutes));
  return {};
}

}  // namespace

RouteTable::RouteTable(std::string userRoutesFilePath, std::shared_ptr<Clock> clock)
    : path_(std::move(userRoutesFilePath)),
      clock_(clock ? std::move(clock) : RealClock()),
      routes_(std::make_shared<const std::vector<Route>>()) {}

void RouteTable::forgetWritten() {
  std::lock_guard saving(saveMu_);
  written_.reset();
}

void RouteTable::Configure(std::string_view prefix, std::string_view siteType,
                           std::string_view hubId) {
  std::vector<Route> table;
  if (prefix.empty()) {
    spdlog::info("<ConfLoad> Loading HUB routes");
    table = GetHubDefaultRoutes();
  } else if (siteType == "mdu") {
    spdlog::info("<ConfLoad> Loading MDU routes");
    table = GetMduSiteDefaultRoutes();
  } else {
    spdlog::info("<ConfLoad> Loading DEFAULT routes");
    table = GetSDUSiteDefaultRoutes();
  }
  const size_t defaults = table.size();
  // The file is about to be read again, so the next save must write even if its text matches the
  // last write.
  forgetWritten();
  if (auto st = AppendUserRoutes(path_, table); !st) {
    spdlog::error("<ConfLoad> User routes can't be loaded.Err:{}", st.error());
    // Errors come before any route is appended, so this leaves the built-in routes only.
    table.resize(defaults);
  }
  spdlog::info("Remote prefix :{}", prefix);
  // A route of an unknown type carries nothing: it is left out rather than kept inert, so it is
  // neither listed nor written back to the file.
  std::vector<Route> usable;
  usable.reserve(table.size());
  // ConfigureSingleRoute fails only for an unknown type; such routes are moved nowhere and vanish
  // with table.
  for (auto& r : table)
    if (ConfigureSingleRoute(r, prefix, hubId)) usable.push_back(std::move(r));
  SetRoutes(std::move(usable));
}

Status RouteTable::LoadUserRoutes() {
  forgetWritten();
  auto table = *Routes();
  if (auto st = AppendUserRoutes(path_, table); !st) return st;
  SetRoutes(std::move(table));
  return {};
}

Status RouteTable::UserRouteRoom() const {
  return RoomFor(*Routes());
}

Status RouteTable::AddUserRoute(Route route) {
  route.IsDefault = false;
  // The stamp is taken before locking, so the clock is not read under mu_.
  route.AddedAt = FormatRfc3339(clock_->WallNow());
  std::lock_guard lk(mu_);
  // The room check and the swap share one lock, so two concurrent adds cannot both pass at 199.
  if (auto st = RoomFor(*routes_); !st) return st;
  auto table = std::make_shared<std::vector<Route>>(*routes_);
  table->push_back(std::move(route));
  routes_ = std::move(table);
  return {};
}

void RouteTable::RemoveUserRoute(const Route& route) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < routes_->size(); ++i) {
    // Only the first matching route goes; with no match the table is left as it is.
    if (!SameUserRoute((*routes_)[i], route)) continue;
    auto table = std::make_shared<std::vector<Route>>(*routes_);
    table->erase(table->begin() + static_cast<std::ptrdiff_t>(i));
    routes_ = std::move(table);
    return;
  }
}

void RouteTable::DropUserRoutes() {
  std::lock_guard lk(mu_);
  auto table = std::make_shared<std::vector<Route>>();
  for (const auto& r : *routes_)
    if (r.IsDefault) table->push_back(r);
  routes_ = std::move(table);
}

Status RouteTable::SaveUserRoutes() {
  std::lock_guard saving(saveMu_);
  UserRoutes user;
  const auto heldRoutes = Routes();  // the loop must own the snapshot it walks
  for (const auto& r : *heldRoutes)
    if (!r.IsDefault && RouteTypeOf(r.TypeName) != kRouteInert) user.Routes.push_back(r);
  auto text = EncodeUserRoutes(user);
  // An encode failure skips this check and reaches the write below as an error.
  if (text && written_ == *text) {
    spdlog::debug("<conf> User routes unchanged , {} is not rewritten", path_);
    return {};
  }
  spdlog::info("<conf> Saving user routes to file {} ", path_);
  Status st = text ? WriteFileAtomic(path_, *text, 0664) : Status(std::unexpected(text.error()));
  if (!st) {
    spdlog::error("Can't save configs to file . Error : {}", st.error());
    // Cleared on failure so the next save retries even if the text is the same.
    written_.reset();
  } else {
    written_ = std::move(*text);
  }
  return st;
}

std::shared_ptr<const std::vector<Route>> RouteTable::Routes() const {
  std::lock_guard lk(mu_);
  return routes_;
}

void RouteTable::SetRoutes(std::vector<Route> routes) {
  // The copy is made before taking mu_ to keep the lock short.
  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));
  std::lock_guard lk(mu_);
  routes_ = std::move(table);
}

}  // namespace corvane::app
