#pragma once
// Session: one remote client that receives the hub's local events through the cloud, either
// wrapped in republish commands for the cloud's event router or gzip-compressed to the
// forwarding rule of the cloud broker.
// Thread-safety: every member is safe to call from any thread; compressed publishes of one
// session take turns on pubMutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/client_intf.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/timefmt.hpp"
#include "zelk/compressor.hpp"
#include "zelk/message.hpp"

namespace corvane::session {

inline constexpr std::string_view kCorvaneEventTopic = "pt:j1/mt:evt/rt:app/rn:corvane/ad:1";

struct SessionParams {
  int stype = 0;
  std::string token;
  std::chrono::seconds ttl{600};
  std::shared_ptr<client::ClientIntf> localClient;
  std::shared_ptr<client::ClientIntf> cloudClient;
  std::string clientId;
  std::string cloudPrefix;
  std::string username;
  std::string deviceId;
  const Clock* clock = RealClock().get();
};

class Session {
 public:
  explicit Session(SessionParams p);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Marks the session active and sends it the session report.
  void Start();
  // The two halves of Start: the manager marks it active under its table lock and sends the
  // report (a publish) after releasing it.
  void Activate();
  void SendReport();
  void Stop();
  bool IsExpired(TimePoint now) const;
  void RegisterKeepAlive();
  void EnableCompression(std::string_view compression);

  bool IsActive() const { return isActive_.load(); }
  bool IsCompressionEnabled() const { return isCompressionEnabled_.load(); }
  std::string LastCompressedMsg() const;
  void SetLastCompressedMsg(std::string bytes);

  // A local payload for the remote client: compressed to the forwarder topic when compression is
  // on, otherwise wrapped in a republish command. With `fanout` (the broadcast, on the event loop)
  // it joins the cloud client's fan-out queue instead of being published directly, and `sync` is
  // not waited for.
  Status Publish(const std::string& topic, std::string_view payload, uint8_t qos, bool sync,
                 bool fanout = false);
  Status PublishStruct(const std::string& topic, const zelk::ObjectValue& value, uint8_t qos,
                       bool sync, bool fanout = false);
  Status PublishCompressed(const std::string& topic, zelk::ZelkMessage msg, uint8_t qos, bool sync,
                           bool fanout = false);
  Status PublishBinMsg(const std::string& topic, std::string_view bytes, uint8_t qos, bool sync,
                       bool fanout = false);

  const std::string& ClientId() const { return clientId_; }
  const std::string& Username() const { return username_; }
  const std::string& DeviceId() const { return deviceId_; }
  const std::string& CloudRepublishTopic() const { return cloudRepublishTopic_; }
  const std::string& MobileForwarderTopic() const { return mobileForwarderTopic_; }
  TimePoint StartTime() const;
  TimePoint LastKeepAliveMsg() const { return kZeroTime; }  // nothing renews it

 private:
  Status send(const std::string& cloudTopic, std::string_view bytes, uint8_t qos, bool sync,
              bool fanout);

  const int stype_;
  const std::string token_;
  const std::chrono::seconds ttl_;
  const Clock& clock_;
  const std::shared_ptr<client::ClientIntf> localClient_;
  const std::shared_ptr<client::ClientIntf> cloudClient_;
  const std::string clientId_;
  const std::string cloudPrefix_;
  const std::string username_;
  const std::string deviceId_;
  std::string cloudRepublishTopic_;
  std::string mobileForwarderTopic_;

  mutable std::mutex mu_;
  TimePoint startTime_;  // guarded by mu_
  std::atomic<bool> isActive_{false};
  std::atomic<bool> isCompressionEnabled_{false};

  std::mutex pubMutex;
  zelk::MsgCompressor compressor_;  // used under pubMutex
  std::string lastCompressedMsg_;   // guarded by mu_
};

}  // namespace corvane::session
