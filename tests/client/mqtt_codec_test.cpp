// The MQTT codec: packets as the wire carries them, read back whatever way the bytes arrive,
// lengths at the edges of their encoding, malformed input, and a PUBLISH over the limit skipped
// as it streams in without ever being buffered.
#include "utils/mqtt_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace corvane::mqtt {
namespace {

using namespace std::string_literals;

// What the reader handed out, copied (its views die with the next call).
struct Got {
  PacketType type{};
  uint8_t flags = 0;
  std::string body;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "type " << static_cast<int>(g.type) << " flags " << int{g.flags} << " body "
            << g.body.size() << " bytes";
}

// Copies `bytes` into the reader through Space/Commit, as a socket read would.
void Put(Reader& r, std::string_view bytes) {
  while (!bytes.empty()) {
    std::span<char> space = r.Space();
    ASSERT_FALSE(space.empty());
    const size_t n = std::min(space.size(), bytes.size());
    std::memcpy(space.data(), bytes.data(), n);
    r.Commit(n);
    bytes.remove_prefix(n);
  }
}

// Every packet complete so far; fails the test on anything but packets.
void Drain(Reader& r, std::vector<Got>& out) {
  for (;;) {
    auto st = r.Next();
    if (st == Reader::Status::kNeedMore) return;
    ASSERT_EQ(st, Reader::Status::kPacket) << r.error();
    out.push_back({r.packet().type, r.packet().flags, std::string(r.packet().body)});
  }
}

// The packet `bytes` holds, cut out by a reader of its own.
Got ReadOne(std::string_view bytes) {
  Reader r(size_t{4} << 20);
  Put(r, bytes);
  std::vector<Got> got;
  Drain(r, got);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(r.Buffered(), 0u);
  return got.empty() ? Got{} : got.front();
}

Packet View(const Got& g) {
  return Packet{g.type, g.flags, g.body};
}

std::string Publish(std::string_view topic, std::string_view payload, uint8_t qos, uint16_t id) {
  auto e = EncodePublish(topic, payload, qos);
  e.SetPacketId(id);
  return e.bytes;
}

TEST(MqttWriters, PacketsAreByteExact) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  auto write = [](auto fn) {
    std::string out;
    fn(out);
    return out;
  };
  const std::pair<std::string, uint8_t> filters[] = {{"a/#", 1}, {"b", 0}};
  const std::string unsubs[] = {"a/#"};
  const Case cases[] = {
      {"connect with user and password", write([](std::string& o) {
         WriteConnect(o, {.clientId = "hub",
                          .username = "u",
                          .password = "pw",
                          .cleanSession = true,
                          .keepAliveSeconds = 30});
       }),
       "\x10\x16\x00\x04MQTT\x04\xc2\x00\x1e\x00\x03hub\x00\x01u\x00\x02pw"s},
      {"connect, kept session, no credentials", write([](std::string& o) {
         WriteConnect(o, {.clientId = "c",
                          .username = std::nullopt,
                          .password = std::nullopt,
                          .cleanSession = false,
                          .keepAliveSeconds = 300});
       }),
       "\x10\x0d\x00\x04MQTT\x04\x00\x01\x2c\x00\x01\x63"s},
      {"subscribe", write([&](std::string& o) { WriteSubscribe(o, 0x0102, filters); }),
       "\x82\x0c\x01\x02\x00\x03\x61/#\x01\x00\x01\x62\x00"s},
      {"unsubscribe", write([&](std::string& o) { WriteUnsubscribe(o, 7, unsubs); }),
       "\xa2\x07\x00\x07\x00\x03\x61/#"s},
      {"puback", write([](std::string& o) { WriteAck(o, PacketType::kPuback, 0xabcd); }),
       "\x40\x02\xab\xcd"s},
      {"pubrec", write([](std::string& o) { WriteAck(o, PacketType::kPubrec, 1); }),
       "\x50\x02\x00\x01"s},
      {"pubrel has its reserved flag",
       write([](std::string& o) { WriteAck(o, PacketType::kPubrel, 1); }), "\x62\x02\x00\x01"s},
      {"pubcomp", write([](std::string& o) { WriteAck(o, PacketType::kPubcomp, 1); }),
       "\x70\x02\x00\x01"s},
      {"pingreq", write(WritePingreq), "\xc0\x00"s},
      {"disconnect", write(WriteDisconnect), "\xe0\x00"s},
      {"publish qos 0", EncodePublish("t/1", "hi", 0).bytes, "\x30\x07\x00\x03t/1hi"s},
      {"publish qos 1", Publish("t/1", "hi", 1, 0x0203), "\x32\x09\x00\x03t/1\x02\x03hi"s},
      {"publish qos 2", Publish("t", "", 2, 9), "\x34\x05\x00\x01t\x00\x09"s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.want) << c.name;
}

// Every way a read can cut a packet: the reader returns the same packets for one cut at each
// byte and for bytes arriving one at a time, and keeps nothing once they are out.
TEST(MqttReader, PacketsCutAtEveryByteComeOutWhole) {
  std::vector<std::string> table;
  auto add = [&](auto fn) {
    std::string p;
    fn(p);
    table.push_back(p);
  };
  const std::pair<std::string, uint8_t> filters[] = {{"pt:j1/mt:evt/#", 1}};
  add([](std::string& o) {
    WriteConnect(o, {.clientId = "hub-1", .username = "u", .password = "p"});
  });
  add([&](std::string& o) { WriteSubscribe(o, 3, filters); });
  add([](std::string& o) { WriteAck(o, PacketType::kPubrel, 513); });
  add(WritePingreq);
  table.push_back("\x20\x02\x01\x00"s);          // CONNACK, session present
  table.push_back("\x90\x04\x00\x07\x01\x80"s);  // SUBACK
  table.push_back("\xd0\x00"s);                  // PINGRESP
  table.push_back(Publish("a/b", "payload", 1, 77));
  table.push_back(Publish("a/b", std::string(200, 'x'), 2, 1));           // two length bytes
  table.push_back(EncodePublish("a", std::string(16400, 'y'), 0).bytes);  // three length bytes
  {
    auto retained = EncodePublish("r", "v", 1);
    retained.SetDup(true);
    retained.bytes[0] = static_cast<char>(retained.bytes[0] | 1);
    table.push_back(retained.bytes);
  }

  for (const auto& packet : table) {
    const Got want = ReadOne(packet);
    SCOPED_TRACE(::testing::Message() << want);
    // Between two other packets, so that what comes before and after a cut is checked too.
    const std::string pingresp = "\xd0\x00"s;
    const std::string stream = pingresp + packet + pingresp;
    const std::vector<Got> expected = {ReadOne(pingresp), want, ReadOne(pingresp)};
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      Reader r(size_t{1} << 20);
      std::vector<Got> got;
      Put(r, std::string_view(stream).substr(0, cut));
      Drain(r, got);
      Put(r, std::string_view(stream).substr(cut));
      Drain(r, got);
      ASSERT_EQ(got, expected) << "cut at " << cut;
      ASSERT_EQ(r.Buffered(), 0u);
    }
    Reader r(size_t{1} << 20);
    std::vector<Got> got;
    for (char c : stream) {
      Put(r, std::string_view(&c, 1));
      Drain(r, got);
    }
    EXPECT_EQ(got, expected) << "one byte at a time";
  }
}

