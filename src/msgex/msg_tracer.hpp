#pragma once
// MsgTracer: remembers remote requests that asked for a compressed ("j1c1") response, so that the
// local service's plain response can be compressed and sent to the topic the remote client wants.
// Thread-safety: none; the forwarding loop owns it (and sweeps it from a timer).

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "utils/clock.hpp"
#include "zelk/message.hpp"

namespace corvane::msgex {

struct SyncTransaction {
  std::string RequestTopic;
  std::string ResponseTopic;
  std::string LocalResponseTopic;
  std::string ResponsePayloadType;
  std::string RequestUuid;
  std::chrono::steady_clock::time_point StartTime;
};

// Most requests traced at once; a flood of requests from the cloud can't grow the table beyond.
inline constexpr size_t kMaxTracedRequests = 1000;

struct TracerTimings {
  std::chrono::milliseconds sweepEvery{std::chrono::seconds(60)};
  std::chrono::milliseconds maxAge{std::chrono::seconds(40)};
};

class MsgTracer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MsgTracer(TracerTimings t = {}) : timings_(t) {}
  MsgTracer(const MsgTracer&) = delete;
  MsgTracer& operator=(const MsgTracer&) = delete;

  // A request from the cloud: when it wants a "j1c1" response, remembers it and points its
  // response topic at the plain form. True when `m` was changed. With kMaxTracedRequests
  // requests traced (after dropping the expired ones) a new request is refused and left as is.
  bool RegisterCloudToLocalMsg(std::string_view topic, zelk::ZelkMessage& m,
                               Clock::time_point now = RealClock()->Now());
  // A local message: when it answers a remembered request, forgets the request and returns
  // (response topic, "j1c1"); otherwise two empty texts.
  std::pair<std::string, std::string> RegisterLocalToCloudMsg(std::string_view topic,
                                                              const zelk::ZelkMessage& r);
  // Drops transactions older than maxAge (every sweepEvery, from the loop's timer).
  void SweepExpired(Clock::time_point now);
  size_t Size() const { return syncTransactions.size(); }
  const TracerTimings& timings() const { return timings_; }

 private:
  const TracerTimings timings_;
  std::map<std::string, SyncTransaction> syncTransactions;
  bool refusing_ = false;
};

}  // namespace corvane::msgex
