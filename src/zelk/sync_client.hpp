#pragma once
// SyncClient: request/response over an MqttTransport. Each request registers its own queue
// (so concurrent requests never steal each other's responses), publishes, and waits for the
// first message that matches by type/service/topic or by correlation id.
// Thread-safety: any number of requests may run at once on one client and one transport.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "utils/error.hpp"
#include "zelk/message.hpp"
#include "zelk/transport.hpp"

namespace corvane::zelk {

struct SyncClientTimings {
  // One unit of the time-out argument (tests shrink it; the logs keep the number).
  std::chrono::milliseconds second{1000};
};

inline constexpr size_t kRequestQueueCapacity = 10;

// Which delivered message answers a request. A message without a parsed payload never does;
// the correlation rule needs a request uid (an empty one would take any uncorrelated event).
struct ResponseMatch {
  std::string topic;
  std::string service;
  std::string type;
  std::string requestUID;

  bool operator()(const Message& m) const;
};

class SyncClient {
 public:
  explicit SyncClient(std::shared_ptr<MqttTransport> transport, SyncClientTimings timings = {});

  // Errors: "subscription failed" (without auto-subscribe), "publishing failed",
  // "request timed out".
  Result<ZelkMessage> SendZelkWithTopicResponse(const std::string& reqTopic, const ZelkMessage& req,
                                                const std::string& respTopic,
                                                const std::string& respService,
                                                const std::string& respMsgType, int64_t timeoutSec,
                                                bool autoSubscribe);
  // Matched by "corid" alone, on topics the transport already receives.
  Result<ZelkMessage> SendZelk(const std::string& reqTopic, const ZelkMessage& req,
                               int64_t timeoutSec);

 private:
  std::shared_ptr<MqttTransport> transport_;
  SyncClientTimings timings_;
};

inline SyncClient NewSyncClient(std::shared_ptr<MqttTransport> transport,
                                SyncClientTimings timings = {}) {
  return SyncClient(std::move(transport), timings);
}

}  // namespace corvane::zelk
