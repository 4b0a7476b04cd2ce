/*
 * Encodes MQTT 3.1.1 packets by appending bytes to a caller's string, and decodes received packets
 * from a buffer owned by the Reader. Writers compute the remaining length from the field sizes
 * first, then emit the header byte, the variable-length length and the fields. EncodePublish
 * records where the topic and packet id sit, so the id and DUP bit can be patched later. The
 * Reader is driven as Space, Commit with the bytes read, then Next until kNeedMore. A returned
 * packet points into the Reader's buffer, and the body of an oversized PUBLISH is skipped across
 * calls through skip_.
 */
#include "utils/mqtt_codec.hpp"

#include <cstring>

#include <fmt/format.h>

namespace corvane::mqtt {

namespace {

// The least free room Space guarantees for one read.
constexpr size_t kReadChunk = 16 * 1024;
// Kept between packets; a buffer grown for a large packet shrinks back to this.
constexpr size_t kBaseBuffer = 2 * kReadChunk;

// The type goes in the high nibble and the flags in the low nibble: SUBSCRIBE (8) with 0x02 gives
// 0x82.
uint8_t Header(PacketType t, uint8_t flags = 0) {
  return static_cast<uint8_t>((static_cast<uint8_t>(t) << 4) | flags);
}

// Variable-length encoding puts 7 bits in each byte, lowest first, with 0x80 marking that more
// bytes follow. For example, 321 gives 0xC1 (65 with the continuation bit) and then 0x02.
void PutLength(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n > 0);
}

// This must match the byte count PutLength writes, because EncodePublish derives topicOffset from
// it. 127 needs 1 byte and 128 needs 2.
size_t LengthBytes(size_t n) {
  return n < 128 ? 1 : n < 16384 ? 2 : n < 2097152 ? 3 : 4;
}

// Big-endian, as the protocol orders all 16-bit fields.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void PutString(std::string& out, std::string_view s) {
  Put16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

// Callers first check that two bytes exist at `at`.
uint16_t Get16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

}  // namespace

void WriteConnect(std::string& out, const ConnectParams& p) {
  // 10 covers the protocol name (2-byte length plus "MQTT"), the level byte, the flags byte and
  // the keep-alive; 2 is the client id's length prefix. Client id "abc" without credentials gives
  // 15.
  size_t len = 10 + 2 + p.clientId.size();
  if (p.username) len += 2 + p.username->size();
  if (p.password) len += 2 + p.password->size();
  out.push_back(static_cast<char>(Header(PacketType::kConnect)));
  PutLength(out, len);
  PutString(out, "MQTT");
  out.push_back(4);  // 3.1.1
  // 0x02 is clean session, 0x80 marks a user name and 0x40 a password; each field is written below
  // only when its flag is set.
  uint8_t flags = p.cleanSession ? 0x02 : 0;
  if (p.username) flags |= 0x80;
  if (p.password) flags |= 0x40;
  out.push_back(static_cast<char>(flags));
  Put16(out, p.keepAliveSeconds);
  PutString(out, p.clientId);
  if (p.username) PutString(out, *p.username);
  if (p.password) PutString(out, *p.password);
}

void WriteSubscribe(std::string& out, uint16_t id,
                    std::span<const std::pair<std::string, uint8_t>> filters) {
  // 2 bytes for the packet id; each filter adds its 2-byte length, its bytes and one QoS byte.
  size_t len = 2;
  for (const auto& [f, q] : filters) len += 2 + f.size() + 1;
  // The protocol requires flags 0x02 on SUBSCRIBE, UNSUBSCRIBE and PUBREL headers.
  out.push_back(static_cast<char>(Header(PacketType::kSubscribe, 0x02)));
  PutLength(out, len);
  Put16(out, id);
  for (const auto& [f, q] : filters) {
    PutString(out, f);
    out.push_back(static_cast<char>(q));
  }
}

void WriteUnsubscribe(std::string& out, uint16_t id, std::span<const std::string> filters) {
  size_t len = 2;
  for (const auto& f : filters) len += 2 + f.size();
  out.push_back(static_cast<char>(Header(PacketType::kUnsubscribe, 0x02)));
  PutLength(out, len);
  Put16(out, id);
  for (const auto& f : filters) PutString(out, f);
}

void WriteAck(std::string& out, PacketType type, uint16_t id) {
  out.push_back(static_cast<char>(Header(type, type == PacketType::kPubrel ? 0x02 : 0)));
  // The remaining length is always 2, the packet id alone.
  out.push_back(2);
  Put16(out, id);
}

void WritePingreq(std::string& out) {
  out.push_back(static_cast<char>(Header(PacketType::kPingreq)));
  out.push_back(0);
}

void WriteDisconnect(std::string& out) {
  out.push_back(static_cast<char>(Header(PacketType::kDisconnect)));
  out.push_back(0);
}

