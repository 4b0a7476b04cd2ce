// Route activation, the cloud wait and user routes of MessageExchange.
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "msgex/exchange.hpp"
#include "utils/host.hpp"
#include "utils/log.hpp"
#include "utils/task.hpp"
#include "utils/timefmt.hpp"

namespace corvane::msgex {
namespace {

// True when a route of `routes` already carries `topic` (its filter matches it).
bool anyRouteIncludes(const std::vector<app::Route>& routes, const std::string& topic) {
  // A linear scan: an empty list gives false, so a topic is counted as covered only when some
  // route filter matches it.
  for (const auto& r : routes)
    if (RouteIncludesTopic(r.Topic, topic)) return true;
  return false;
}

}  // namespace

void MessageExchange::SetRoutes(std::vector<app::Route> routes) {
  Peers p = peers();
  if (p.local) {
    // The command topic is subscribed each time routes are set; a failure is only logged, and the
    // table below is replaced even without a local client.
    if (auto st = p.local->Subscribe(std::string(kCommandTopic), 1); !st)
      spdlog::error("<msgex> Failed to subscribe to local topic . Error:{}", st.error().text());
  }
  registry_.ReplaceRoutes(std::move(routes));
}

Status MessageExchange::ActivateRoute(const app::Route& r) {
  Peers p = peers();
  // Both clients are required even for a route that runs in one direction only.
  if (!p.local || !p.cloud) return Fail("message exchange is not configured");
  if (app::GoesUp(r)) {
    // A failed local subscription is only logged, not returned, so a route going both ways still
    // tries its cloud side.
    if (r.Topic.empty()) {
      spdlog::error("<msgex> Local route is empty , activation skipped");
    } else if (auto st = p.local->Subscribe(r.Topic, r.LocalQos); !st) {
      spdlog::error("<msgex> Failed to subscribe to local topic . Error:{}", st.error().text());
    } else {
      spdlog::debug("<msgex> Subscribed {}", r.Topic);
    }
  }
  if (app::ComesDown(r)) {
    if (r.RemotePrefix.empty()) {
      spdlog::error("<msgex> Remote route is empty , activation skipped");
      return {};
    }
    // The prefix is joined with no separator: prefix "a/" and topic "b/c" give "a/b/c";
    // DeactivateRoute builds the same string so that it unsubscribes what was subscribed.
    std::string topic = r.RemotePrefix + r.Topic;
    if (auto st = p.cloud->Subscribe(topic, r.RemoteQos); !st) {
      spdlog::error("<msgex> Failed to subscribe to remote topic . Error:{}", st.error().text());
      // Only a cloud failure is returned; activateWithRetries retries on it.
      return st;
    }
    spdlog::debug("<msgex> Subscribed {}", topic);
  }
  return {};
}

Status MessageExchange::DeactivateRoute(const app::Route& r) {
  Peers p = peers();
  if (!p.local || !p.cloud) return Fail("message exchange is not configured");
  if (app::GoesUp(r)) {
    if (auto st = p.local->Unsubscribe(r.Topic); !st)
      spdlog::error("<msgex> Failed to unsubscribe to local topic . Error:{}", st.error().text());
  }
  if (app::ComesDown(r)) {
    if (auto st = p.cloud->Unsubscribe(r.RemotePrefix + r.Topic); !st) {
      spdlog::error("<msgex> Failed to unsubscribe to remote topic . Error:{}", st.error().text());
      return st;
    }
  }
  return {};
}

Status MessageExchange::WaitForConnection() {
  auto st = stop_.get_token();
  // Checks the state first, then pauses; with the default 11 tries of 5 s each, up to about 55 s
  // pass before the failure. With zero tries it fails at once.
  for (int i = 0; i < timings_.cloudWaitTries; ++i) {
    if (appLifecycle.CloudConnectivityState() == app::states::kCloudConnected) return {};
    // A pause cut short or a stop at shutdown ends the wait as a failure.
    if (!loop_.clock().Pause(st, timings_.cloudWaitPoll) || st.stop_requested()) break;
  }
  return Fail("broker is disconnected");
}

Status MessageExchange::activateWithRetries(const app::Route& r, const char* kind,
                                            bool& allActive) {
  for (int attempt = 0; attempt < timings_.routeActivationTries; ++attempt) {
    // Each failed activation waits for the cloud again; if that wait fails, its error aborts
    // ActivateAllRoutes.
    if (ActivateRoute(r)) return {};
    if (auto st = WaitForConnection(); !st) return st;
    spdlog::error("<msgex> {} route activation failed.Retry attempt = {}", kind, attempt);
  }
  spdlog::error("<msgex> {} route activation failed", kind);
  allActive = false;
  return {};
}

ActivationResult MessageExchange::ActivateAllRoutes() {
  if (auto st = WaitForConnection(); !st) return {st, false, false};
  bool siteOk = true;
  bool hubOk = true;
  auto routes = registry_.Routes();
  for (const auto& r : *routes) {
    // Hub routes go before site routes; routes with any other prefix type are not activated here.
    if (r.CloudPrefixType != app::kHubPrefix) continue;
    if (auto st = activateWithRetries(r, "Hub", hubOk); !st) return {st, false, false};
  }
  for (const auto& r : *routes) {
    if (r.CloudPrefixType != app::kSitePrefix) continue;
    if (auto st = activateWithRetries(r, "Site", siteOk); !st) return {st, false, false};
  }
  // The order matches ActivationResult: the error, then site, then hub.
  return {{}, siteOk, hubOk};
}

void MessageExchange::DeactivateAllRoutes() {
  const auto heldRoutes = registry_.Routes();  // the loop must own the snapshot it walks
  // Failures are ignored, so every route in the snapshot gets its unsubscribe attempt.
  for (const auto& r : *heldRoutes) (void)DeactivateRoute(r);
}

void MessageExchange::RemoveAllRoutes() {
  // Deactivation walks the registry, so it has to run before the table is emptied.
  DeactivateAllRoutes();
  if (auto sm = SessionMan()) sm->DeleteAllSessions();
  registry_.ReplaceRoutes({});
}

Status MessageExchange::AddUserRoutes(std::vector<app::Route> routes) {
  Peers p = peers();
  if (!p.config) return Fail("configuration is not set");
  // Routes refused for what they are; the others of the list are still added.
  std::vector<std::string> refused;
  for (auto& r : routes) {
    const std::string group = logging::Printable(r.Group);
    const std::string topic = logging::Printable(r.Topic);
    spdlog::info("<msgex> Adding user route. group = {} , topic = {} ", group, topic);
    // Incomplete or already covered routes are skipped without being added to `refused`.
    if (r.Group.empty() || r.Topic.empty()) {
      spdlog::info("<msgex> Route validation error.");
      continue;
    }
    if (anyRouteIncludes(*p.config->Routes(), r.Topic)) {
      spdlog::info("<api> Topic already covered but another route.The route is skipped.");
      continue;
    }
    // A route without a type defaults to local-to-cloud.
    if (r.TypeName.empty()) {
      r.TypeName = std::string(app::kRouteLocalToCloud);
      r.Type = app::kLocalToCloud;
    }
    // A route of an unknown type would carry nothing: refused, never stored.
    if (!p.config->ConfigureSingleRoute(r)) {
      refused.push_back(fmt::format("route {} (group {}): unknown route type \"{}\"", topic, group,
                                    logging::Printable(r.TypeName, 64)));
      continue;
    }
    // Checked before the route is subscribed; AddUserRoute below would refuse it too late.
    if (auto st = p.config->UserRouteRoom(); !st) {
      spdlog::error("<msgex> User route is refused , group = {} , topic = {} .Err:{}", group, topic,
                    st.error().text());
      (void)p.config->SaveUserRoutesCoalesced();
      // A full route table or a failed activation ends the whole call; routes added before it are
      // still saved.
      return st;
    }
    if (auto st = ActivateRoute(r); !st) {
      spdlog::error("<msgex> User route activation error {} {}.Err:{}", topic, group,
                    st.error().text());
      (void)p.config->SaveUserRoutesCoalesced();
      return st;
    }
    r.IsDefault = false;
    r.AddedAt = FormatRfc3339(loop_.clock().WallNow());
    if (auto st = p.config->AddUserRoute(r); !st) {
      (void)DeactivateRoute(r);
      return st;
    }
    // Added to the registry only after the configuration has accepted it.
    registry_.AddRoute(r);
    spdlog::info("<msgex> User route activated. group = {} , topic = {}", group, topic);
  }
  // Nothing is written when nothing changed; a burst of changes is written once.
  Status saved = p.config->SaveUserRoutesCoalesced();
  if (!refused.empty()) {
    std::string text = fmt::format("refused {}", fmt::join(refused, "; "));
    // Refusals come first; a save error is appended to them rather than lost.
    if (!saved) text += "; " + saved.error().text();
    return Fail(std::move(text));
  }
  return saved;
}

Status MessageExchange::DeleteUserRoutes(const std::vector<app::Route>& entries) {
  Peers p = peers();
  if (!p.config) return Fail("configuration is not set");
  Status refused;
  for (const auto& entry : entries) {
    // The first bad entry stops the loop; removals from earlier entries are still saved below.
    if (!entry.Topic.empty() || entry.Group.empty()) {
      spdlog::error("<msgex> Error , group must be set");
      refused = Fail("every entry must name a group and no topic");
      break;
    }
    std::vector<app::Route> group;
    // Matching routes are collected before any is removed, since RemoveUserRoute changes the
    // configuration's route list.
    const auto heldRoutes = p.config->Routes();  // the loop must own the snapshot it walks
    for (const auto& r : *heldRoutes)
      if (!r.IsDefault && r.Group == entry.Group) group.push_back(r);
    for (const auto& r : group) {
      p.config->RemoveUserRoute(r);
      const std::string groupName = logging::Printable(r.Group);
      const std::string topic = logging::Printable(r.Topic);
      // A topic still covered by another route keeps its subscription, and the route is left in
      // the registry.
      if (anyRouteIncludes(*p.config->Routes(), r.Topic)) {
        spdlog::info(
            "<msgex> group = {}, topic = {}   matches another route and can't be "
            "deactivated ",
            groupName, topic);
        continue;
      }
      spdlog::info("<msgex> Deactivating route , topic = {} ,groups = {}", topic, groupName);
      if (auto st = DeactivateRoute(r); !st) {
        spdlog::error("<msgex> User route deactivation error.Err:{}", st.error().text());
        // A failed unsubscribe stops the rest of this group; later entries are still processed.
        break;
      }
      registry_.RemoveRoute(r);
      spdlog::info("<msgex> User route deactivated");
    }
  }
  Status saved = p.config->SaveUserRoutesCoalesced();
  // A refusal takes precedence over the save result, which is returned only when every entry was
  // accepted.
  return refused ? saved : refused;
}

}  // namespace corvane::msgex
