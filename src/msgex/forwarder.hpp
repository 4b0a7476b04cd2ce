#pragma once
// Forwarder: the bridge's forwarding path, on the event loop that owns both broker connections.
// A message goes from the socket it arrived on to the outbox of the other connection in one call,
// with no thread hop and no lock of ours: local to cloud it is checked against the echoes
// expected, parsed once, enriched with site facts from the device index, serialised (or
// compressed for a remote client that asked so) and queued under the cloud topic the route table
// gives; cloud to local it is mapped back and published, the bridge's command topic going to the
// command API. The route table and the device index are immutable snapshots read without locks.
// Thread-safety: loop only, except construction and Bind (any thread, while nothing arrives).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/client_intf.hpp"
#include "metrics/diagnostics.hpp"
#include "msgex/loop_prevention.hpp"
#include "msgex/msg_tracer.hpp"
#include "msgex/ports.hpp"
#include "msgex/route_registry.hpp"
#include "utils/event_loop.hpp"
#include "utils/snapshot.hpp"
#include "zelk/address.hpp"
#include "zelk/compressor.hpp"
#include "zelk/message.hpp"

namespace corvane::msgex {

inline constexpr std::string_view kCommandTopic = "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1";
inline constexpr std::string_view kEventTopic = "pt:j1/mt:evt/rt:app/rn:corvane/ad:1";
inline constexpr std::string_view kAuthEventTopic = "pt:j1/mt:evt/rt:cloud/rn:auth-api/ad:1";

struct ApiCommand;
// The command of this message type, or null.
const ApiCommand* FindCommand(std::string_view type);
// Commands from the cloud that are also published on the local bus.
bool AlsoPublishedLocally(std::string_view type);

// A command found on the way, parsed and looked up once, for the command API's worker.
struct ApiJob {
  zelk::ZelkMessage msg;
  const ApiCommand* cmd = nullptr;  // null: a type without a command
  bool fromLocal = false;
  size_t bytes = 0;  // its payload, against the queue's bound
};

class Forwarder {
 public:
  using CommandFn = std::function<void(ApiJob)>;

  Forwarder(EventLoop& loop, std::shared_ptr<metrics::Diagnostics> diagnostics,
            const RouteRegistry& routes, std::chrono::milliseconds echoTtl, TracerTimings tracer);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // The connections messages leave on, and where commands go.
  void Bind(std::shared_ptr<client::ClientIntf> local, std::shared_ptr<client::ClientIntf> cloud,
            CommandFn commands);
  void SetSiteStructure(std::shared_ptr<SiteStructure> site);
  // Local topic filters of the messages that go up first and are dropped last (alarms).
  void SetPriorityFilters(std::vector<std::string> filters);

  void OnLocal(const client::MessageView& m);
  void OnCloud(const client::MessageView& m, bool fromHpr);
  // Watched local publishes (messages brought down whose echo is expected).
  void OnLocalWatch(client::WatchEvent ev, std::string_view topic);

  // Adds the site facts of a device message; an error when they could not be had.
  Status EnrichDeviceMessage(std::string_view topic, const zelk::Address& addr,
                             zelk::ZelkMessage& msg);

  LoopPreventionList& LoopPrevention() { return loopPrevention_; }
  MsgTracer& Tracer() { return tracer_; }

 private:
  void publishUp(std::string_view localTopic, std::string_view payload, uint8_t qos, bool priority);
  bool isPriority(std::string_view localTopic) const;
  void sweep();

  EventLoop& loop_;
  const std::shared_ptr<metrics::Diagnostics> diagnostics_;
  const RouteRegistry& routes_;
  SnapshotReader<RouteList> table_;
  LoopPreventionList loopPrevention_;
  MsgTracer tracer_;
  zelk::MsgCompressor compressor_;
  EventLoop::TimerId sweepTimer_ = 0;

  std::shared_ptr<client::ClientIntf> local_;
  std::shared_ptr<client::ClientIntf> cloud_;
  CommandFn commands_;
  std::shared_ptr<SiteStructure> site_;
  std::vector<std::string> priority_;
  // The device index in use, and the version it was taken at.
  std::shared_ptr<const quorvel::DeviceIndex> index_;
  uint64_t indexVersion_ = 0;
};

}  // namespace corvane::msgex