TEST(MqttReader, RemainingLengthsAtTheEdgesOfTheirEncoding) {
  struct Case {
    size_t length;
    std::string encoded;
  };
  const Case cases[] = {
      {0, "\x00"s},
      {127, "\x7f"s},
      {128, "\x80\x01"s},
      {16383, "\xff\x7f"s},
      {16384, "\x80\x80\x01"s},
      {2097151, "\xff\xff\x7f"s},
      {2097152, "\x80\x80\x80\x01"s},
      {kMaxRemainingLength, "\xff\xff\xff\x7f"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("remaining length {}", c.length));
    // Written: a QoS 0 PUBLISH on topic "t" has 3 bytes of its own before the payload.
    if (c.length >= 3) {
      std::string head;
      BeginPublish(head, "t", c.length - 3, 0);
      EXPECT_EQ(head.substr(1, c.encoded.size()), c.encoded);
      EXPECT_EQ(head.size(), 1 + c.encoded.size() + 3);
    }
    // Read: whole when within the limit, else reported from its head alone.
    const std::string head = "\x30"s + c.encoded;
    if (c.length <= (size_t{4} << 20)) {
      std::string body = c.length >= 3 ? "\x00\x01t"s + std::string(c.length - 3, 'p')
                                       : std::string(c.length, '\0');
      Reader r(size_t{4} << 20);
      Put(r, head + body);
      ASSERT_EQ(r.Next(), Reader::Status::kPacket) << r.error();
      EXPECT_EQ(r.packet().body.size(), c.length);
      EXPECT_EQ(r.Next(), Reader::Status::kNeedMore);
    } else {
      Reader r(1024);
      Put(r, head + "\x00\x01t"s + std::string(100, 'p'));
      ASSERT_EQ(r.Next(), Reader::Status::kOversized) << r.error();
      EXPECT_EQ(r.oversized().size, c.length);
      EXPECT_EQ(r.oversized().topic, "t");
    }
  }
}

