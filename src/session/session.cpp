/*
 * Carries one client session's outbound traffic. Each payload reaches the cloud client by one of
 * two routes. Uncompressed, it is wrapped as a republish command for the event router. With gzip
 * on, it goes as a compressed message to the mobile forwarder topic. Both topics are built once in
 * the constructor from the cloud prefix and client id. Liveness is a start time under mu_, which
 * Activate and RegisterKeepAlive reset and IsExpired compares with the TTL. Compressed publishes
 * are serialised by pubMutex and leave their bytes readable through LastCompressedMsg.
 */
#include "session/session.hpp"

#include <spdlog/spdlog.h>

#include "zelk/address.hpp"
#include "zelk/scan.hpp"

namespace corvane::session {

// p.clock is dereferenced here, so SessionParams must carry a non-null clock.
Session::Session(SessionParams p)
    : stype_(p.stype),
      token_(std::move(p.token)),
      ttl_(p.ttl),
      clock_(*p.clock),
      localClient_(std::move(p.localClient)),
      cloudClient_(std::move(p.cloudClient)),
      clientId_(std::move(p.clientId)),
      cloudPrefix_(std::move(p.cloudPrefix)),
      username_(std::move(p.username)),
      deviceId_(std::move(p.deviceId)) {
  zelk::Address republish{cloudPrefix_, "j1", "cmd", "cloud", "event-router", "1", "", ""};
  cloudRepublishTopic_ = republish.Serialize();
  mobileForwarderTopic_ =
      fmt::format("$aws/rules/HubToMobileClientMsgForwarder/{}/{}", cloudPrefix_, clientId_);
  spdlog::debug("<ses> Forwarder topic :{}", mobileForwarderTopic_);
  spdlog::debug("<ses> Republish topic {}", cloudRepublishTopic_);
}

void Session::Start() {
  Activate();
  SendReport();
}

void Session::Activate() {
  {
    std::lock_guard lk(mu_);
    startTime_ = clock_.WallNow();
  }
  isActive_ = true;
}

void Session::SendReport() {
  // exp_after is ttl_.count() with an s suffix; a count of 300 gives 300s.
  auto report = zelk::NewStrMapMessage("evt.session.report", "corvane",
                                       {{"exp_after", fmt::format("{}s", ttl_.count())}});
  std::string topic(kCorvaneEventTopic);
  // Report failures are ignored. With compression on, the report skips JSON serialisation and goes
  // straight to PublishCompressed.
  if (IsCompressionEnabled()) {
    (void)PublishCompressed(topic, report, 1, false);
    return;
  }
  auto bytes = report.SerializeToJson();
  if (!bytes) return;
  (void)PublishStruct(topic, zelk::ObjectValue::FromJsonText(std::move(*bytes)), 1, false);
}

void Session::Stop() {
  isActive_ = false;
}

bool Session::IsExpired(TimePoint now) const {
  std::lock_guard lk(mu_);
  // The session is expired once now reaches start plus TTL; started at 10:00:00 with a 60 s TTL,
  // it is expired at exactly 10:01:00.
  return !(now < startTime_ + ttl_);
}

void Session::RegisterKeepAlive() {
  std::lock_guard lk(mu_);
  // A keep-alive restarts the TTL window from the clock's current wall time.
  startTime_ = clock_.WallNow();
}

TimePoint Session::StartTime() const {
  std::lock_guard lk(mu_);
  return startTime_;
}

void Session::EnableCompression(std::string_view compression) {
  // Only the exact text gzip turns compression on; any other value leaves the flag as it was, and
  // nothing here turns it off.
  if (compression == "gzip") isCompressionEnabled_ = true;
}

std::string Session::LastCompressedMsg() const {
  std::lock_guard lk(mu_);
  return lastCompressedMsg_;
}

void Session::SetLastCompressedMsg(std::string bytes) {
  std::lock_guard lk(mu_);
  lastCompressedMsg_ = std::move(bytes);
}

Status Session::send(const std::string& cloudTopic, std::string_view bytes, uint8_t qos, bool sync,
                     bool fanout) {
  // With fanout, the status reflects only whether the fan-out queue accepted the bytes, not
  // whether they were delivered.
  if (!fanout) return cloudClient_->Publish(cloudTopic, bytes, qos, sync);
  if (!cloudClient_->FanOut(cloudTopic, bytes, qos)) return Fail("refused by the fan-out queue");
  return {};
}

Status Session::Publish(const std::string& topic, std::string_view payload, uint8_t qos, bool sync,
                        bool fanout) {
  if (IsCompressionEnabled()) {
    spdlog::debug("Uncompressed message size = {}", payload.size());
    // In compressed mode the payload must decode as a message, because PublishCompressed works on
    // messages rather than raw JSON.
    auto parsed = zelk::NewMessageFromBytes(payload);
    if (parsed.error) return Fail(*parsed.error);
    if (!parsed.msg) return Fail("unsupported payload format");
    return PublishCompressed(topic, std::move(*parsed.msg), qos, sync, fanout);
  }
  // Re-encoding the decoded value recurses once per level: bound the nesting first.
  size_t end = 0;
  if (auto scanned = zelk::scan::ScanValue(payload, end); !scanned) return Fail(scanned.error());
  auto value = nlohmann::json::parse(payload, nullptr, false);
  if (value.is_discarded()) return Fail("payload is not valid JSON");
  return PublishStruct(topic, zelk::ObjectValue(value), qos, sync, fanout);
}

Status Session::PublishStruct(const std::string& topic, const zelk::ObjectValue& value, uint8_t qos,
                              bool sync, bool fanout) {
  // The real topic travels as a topic property beside client_id, and the bytes go to the fixed
  // republish topic for the event router.
  auto msg = zelk::NewMessage("cmd.transport.republish", "event-router", "object", value,
                              zelk::Props{{"topic", topic}, {"client_id", clientId_}});
  auto bytes = msg.SerializeToJson();
  if (!bytes) return Fail(bytes.error());
  spdlog::debug("<ses> Publishing to topic {} via event-router", topic);
  return send(cloudRepublishTopic_, *bytes, qos, sync, fanout);
}

Status Session::PublishCompressed(const std::string& topic, zelk::ZelkMessage msg, uint8_t qos,
                                  bool sync, bool fanout) {
  // pubMutex serialises compression and sending, so LastCompressedMsg matches the latest
  // compressed publish; a failed compression stores an empty string.
  std::lock_guard pub(pubMutex);
  // msg is a by-value parameter, so setting Topic leaves the caller's message unchanged.
  msg.Topic = topic;
  auto compressed = compressor_.CompressZelkMsg(msg);
  SetLastCompressedMsg(compressed ? *compressed : std::string());
  if (!compressed) {
    spdlog::error("<ses> Compression error:{}", compressed.error().text());
    return Fail(compressed.error());
  }
  spdlog::debug(
      "<ses> Publishing compressed msg (orig topic = {}) , comp size = {} via event-router", topic,
      compressed->size());
  return send(mobileForwarderTopic_, *compressed, qos, sync, fanout);
}

Status Session::PublishBinMsg(const std::string& topic, std::string_view bytes, uint8_t qos,
                              bool sync, bool fanout) {
  spdlog::debug("<ses> Publishing binary msg (orig topic = {}) , comp size = {} via event-router",
                topic, bytes.size());
  // The bytes are sent unchanged to the forwarder topic; nothing here compresses or reframes them.
  return send(mobileForwarderTopic_, bytes, qos, sync, fanout);
}

}  // namespace corvane::session
