#pragma once
// RouteRegistry: the exchange's active route table and the topic mapping between the local bus
// and the cloud. Readers work on an immutable snapshot, so a table being changed by a command or
// by the state machine is never seen half-changed; the forwarding loop keeps its own copy of the
// snapshot and takes no lock to read it.
// Thread-safety: every member is safe to call from any thread.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/routes.hpp"
#include "utils/snapshot.hpp"

namespace corvane::msgex {

using RouteList = std::vector<app::Route>;
using RouteSnapshot = std::shared_ptr<const RouteList>;

// The mapping rules on a given table (first matching route wins where one route decides).
std::string RemoteTopicFor(const RouteList& routes, std::string_view localTopic);
std::string LocalTopicFor(const RouteList& routes, std::string_view cloudTopic);
std::vector<std::string> CloudRuleTopicsFor(const RouteList& routes, std::string_view localTopic);
// Fields that identify a route when one is removed (prefix, replacement and QoS are not compared).
bool SameRoute(const app::Route& a, const app::Route& b);

class RouteRegistry {
 public:
  RouteRegistry() = default;

  RouteSnapshot Routes() const { return routes_.Load(); }
  const Published<RouteList>& Table() const { return routes_; }
  void ReplaceRoutes(RouteList routes);
  void AddRoute(const app::Route& r);
  // Removes the first route equal to `r` by SameRoute.
  void RemoveRoute(const app::Route& r);

  // Local topic -> cloud topic; empty when no route sends it up.
  std::string getRemoteTopic(std::string_view localTopic) const;
  // Cloud topic -> local topic; empty when no route brings it down.
  std::string getLocalTopic(std::string_view cloudTopic) const;
  // Basic-ingest rule topics of every matching route.
  std::vector<std::string> getCloudRuleTopics(std::string_view localTopic) const;

 private:
  std::mutex mu_;  // one change at a time; the lists themselves are never changed
  Published<RouteList> routes_;
};

}  // namespace corvane::msgex
