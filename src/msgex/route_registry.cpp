/*
 * Maps topics between the local bus and the cloud by scanning a route list in order, and keeps
 * that list as published immutable snapshots. Each change, under the mutex, copies the current
 * list, edits the copy and publishes it, so readers holding an older snapshot are unaffected. The
 * get methods load the current snapshot and run the free mapping functions on it.
 */
#include "msgex/route_registry.hpp"

#include <spdlog/spdlog.h>

#include "utils/host.hpp"

namespace corvane::msgex {

std::string RemoteTopicFor(const RouteList& routes, std::string_view t) {
  for (const auto& r : routes) {
    // Only upward, non-ingestion routes with a prefix decide the default topic, and the first
    // whose filter includes the topic wins. Example: prefix "h1/" and topic "a/b" give "h1/a/b",
    // or "h1/" plus ReplaceTopic when that is set.
    if (!app::GoesUp(r) || r.BasicIngestion || r.RemotePrefix.empty()) continue;
    if (!RouteIncludesTopic(r.Topic, t)) continue;
    if (!r.ReplaceTopic.empty()) return r.RemotePrefix + r.ReplaceTopic;
    std::string out = r.RemotePrefix;
    out.append(t);
    return out;
  }
  return {};
}

std::string LocalTopicFor(const RouteList& routes, std::string_view t) {
  for (const auto& r : routes) {
    if (!app::ComesDown(r) || r.RemotePrefix.empty()) continue;
    // A plain prefix (the usual site or hub id) is compared in place; one with wildcards is
    // matched together with the filter.
    if (r.RemotePrefix.find_first_of("+#") == std::string::npos) {
      // Example: prefix "h1/" and cloud topic "h1/a/b" give "a/b" when the route's filter includes
      // "a/b".
      if (!t.starts_with(r.RemotePrefix) ||
          !RouteIncludesTopic(r.Topic, t.substr(r.RemotePrefix.size())))
        continue;
      return std::string(t.substr(r.RemotePrefix.size()));
    }
    if (!RouteIncludesTopic(r.RemotePrefix + r.Topic, t)) continue;
    std::string out(t);
    // The first literal occurrence of the prefix text is cut out of the topic, wherever it lies.
    auto pos = out.find(r.RemotePrefix);
    if (pos == std::string::npos) continue;  // a prefix that matched only as a wildcard
    out.erase(pos, r.RemotePrefix.size());
    return out;
  }
  return {};
}

std::vector<std::string> CloudRuleTopicsFor(const RouteList& routes, std::string_view t) {
  std::vector<std::string> out;
  for (const auto& r : routes) {
    if (!app::GoesUp(r) || !r.BasicIngestion || !RouteIncludesTopic(r.Topic, t)) continue;
    if (r.TargetRuleName.empty() || r.RemotePrefix.empty() || t.empty()) {
      spdlog::warn("<mex> User rule can't be composed one of parameters is empty");
      continue;
    }
    // Every matching ingestion route adds one topic in the rule namespace, built from the rule
    // name, the prefix and the local topic.
    out.push_back(fmt::format("$aws/rules/{}/{}{}", r.TargetRuleName, r.RemotePrefix, t));
  }
  return out;
}

bool SameRoute(const app::Route& a, const app::Route& b) {
  return a.TypeName == b.TypeName && a.Type == b.Type && a.Topic == b.Topic &&
         a.CloudPrefixType == b.CloudPrefixType && a.BasicIngestion == b.BasicIngestion &&
         a.TargetRuleName == b.TargetRuleName && a.IsDefault == b.IsDefault && a.Group == b.Group;
}

void RouteRegistry::ReplaceRoutes(RouteList routes) {
  std::lock_guard lk(mu_);
  routes_.Publish(std::make_shared<const RouteList>(std::move(routes)));
}

void RouteRegistry::AddRoute(const app::Route& r) {
  std::lock_guard lk(mu_);
  auto next = std::make_shared<RouteList>(*routes_.Load());
  next->push_back(r);
  routes_.Publish(std::move(next));
}

void RouteRegistry::RemoveRoute(const app::Route& r) {
  std::lock_guard lk(mu_);
  auto now = routes_.Load();
  // Only the first matching route is removed; when none matches, nothing is published or logged.
  for (auto it = now->begin(); it != now->end(); ++it) {
    if (!SameRoute(*it, r)) continue;
    auto next = std::make_shared<RouteList>(*now);
    next->erase(next->begin() + (it - now->begin()));
    routes_.Publish(std::move(next));
    spdlog::debug("<msgex> Route removed {}", r.Topic);
    return;
  }
}

std::string RouteRegistry::getRemoteTopic(std::string_view t) const {
  return RemoteTopicFor(*Routes(), t);
}
std::string RouteRegistry::getLocalTopic(std::string_view t) const {
  return LocalTopicFor(*Routes(), t);
}
std::vector<std::string> RouteRegistry::getCloudRuleTopics(std::string_view t) const {
  return CloudRuleTopicsFor(*Routes(), t);
}

}  // namespace corvane::msgex
