#pragma once
// MQTT 3.1.1 packets as the bridge speaks them: writers that append a packet to an output buffer,
// and a reader that cuts complete packets out of the bytes received, in place. A packet over the
// reader's limit is never buffered: a PUBLISH is reported with its topic and packet id and its
// body skipped as it streams in; any other oversized packet is a protocol error.
// Thread-safety: none; one reader per connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.hpp"

namespace corvane::mqtt {

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The protocol's largest remaining length (4 length bytes).
inline constexpr size_t kMaxRemainingLength = 268435455;

struct ConnectParams {
  std::string_view clientId;
  std::optional<std::string_view> username;
  std::optional<std::string_view> password;
  bool cleanSession = true;
  uint16_t keepAliveSeconds = 30;
};

void WriteConnect(std::string& out, const ConnectParams& p);
void WriteSubscribe(std::string& out, uint16_t id,
                    std::span<const std::pair<std::string, uint8_t>> filters);
void WriteUnsubscribe(std::string& out, uint16_t id, std::span<const std::string> filters);
// PUBACK, PUBREC, PUBREL and PUBCOMP: type and packet id.
void WriteAck(std::string& out, PacketType type, uint16_t id);
void WritePingreq(std::string& out);
void WriteDisconnect(std::string& out);

// A PUBLISH encoded once, kept while it waits and sent (again) as it is: the packet id and the
// DUP flag are patched in place.
struct EncodedPublish {
  std::string bytes;
  uint32_t idOffset = 0;  // where the packet id sits; 0 for QoS 0
  uint32_t topicOffset = 0;
  uint32_t topicLength = 0;

  uint8_t Qos() const { return bytes.empty() ? 0 : (static_cast<uint8_t>(bytes[0]) >> 1) & 3; }
  std::string_view Topic() const {
    return std::string_view(bytes).substr(topicOffset, topicLength);
  }
  std::string_view Payload() const;
  void SetPacketId(uint16_t id);
  void SetDup(bool dup);
};
EncodedPublish EncodePublish(std::string_view topic, std::string_view payload, uint8_t qos);
// The encoding of a PUBLISH whose payload the caller writes next: `out` receives the fixed header,
// the topic and a zero packet id for `payloadSize` bytes of payload; returns the id's offset in
// `out` (0 for QoS 0).
uint32_t BeginPublish(std::string& out, std::string_view topic, size_t payloadSize, uint8_t qos);

// One packet received, viewing the reader's buffer (valid until the next call on the reader).
struct Packet {
  PacketType type{};
  uint8_t flags = 0;
  std::string_view body;  // variable header and payload
};

struct Publish {
  std::string_view topic;
  std::string_view payload;
  uint16_t id = 0;
  uint8_t qos = 0;
  bool dup = false;
  bool retain = false;
};
// The first part of a PUBLISH too large to take in: enough to acknowledge and report it.
struct OversizedPublish {
  std::string topic;
  uint16_t id = 0;
  uint8_t qos = 0;
  size_t size = 0;  // its remaining length
};

Result<Publish> ParsePublish(const Packet& p);
struct Connack {
  bool sessionPresent = false;
  uint8_t returnCode = 0;
};
Result<Connack> ParseConnack(const Packet& p);
// PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK: the packet id.
Result<uint16_t> ParsePacketId(const Packet& p);
struct Suback {
  uint16_t id = 0;
  std::vector<uint8_t> codes;
};
Result<Suback> ParseSuback(const Packet& p);

// The text of a CONNACK refusal.
std::string ConnackText(uint8_t returnCode);

class Reader {
 public:
  // `maxPacket`: the largest remaining length taken in whole.
  explicit Reader(size_t maxPacket);

  // Room to receive into (at least some kilobytes), to be followed by Commit.
  std::span<char> Space();
  void Commit(size_t n);

  enum class Status { kPacket, kOversized, kNeedMore, kError };
  // The next complete packet (kPacket: `packet`), the head of an oversized PUBLISH (kOversized:
  // `oversized`; its body is then skipped), kNeedMore, or kError with `error` set (a malformed
  // or oversized packet of another kind: the connection is beyond repair).
  Status Next();
  const Packet& packet() const { return packet_; }
  const OversizedPublish& oversized() const { return oversized_; }
  const std::string& error() const { return error_; }

  // Drops everything buffered (a new connection) and gives back memory grown for large packets.
  void Reset();
  size_t Buffered() const { return end_ - begin_; }

 private:
  size_t maxPacket_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;
  size_t skip_ = 0;  // bytes of an oversized packet still to drop
  Packet packet_;
  OversizedPublish oversized_;
  std::string error_;
};

}  // namespace corvane::mqtt