uint32_t BeginPublish(std::string& out, std::string_view topic, size_t payloadSize, uint8_t qos) {
  // The QoS sits in flag bits 1-2, and a packet id is present only for QoS 1 and 2.
  const size_t len = 2 + topic.size() + (qos > 0 ? 2 : 0) + payloadSize;
  out.push_back(static_cast<char>(Header(PacketType::kPublish, static_cast<uint8_t>(qos << 1))));
  PutLength(out, len);
  PutString(out, topic);
  // 0 can mean "no id" because offset 0 always holds the header byte.
  uint32_t idOffset = 0;
  if (qos > 0) {
    idOffset = static_cast<uint32_t>(out.size());
    Put16(out, 0);
  }
  return idOffset;
}

EncodedPublish EncodePublish(std::string_view topic, std::string_view payload, uint8_t qos) {
  EncodedPublish e;
  const size_t len = 2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size();
  // Reserving the exact size keeps the payload append from reallocating.
  e.bytes.reserve(1 + LengthBytes(len) + len);
  e.idOffset = BeginPublish(e.bytes, topic, payload.size(), qos);
  e.topicLength = static_cast<uint32_t>(topic.size());
  // Header byte, length bytes and the topic's 2-byte length. For topic "a/b", 5 payload bytes and
  // QoS 1: len 12, topicOffset 4, idOffset 7, payload at 9, 14 bytes in all.
  e.topicOffset = static_cast<uint32_t>(1 + LengthBytes(len) + 2);
  e.bytes.append(payload);
  return e;
}

std::string_view EncodedPublish::Payload() const {
  // A nonzero idOffset means a 2-byte id lies between the topic and the payload.
  size_t start = topicOffset + topicLength + (idOffset ? 2 : 0);
  return std::string_view(bytes).substr(start);
}

void EncodedPublish::SetPacketId(uint16_t id) {
  // QoS 0 packets carry no id, so there is nothing to patch.
  if (idOffset == 0) return;
  bytes[idOffset] = static_cast<char>(id >> 8);
  bytes[idOffset + 1] = static_cast<char>(id & 0xff);
}

void EncodedPublish::SetDup(bool dup) {
  if (bytes.empty()) return;
  // DUP is bit 3 of the header byte; setting and clearing it leaves QoS and RETAIN intact, so the
  // same bytes can be resent.
  bytes[0] = static_cast<char>(dup ? (bytes[0] | 0x08) : (bytes[0] & ~0x08));
}

Result<Publish> ParsePublish(const Packet& p) {
  Publish out;
  // Low nibble: bit 0 RETAIN, bits 1-2 QoS, bit 3 DUP.
  out.qos = (p.flags >> 1) & 3;
  out.dup = (p.flags & 0x08) != 0;
  out.retain = (p.flags & 0x01) != 0;
  if (out.qos == 3) return Fail("malformed PUBLISH: QoS 3");
  const std::string_view b = p.body;
  if (b.size() < 2) return Fail("malformed PUBLISH: no topic");
  const size_t tlen = Get16(b, 0);
  size_t at = 2 + tlen;
  // This one check covers the topic and, for QoS above 0, the id, before either is read.
  if (b.size() < at + (out.qos > 0 ? 2 : 0)) return Fail("malformed PUBLISH: short topic");
  // Topic and payload view the packet body and share its lifetime.
  out.topic = b.substr(2, tlen);
  if (out.qos > 0) {
    out.id = Get16(b, at);
    at += 2;
  }
  out.payload = b.substr(at);
  return out;
}

Result<Connack> ParseConnack(const Packet& p) {
  if (p.body.size() != 2) return Fail("malformed CONNACK");
  // Bit 0 of the first byte is "session present"; the second byte is the return code.
  return Connack{(static_cast<uint8_t>(p.body[0]) & 1) != 0, static_cast<uint8_t>(p.body[1])};
}

Result<uint16_t> ParsePacketId(const Packet& p) {
  if (p.body.size() < 2) return Fail("malformed acknowledgement");
  return Get16(p.body, 0);
}

Result<Suback> ParseSuback(const Packet& p) {
  // A packet id plus at least one return code.
  if (p.body.size() < 3) return Fail("malformed SUBACK");
  Suback s;
  s.id = Get16(p.body, 0);
  for (size_t i = 2; i < p.body.size(); ++i) s.codes.push_back(static_cast<uint8_t>(p.body[i]));
  return s;
}

std::string ConnackText(uint8_t rc) {
  switch (rc) {
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case 4:
      return "connection refused: bad user name or password";
    case 5:
      return "connection refused: not authorised";
    default:
      return fmt::format("connection refused: return code {}", rc);
  }
}

Reader::Reader(size_t maxPacket) : maxPacket_(maxPacket) {}

