// A paired hub under a storm of bad payloads on every topic it subscribes to, on both brokers,
// and on its command topics: good traffic in between must still cross in both directions, the
// daemon must stay up without a fault line, and its memory must settle back.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "robustness/bridge_rig.hpp"
#include "support/sanitized.hpp"

namespace corvane::robustness {
namespace {

using namespace std::chrono_literals;
using testing::MqttPeer;

constexpr const char* kUpTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:3_0";
constexpr const char* kDownTopic = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0";
constexpr size_t kMiB = 1u << 20;
// Sanitizers change the daemon's memory use beyond any bound: their builds leave the memory
// checks out.
constexpr bool kMemoryChecks = !CORVANE_TEST_SANITIZED;

std::string Tail(const std::string& text) {
  return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
}

std::string Site(const std::string& topic) {
  return std::string(kSiteId) + "/" + topic;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Nested(char open, const std::string& inner, char close, size_t depth) {
  std::string s;
  s.reserve(depth * (inner.size() + 2));
  for (size_t i = 0; i < depth; ++i) {
    s += open;
    if (open == '{') s += "\"a\":";
  }
  s += "1";
  s.append(depth, close);
  return s;
}

std::string Message(const std::string& type, const std::string& valueType, const std::string& val,
                    const std::string& extra = "") {
  return R"({"type":")" + type + R"(","serv":"storm","val_t":")" + valueType + R"(","val":)" + val +
         extra + R"(,"props":null,"tags":null,"uid":"u-1","ctime":"2026-01-01T00:00:00.000+0000"})";
}

// One named kind of bad input; `make` draws a payload from the generator.
struct BadKind {
  const char* name;
  std::function<std::string(std::mt19937&)> make;
};

std::vector<BadKind> BadKinds() {
  const std::string good = Message("evt.alarm.event", "string", R"("fire")");
  std::vector<BadKind> kinds = {
      {"empty", [](std::mt19937&) { return std::string(); }},
      {"malformed",
       [](std::mt19937& g) {
         static const char* texts[] = {"{",
                                       "}",
                                       "[1,2",
                                       R"({"type":})",
                                       "nul",
                                       R"({"type":"x",,})",
                                       R"({"type":"x" "serv":"y"})",
                                       R"({"val":1e99999})",
                                       R"({"val":-})",
                                       R"({"val":"\u12"})",
                                       R"({"type":"x"}garbage)",
                                       "\"just a string\"",
                                       "12345",
                                       "null"};
         return std::string(texts[g() % std::size(texts)]);
       }},
      {"truncated",
       [good](std::mt19937& g) { return good.substr(0, 1 + g() % (good.size() - 1)); }},
      {"wrong value types",
       [](std::mt19937& g) {
         static const std::string texts[] = {
             R"({"type":5,"serv":"s","val_t":"string","val":"x"})",
             R"({"type":"evt.x","serv":[],"val_t":"string","val":"x"})",
             Message("evt.x", "int", R"("abc")"),
             Message("evt.x", "float", "[1]"),
             Message("evt.x", "bool", "{}"),
             Message("evt.x", "str_map", "[1,2,3]"),
             Message("evt.x", "int_map", R"({"a":"b"})"),
             Message("evt.x", "bool_array", R"({"a":true})"),
             Message("evt.x", "str_array", "[1,{},null]"),
             Message("evt.x", "int", "99999999999999999999999999"),
             Message("evt.x", "no_such_type", "7"),
             R"({"type":"evt.x","serv":"s","val_t":"string","val":"x","props":[1]})",
             R"({"type":"evt.x","serv":"s","val_t":"string","val":"x","tags":"t"})",
             R"({"type":"evt.x","serv":"s","val_t":"string","val":"x","storage":7})",
             R"({"type":"evt.x","serv":"s","val_t":"string","val":"x","resp_to":{}})",
             R"({"type":"evt.x","serv":"s","val_t":"string","val":"x","ctime":[]})"};
         return texts[g() % std::size(texts)];
       }},
      // The command types with values of the wrong shape; commands that end the process or
      // change the pairing are sent with values they must refuse.
      {"commands with wrong values",
       [](std::mt19937& g) {
         static const std::string texts[] = {
             Message("cmd.session.start", "string", R"("x")"),
             Message("cmd.session.start", "str_map", R"({"client-id":7})"),
             Message("cmd.session.stop", "int", "3"),
             Message("cmd.session.config", "object", R"({"qos":"high","sync":3})"),
             Message("cmd.session.config", "object", "[]"),
             Message("cmd.hub.add_to_site", "int_map", R"({"site-id":1})"),
             Message("cmd.hub.add_to_site", "str_map", R"({"site-id":""})"),
             Message("cmd.hub.remove_from_site", "bool", "true"),
             Message("cmd.auth.set_client_key", "object", R"({"key":"x","user_id":5})"),
             Message("cmd.auth.set_client_key", "object",
                     R"({"user_id":"u","device_id":"d","key_type":"pub","alg":"ES256",)"
                     R"("key":{"x":"zz","y":"1"},"signed_nonce":"!!"})"),
             Message("cmd.auth.set_client_key", "string", R"("k")"),
             Message("cmd.log.set_level", "int", "5"),
             Message("cmd.log.set_level", "string", R"("loud")"),
             Message("cmd.corvane.add_routes", "object", R"({"Topic":1})"),
             Message("cmd.corvane.add_routes", "object", R"([{"Topic":[],"Group":{}}])"),
             Message("cmd.corvane.add_routes", "object", R"([{"Topic":"","Group":""}])"),
             Message("cmd.corvane.delete_routes", "object", "7"),
             Message("cmd.corvane.delete_routes", "object", R"([{"Topic":"x","Group":"g"}])"),
             Message("cmd.corvane.update_config", "object", R"({"LogLevel":5})"),
             Message("cmd.corvane.update_config", "object", R"({"HprInterval":"soon"})"),
             Message("cmd.corvane.update_config", "object", R"({"Brokers":7})"),
             Message("cmd.corvane.update_hpr_interval", "string", R"("x")"),
             Message("cmd.site.sync", "int", "1"),
             Message("cmd.corvane.get_routes_report", "null", "null"),
             Message("cmd.corvane.get_diagnostics", "int", R"("x")"),
             // Topics the brokers would answer by closing the connection.
             Message("cmd.corvane.add_routes", "object",
                     R"([{"TypeName":"cloud-to-local","Topic":"a/#/b","Group":"storm"}])"),
             Message("cmd.corvane.add_routes", "object", R"([{"Topic":"x+/y","Group":"storm"}])"),
             Message("cmd.corvane.get_diagnostics", "null", "null", R"(,"resp_to":"a/#")"),
             Message("cmd.corvane.get_routes_report", "null", "null",
                     ",\"resp_to\":\"pt:j1/\xc3\x28/x\"")};
         return texts[g() % std::size(texts)];
       }},
      {"deeply nested arrays", [](std::mt19937&) { return Nested('[', "", ']', 10000); }},
      {"deeply nested objects", [](std::mt19937&) { return Nested('{', "", '}', 10000); }},
      {"deeply nested value",
       [](std::mt19937& g) {
         return Message(g() % 2 ? "evt.x" : "cmd.corvane.add_routes", "object",
                        Nested(g() % 2 ? '[' : '{', "", g() % 2 ? ']' : '}', 10000));
       }},
      {"random binary",
       [](std::mt19937& g) {
         std::string s(1 + g() % 4096, '\0');
         for (auto& c : s) c = static_cast<char>(g());
         return s;
       }},
      {"bad utf-8",
       [](std::mt19937& g) {
         static const std::string texts[] = {
             Message("evt.x\xff\xfe", "string", "\"\xc3\""),
             Message("evt.x", "string", "\"\xed\xa0\x80\xc0\xaf\""),
             Message("evt.x", "string", R"("\ud800\udfff\ud800")"),
             Message("evt.x", "str_map", "{\"\xf8\x88\x80\x80\x80\":\"\xfe\"}"),
             Message("cmd.session.start", "str_map",
                     "{\"client-id\":\"\xff\",\"token\":\"\xc3\x28\",\"username\":\"\xe2\x82\","
                     "\"device-id\":\"\xf0\x28\x8c\xbc\"}")};
         return texts[g() % std::size(texts)];
       }},
      {"compressed garbage",
       [good](std::mt19937& g) {
         switch (g() % 4) {
           case 0: {  // a gzip header over noise
             std::string s("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
             for (int i = 0; i < 200; ++i) s += static_cast<char>(g());
             return s;
           }
           case 1:  // a valid stream of text that is no message
             return Gzip("not a message at all");
           case 2:  // a stream cut short
             return Gzip(good).substr(0, 12);
           default: {  // a small bomb: 64 MiB of zeros
             static const std::string bomb = Gzip(std::string(64 * kMiB, '\0'));
             return bomb;
           }
         }
       }},
  };
  return kinds;
}

// A concrete topic matched by `filter`; `variant` picks among level fillers.
std::string TopicFor(const std::string& filter, size_t variant) {
  std::string out;
  size_t level = 0;
  for (size_t start = 0;; ++level) {
    size_t end = filter.find('/', start);
    std::string part = filter.substr(start, end == std::string::npos ? end : end - start);
    if (!out.empty() || level > 0) out += '/';
    if (part == "+") {
      part = level == 0 ? (variant % 2 ? "pt:j1c1" : "pt:j1") : "ad:9";
    } else if (part == "#") {
      part = variant % 3 == 0 ? "rn:storm/ad:1" : variant % 3 == 1 ? "x" : "rn:corvane/ad:1";
    }
    out += part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The first word of `s` (up to white space).
std::string FirstWord(std::string_view s) {
  size_t end = s.find_first_of(" \t\r");
  return std::string(s.substr(0, end));
}

// Filters the daemon's clients subscribed, read from the broker's own log: a line
// "... Received SUBSCRIBE from <client>" followed by lines "<n>: \t<filter> (QoS <q>)".
// Plain string scanning: std::regex trips GCC 12's -Wmaybe-uninitialized in sanitizer builds.
std::set<std::string> SubscribedFilters(const std::string& brokerLog,
                                        const std::function<bool(const std::string&)>& isDaemon) {
  static constexpr std::string_view kSubscribe = "Received SUBSCRIBE from ";
  std::set<std::string> filters;
  std::istringstream in(brokerLog);
  bool ours = false;
  for (std::string line; std::getline(in, line);) {
    if (size_t at = line.find(kSubscribe); at != std::string::npos) {
      ours = isDaemon(FirstWord(std::string_view(line).substr(at + kSubscribe.size())));
      continue;
    }
    size_t colon = line.find(": \t");
    bool numbered =
        colon != std::string::npos && colon > 0 && line.find_first_not_of("0123456789") == colon;
    if (ours && numbered) {
      std::string rest = line.substr(colon + 3);
      std::string filter = FirstWord(rest);
      if (!filter.empty() && rest.compare(filter.size(), 6, " (QoS ") == 0) filters.insert(filter);
    } else if (line.find('\t') == std::string::npos) {
      ours = false;
    }
  }
  return filters;
}

class Storm : public ::testing::Test {
 protected:
  // Every topic to storm: one or more concrete topics per subscribed filter, plus the command
  // and auth topics of both sides.
  struct Target {
    bool cloud;
    std::string topic;
  };

  std::vector<Target> Targets() {
    std::vector<Target> out;
    auto localFilters = SubscribedFilters(rig.local().Log(), [](const std::string& client) {
      return client.rfind("robust-", 0) != 0;
    });
    auto cloudFilters = SubscribedFilters(
        rig.cloud().Log(), [](const std::string& client) { return client == kHubId; });
    EXPECT_TRUE(localFilters.contains(kCmdTopic)) << rig.local().Log();
    EXPECT_TRUE(cloudFilters.contains(Site("pt:j1/mt:cmd/rt:dev/#"))) << rig.cloud().Log();
    for (const auto& f : localFilters)
      for (size_t v = 0; v < 2; ++v) out.push_back({false, TopicFor(f, v)});
    for (const auto& f : cloudFilters)
      for (size_t v = 0; v < 2; ++v) out.push_back({true, TopicFor(f, v)});
    out.push_back({false, kCmdTopic});
    for (const char* prefix : {kHubId, kSiteId})
      out.push_back({true, std::string(prefix) + "/" + kCmdTopic});
    out.push_back({true, Site("pt:j1/mt:evt/rt:cloud/rn:auth-api/ad:1")});
    return out;
  }

  // Good traffic both ways, counted on arrival.
  void SendGood() {
    ++sentGood;
    auto up =
        zelk::NewStringMessage("evt.alarm.event", "alarm_fire", "up-" + std::to_string(sentGood));
    auto down = zelk::NewStringMessage("cmd.binary.set", "out_bin_switch",
                                       "down-" + std::to_string(sentGood));
    upPeer->Publish(kUpTopic, *up.SerializeToJson());
    downPeer->Publish(Site(kDownTopic), *down.SerializeToJson());
  }

  // Waits until every good message sent so far has crossed; this also paces the storm so the
  // daemon's bounded queues are never what drops a good message.
  bool AwaitGood() {
    auto take = [&](MqttPeer& peer, const std::string& topic, std::set<std::string>& seen) {
      while (seen.size() < sentGood) {
        auto m = peer.NextOn(topic, 10s);
        if (!m) return false;
        auto parsed = zelk::NewMessageFromBytes(m->payload);
        if (parsed.ok()) {
          if (auto v = parsed.msg->GetStringValue(); v) seen.insert(*v);
        }
      }
      return true;
    };
    return take(*cloudSide, Site(kUpTopic), upSeen) && take(*localSide, kDownTopic, downSeen);
  }

  // Starts a plain and a compressing remote session, so their local subscriptions exist.
  void StartSessions() {
    for (const char* c : {"storm-plain", "storm-gzip"}) {
      rig.Command(
          zelk::NewStrMapMessage("cmd.session.start", "storm",
                                 {{"client-id", c},
                                  {"token", "t"},
                                  {"compression", c == std::string("storm-gzip") ? "gzip" : ""}}));
    }
  }

  // One storm round: every kind on every target, `perPair` payloads each, a good pair after
  // every 12 bad ones (within the daemon's inbound queue of 20).
  size_t StormRound(const std::vector<Target>& targets, std::mt19937& gen, int perPair) {
    size_t sent = 0;
    size_t batch = 0;
    for (const auto& kind : kinds) {
      for (const auto& t : targets) {
        for (int i = 0; i < perPair; ++i) {
          (t.cloud ? *downPeer : *upPeer)
              .Publish(t.topic, kind.make(gen), static_cast<int>(sent % 2));
          ++sent;
          if (++batch == 12) {
            batch = 0;
            SendGood();
            if (!AwaitGood()) {
              ADD_FAILURE() << "good traffic stopped after " << kind.name << " on " << t.topic;
              return sent;
            }
          }
        }
      }
    }
    // Megabytes on every fourth target and on a routed event topic the sessions hear too:
    // enough to cross every size check without a slow test.
    std::vector<Target> bigTargets = {{false, kUpTopic}};
    for (size_t i = 0; i < targets.size(); i += 4) bigTargets.push_back(targets[i]);
    for (const auto& t : bigTargets) {
      for (size_t k = 0; k < 3; ++k) {
        (t.cloud ? *downPeer : *upPeer).Publish(t.topic, BigPayload(k), 1);
        ++sent;
        SendGood();
        if (!AwaitGood()) {
          ADD_FAILURE() << "good traffic stopped after a big payload on " << t.topic;
          return sent;
        }
      }
    }
    return sent;
  }

  static std::string BigPayload(size_t i) {
    switch (i % 3) {
      case 0:
        return Message("evt.big", "string", "\"" + std::string(kMiB, 'x') + "\"");
      case 1:
        return std::string(kMiB, static_cast<char>('A' + i % 26));
      default:  // half a million levels: nothing may recurse per level
        return Nested('[', "", ']', kMiB / 2);
    }
  }

  long SettledRssKb() {
    // Steady once two reads a while apart agree within 1 MiB. Good traffic keeps flowing, as it
    // does on a hub: the clients let go of finished publishes as later ones complete.
    long last = rig.DaemonRssKb();
    for (int i = 0; i < (kMemoryChecks ? 20 : 1); ++i) {
      std::this_thread::sleep_for(250ms);
      SendGood();
      if (!AwaitGood()) ADD_FAILURE() << "good traffic stopped after the storm";
      long now = rig.DaemonRssKb();
      if (std::abs(now - last) < 1024) return now;
      last = now;
    }
    return last;
  }

  BridgeRig rig;
  std::vector<BadKind> kinds = BadKinds();
  std::unique_ptr<MqttPeer> upPeer, downPeer, cloudSide, localSide;
  size_t sentGood = 0;
  std::set<std::string> upSeen, downSeen;
};

TEST_F(Storm, BadPayloadsEverywhereCostOnlyThemselves) {
  ASSERT_TRUE(rig.StartAndWaitReady());
  upPeer = std::make_unique<MqttPeer>(rig.local(), "robust-up");
  localSide = std::make_unique<MqttPeer>(rig.local(), "robust-down");
  localSide->Subscribe(kDownTopic);
  downPeer = std::make_unique<MqttPeer>(rig.cloud());
  cloudSide = std::make_unique<MqttPeer>(rig.cloud());
  cloudSide->Subscribe(Site(kUpTopic));
  StartSessions();

  // Warm up until the sessions' subscriptions are in place and good traffic flows.
  for (int i = 0; i < 50; ++i) {
    SendGood();
    ASSERT_TRUE(AwaitGood()) << rig.LogText();
  }
  ASSERT_TRUE(e2e::WaitForText(rig.LogPath(), "<sesman> Starting session storm-gzip", 10s));
  std::this_thread::sleep_for(300ms);
  auto targets = Targets();
  long steadyKb = SettledRssKb();

  std::mt19937 gen(20261216);
  size_t bad = 0;
  // Further rounds serve only the memory checks.
  constexpr int kRounds = kMemoryChecks ? 3 : 1;
  long afterRoundKb[kRounds] = {};
  for (int round = 0; round < kRounds; ++round) {
    bad += StormRound(targets, gen, 1);
    ASSERT_TRUE(rig.daemon().Running()) << Tail(rig.LogText());
    afterRoundKb[round] = SettledRssKb();
  }

  EXPECT_EQ(upSeen.size(), sentGood);
  EXPECT_EQ(downSeen.size(), sentGood);
  EXPECT_TRUE(rig.daemon().Running());
  EXPECT_EQ(FaultLines(rig.LogText()), "");
  // Memory: back near the steady level once the storm is over (the first round pages in error
  // paths of the code and libraries), and a leak would grow with every further equal round.
  constexpr long kSettleBoundKb = 10 * 1024;
  constexpr long kLeakBoundKb = 3 * 1024;
  std::printf(
      "storm: %zu bad payloads on %zu topics, %zu good each way; RSS %ld KiB steady, "
      "%ld KiB after the first round, %ld KiB after the last (%d rounds)\n",
      bad, targets.size(), sentGood, steadyKb, afterRoundKb[0], afterRoundKb[kRounds - 1], kRounds);
  if (kMemoryChecks) {
    EXPECT_LT(afterRoundKb[kRounds - 1] - steadyKb, kSettleBoundKb);
    EXPECT_LT(afterRoundKb[kRounds - 1] - afterRoundKb[0], kLeakBoundKb);
  }
}

}  // namespace
}  // namespace corvane::robustness