TEST(MqttReader, MalformedInputIsAnErrorNotACrash) {
  // Cut-out packets whose contents do not parse.
  struct ParseCase {
    const char* name;
    Got packet;
    const char* error;
  };
  const ParseCase parse[] = {
      {"publish qos 3", {PacketType::kPublish, 0x06, "\x00\x01t"s}, "malformed PUBLISH: QoS 3"},
      {"publish without topic", {PacketType::kPublish, 0, "\x00"s}, "malformed PUBLISH: no topic"},
      {"topic longer than the packet",
       {PacketType::kPublish, 0, "\x00\x05t"s},
       "malformed PUBLISH: short topic"},
      {"qos 1 without packet id",
       {PacketType::kPublish, 0x02, "\x00\x01t\x00"s},
       "malformed PUBLISH: short topic"},
  };
  for (const auto& c : parse) {
    auto r = ParsePublish(View(c.packet));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
  EXPECT_FALSE(ParseConnack(View({PacketType::kConnack, 0, "\x00"s})));
  EXPECT_FALSE(ParseConnack(View({PacketType::kConnack, 0, "\x00\x00\x00"s})));
  EXPECT_FALSE(ParsePacketId(View({PacketType::kPuback, 0, "\x01"s})));
  EXPECT_FALSE(ParseSuback(View({PacketType::kSuback, 0, "\x00\x01"s})));
  auto suback = ParseSuback(View({PacketType::kSuback, 0, "\x01\x02\x00\x80\x01"s}));
  ASSERT_TRUE(suback);
  EXPECT_EQ(suback->id, 0x0102);
  EXPECT_EQ(suback->codes, (std::vector<uint8_t>{0, 0x80, 1}));
  auto connack = ParseConnack(View({PacketType::kConnack, 0, "\x01\x05"s}));
  ASSERT_TRUE(connack);
  EXPECT_TRUE(connack->sessionPresent);
  EXPECT_EQ(connack->returnCode, 5);

  // Streams the reader refuses: the connection is beyond repair.
  struct StreamCase {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const StreamCase streams[] = {
      {"five length bytes", "\x30\xff\xff\xff\xff\x01"s, "malformed remaining length"},
      {"fourth length byte continues", "\x30\x80\x80\x80\x80"s, "malformed remaining length"},
      {"oversized SUBACK", "\x90\x80\x08"s + std::string(10, '\0'), "packet of type 9 too large"},
      {"oversized PUBLISH with topic beyond its length",
       "\x30\x80\x08\xff\xff"s + std::string(10, 't'), "malformed PUBLISH"},
      {"oversized PUBLISH of QoS 3", "\x36\x80\x08\x00\x01t"s + std::string(10, 'p'),
       "malformed PUBLISH"},
  };
  for (const auto& c : streams) {
    Reader r(512);
    Put(r, c.bytes);
    EXPECT_EQ(r.Next(), Reader::Status::kError) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
  }
}

// A PUBLISH over the limit costs neither memory nor the packets behind it: its topic and id are
// reported as soon as they are in, the rest is dropped as it arrives.
TEST(MqttReader, OversizedPublishIsSkippedAcrossReadsWithItsTopicAndIdReported) {
  struct Case {
    const char* name;
    std::string topic;
    uint8_t qos;
    size_t payload;
    size_t chunk;  // bytes per read
  };
  const Case cases[] = {
      {"qos 1 in small reads", "pt:j1/mt:evt/big", 1, 50000, 1000},
      {"qos 0 in one-byte reads", "big", 0, 3000, 1},
      {"qos 2, read larger than the limit", "big/2", 2, 200000, 7000},
      {"topic longer than the limit", std::string(40000, 'T'), 1, 100000, 7000},
  };
  constexpr size_t kLimit = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = Publish(c.topic, std::string(c.payload, 'x'), c.qos, 0x1234);
    const std::string after = Publish("after", "small", 1, 2);
    const std::string stream = big + after;
    Reader r(kLimit);
    std::vector<OversizedPublish> reported;
    std::vector<Got> packets;
    for (size_t at = 0; at < stream.size(); at += c.chunk) {
      Put(r, std::string_view(stream).substr(at, c.chunk));
      // Never more than a read and the topic held.
      EXPECT_LE(r.Buffered(), std::max(c.chunk, after.size()) + c.topic.size() + 8);
      for (;;) {
        auto st = r.Next();
        if (st == Reader::Status::kNeedMore) break;
        ASSERT_NE(st, Reader::Status::kError) << r.error();
        if (st == Reader::Status::kOversized)
          reported.push_back(r.oversized());
        else
          packets.push_back({r.packet().type, r.packet().flags, std::string(r.packet().body)});
      }
    }
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].topic, c.topic);
    EXPECT_EQ(reported[0].qos, c.qos);
    EXPECT_EQ(reported[0].id, c.qos > 0 ? 0x1234 : 0);
    EXPECT_EQ(reported[0].size, 2 + c.topic.size() + (c.qos > 0 ? 2 : 0) + c.payload);
    ASSERT_EQ(packets.size(), 1u);
    auto pub = ParsePublish(View(packets[0]));
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->topic, "after");
    EXPECT_EQ(pub->payload, "small");
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