std::span<char> Reader::Space() {
  // When everything is consumed, the buffer rewinds to its start without copying.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && buf_.size() - end_ < kReadChunk) {
    // Keep the unread bytes at the front so that the buffer grows only for large packets.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Grows so at least kReadChunk is free, never below kBaseBuffer: an empty reader gets 32 KiB.
  if (buf_.size() - end_ < kReadChunk) buf_.resize(std::max(end_ + kReadChunk, kBaseBuffer));
  return std::span<char>(buf_.data() + end_, buf_.size() - end_);
}

// n must not exceed the span Space returned.
void Reader::Commit(size_t n) {
  end_ += n;
}

void Reader::Reset() {
  begin_ = end_ = 0;
  skip_ = 0;
  // The swap frees the memory; the next Space allocates kBaseBuffer again.
  if (buf_.size() > kBaseBuffer) std::string().swap(buf_);
}

Reader::Status Reader::Next() {
  // The rest of an oversized PUBLISH is dropped first; while bytes remain to drop, no new packet
  // is looked for.
  if (skip_ > 0) {
    size_t drop = std::min(skip_, end_ - begin_);
    begin_ += drop;
    skip_ -= drop;
    if (skip_ > 0) return Status::kNeedMore;
  }
  const size_t avail = end_ - begin_;
  // A packet needs at least its header byte and one length byte.
  if (avail < 2) {
    if (avail == 0 && buf_.size() > kBaseBuffer) Reset();
    return Status::kNeedMore;
  }
  const char* p = buf_.data() + begin_;
  size_t len = 0;
  size_t mult = 1;
  size_t i = 1;
  // Length bytes are at indexes 1 to 4, and a fifth is malformed. Bytes 0xC1 0x02 give 65 + 2*128
  // = 321, and head = 3.
  for (;; ++i) {
    if (i > 4) {
      error_ = "malformed remaining length";
      return Status::kError;
    }
    if (i >= avail) return Status::kNeedMore;
    const uint8_t b = static_cast<uint8_t>(p[i]);
    len += (b & 0x7f) * mult;
    mult *= 128;
    if ((b & 0x80) == 0) break;
  }
  const size_t head = i + 1;
  const auto type = static_cast<PacketType>(static_cast<uint8_t>(p[0]) >> 4);
  const uint8_t flags = static_cast<uint8_t>(p[0]) & 0x0f;
  if (len > maxPacket_) {
    if (type != PacketType::kPublish) {
      error_ = fmt::format("packet of type {} too large ({} bytes)", static_cast<int>(type), len);
      return Status::kError;
    }
    // Only the topic and the packet id are taken in; the rest is dropped as it arrives.
    const uint8_t qos = (flags >> 1) & 3;
    // The topic's 2-byte length must be buffered before the topic can be measured.
    if (avail < head + 2) return Status::kNeedMore;
    const size_t tlen = Get16(std::string_view(p + head, 2), 0);
    const size_t need = 2 + tlen + (qos > 0 ? 2 : 0);
    // Topic and id must fit inside the declared length, and QoS 3 is invalid.
    if (need > len || qos == 3) {
      error_ = "malformed PUBLISH";
      return Status::kError;
    }
    if (avail < head + need) {
      // The topic itself may be long (up to 64 KiB): make room for it.
      if (buf_.size() - begin_ < head + need) {
        std::memmove(buf_.data(), p, avail);
        begin_ = 0;
        end_ = avail;
        buf_.resize(head + need + kReadChunk);
      }
      return Status::kNeedMore;
    }
    // The topic is copied because its bytes are about to be skipped.
    oversized_.topic.assign(p + head + 2, tlen);
    oversized_.qos = qos;
    oversized_.id = qos > 0 ? Get16(std::string_view(p + head + 2 + tlen, 2), 0) : 0;
    oversized_.size = len;
    // skip_ starts as the whole remaining length; whatever is buffered is dropped now, and later
    // calls drop the rest as it arrives.
    begin_ += head;
    skip_ = len;
    size_t drop = std::min(skip_, end_ - begin_);
    begin_ += drop;
    skip_ -= drop;
    return Status::kOversized;
  }
  if (avail < head + len) {
    // Room for the whole packet, so the next reads complete it.
    if (buf_.size() - begin_ < head + len) {
      std::memmove(buf_.data(), p, avail);
      begin_ = 0;
      end_ = avail;
      buf_.resize(head + len + kReadChunk);
    }
    return Status::kNeedMore;
  }
  packet_.type = type;
  packet_.flags = flags;
  // The body stays valid until the next Space, Next or Reset, which may move or reuse the buffer.
  packet_.body = std::string_view(p + head, len);
  begin_ += head + len;
  return Status::kPacket;
}

}  // namespace corvane::mqtt