TEST(MqttReader, BufferGrownForALargePacketIsGivenBack) {
  const size_t base = Reader(1024).Space().size();
  const std::string large = Publish("t", std::string(300000, 'L'), 1, 5);
  const std::string small = Publish("s", "x", 1, 6);

  Reader r(size_t{1} << 20);
  // The large packet and the first byte of the next one in one read.
  Put(r, large + small.substr(0, 1));
  ASSERT_EQ(r.Next(), Reader::Status::kPacket);
  EXPECT_EQ(r.packet().body.size(), large.size() - 4);
  EXPECT_EQ(r.Next(), Reader::Status::kNeedMore);
  Put(r, small.substr(1));
  ASSERT_EQ(r.Next(), Reader::Status::kPacket);
  EXPECT_EQ(ParsePublish(r.packet())->topic, "s");
  // Nothing pending: back to the size it started with.
  EXPECT_EQ(r.Next(), Reader::Status::kNeedMore);
  EXPECT_LE(r.Space().size(), base);

  // Reset drops a half-read large packet and its memory.
  Put(r, large.substr(0, 200000));
  EXPECT_EQ(r.Next(), Reader::Status::kNeedMore);
  r.Reset();
  EXPECT_EQ(r.Buffered(), 0u);
  EXPECT_LE(r.Space().size(), base);
  Put(r, small);
  ASSERT_EQ(r.Next(), Reader::Status::kPacket);
  EXPECT_EQ(ParsePublish(r.packet())->payload, "x");
}

// An encoded PUBLISH is kept and sent again as it is: the id and DUP flag are patched in place
// and topic and payload stay where they were, whatever the length of the length field.
TEST(EncodedPublish, IdAndDupPatchedInPlaceForEveryLengthSize) {
  for (size_t payload : {size_t{0}, size_t{100}, size_t{200}, size_t{16380}, size_t{20000}}) {
    for (uint8_t qos : {0, 1, 2}) {
      SCOPED_TRACE(fmt::format("payload {} qos {}", payload, qos));
      const std::string topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1";
      const std::string body(payload, 'b');
      auto e = EncodePublish(topic, body, qos);
      EXPECT_EQ(e.Qos(), qos);
      EXPECT_EQ(e.Topic(), topic);
      EXPECT_EQ(e.Payload(), body);
      e.SetPacketId(0xbeef);
      e.SetDup(true);
      Got g = ReadOne(e.bytes);
      auto pub = ParsePublish(View(g));
      ASSERT_TRUE(pub);
      EXPECT_EQ(pub->topic, topic);
      EXPECT_EQ(pub->payload, body);
      EXPECT_EQ(pub->qos, qos);
      EXPECT_EQ(pub->id, qos > 0 ? 0xbeef : 0);
      EXPECT_TRUE(pub->dup);
      EXPECT_FALSE(pub->retain);
      e.SetDup(false);
      e.SetPacketId(1);
      g = ReadOne(e.bytes);
      pub = ParsePublish(View(g));
      ASSERT_TRUE(pub);
      EXPECT_FALSE(pub->dup);
      EXPECT_EQ(pub->id, qos > 0 ? 1 : 0);
      EXPECT_EQ(pub->payload, body);
    }
  }
}

}  // namespace
}  // namespace corvane::mqtt
