/*
 * Tests ZelkMessage: parsing with NewMessageFromBytes, serializing with SerializeToJson, the
 * New*Message constructors and the typed value accessors. Parsing returns an optional message and
 * an optional error side by side. A broken envelope or a wrongly shaped value gives no message,
 * while a bad scalar or map member keeps the message and sets the error. Serialization writes keys
 * in a fixed order with sorted maps. Helper checkers validate the UUID and timestamp formats that
 * new messages carry.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <set>
#include <string>

#include "utils/timefmt.hpp"
#include "zelk/message.hpp"
#include "zelk/uuid.hpp"

namespace corvane::zelk {
namespace {

// This payload is shared by the round-trip and truncation tests, and its props are listed
// unsorted.
const char* kDeviceEvent =
    R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,)"
    R"("tags":null,"props":{"unit":"W","delta":"1.5"},"ver":"1","corid":"",)"
    R"("src":"zw-ad","ctime":"2024-03-05T14:07:09.12+01:00",)"
    R"("uid":"5f0c6a2e-6a5b-4c1e-9a43-6c0e6f0b1d2a"})";

// Reports any parse failure but returns a default message, so a test can keep going after the
// failure is recorded.
ZelkMessage ParseOk(std::string_view payload) {
  auto r = NewMessageFromBytes(payload);
  EXPECT_FALSE(r.error) << payload << ": " << r.error->text();
  EXPECT_TRUE(r.msg) << payload;
  return r.msg ? *r.msg : ZelkMessage{};
}

// Canonical lower-case v4 UUID text.
bool IsUuidV4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // Positions 8, 13, 18 and 23 must be dashes, and every other position must be a digit or a
    // lowercase a to f.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isdigit(static_cast<unsigned char>(s[i])) && (s[i] < 'a' || s[i] > 'f')) {
      return false;
    }
  }
  // The version digit at index 14 must be 4, and the digit at index 19 must be one of 8, 9, a or
  // b.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// "2024-03-05T14:07:09[.f{1,3} without trailing zero](Z|+hh:mm|-hh:mm)".
bool IsCreationTime(const std::string& s) {
  // Matches text against a pattern in which 'd' stands for any digit and every other character
  // must match exactly, with equal lengths.
  auto shape = [](std::string_view text, std::string_view pat) {
    if (text.size() != pat.size()) return false;
    for (size_t i = 0; i < pat.size(); i++) {
      if (pat[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : pat[i] != text[i]) {
        return false;
      }
    }
    return true;
  };
  if (s.size() < 20 || !shape(std::string_view(s).substr(0, 19), "dddd-dd-ddTdd:dd:dd"))
    return false;
  std::string_view rest = std::string_view(s).substr(19);
  // n counts the dot plus the digits after it, so for ".12" n is 3. Allowing n from 2 to 4 means
  // one to three fraction digits, and a final 0 is rejected.
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    while (n < rest.size() && std::isdigit(static_cast<unsigned char>(rest[n]))) n++;
    if (n < 2 || n > 4 || rest[n - 1] == '0') return false;
    rest.remove_prefix(n);
  }
  // After the optional fraction, only "Z" or a signed hh:mm offset may remain.
  return rest == "Z" ||
         (!rest.empty() && (rest[0] == '+' || rest[0] == '-') && shape(rest.substr(1), "dd:dd"));
}

// Unwraps SerializeToJson, recording a failure and returning an empty string on error.
std::string Serialize(const ZelkMessage& m) {
  auto s = m.SerializeToJson();
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : std::string();
}

TEST(MessageParse, DeviceEventRoundTripsByteForByte) {
  // Float values keep their exact text form, so 1234.5 compares equal as a double.
  ZelkMessage m = ParseOk(kDeviceEvent);
  EXPECT_EQ(m.Type, "evt.meter.report");
  EXPECT_EQ(m.Service, "meter_elec");
  EXPECT_EQ(std::get<double>(m.Value), 1234.5);
  // "tags":null leaves Tags unset instead of empty.
  EXPECT_FALSE(m.Tags);
  ASSERT_TRUE(m.Properties);
  EXPECT_EQ(m.Properties->at("delta"), "1.5");
  EXPECT_EQ(m.Source, "zw-ad");
  // Keys come back in record order with sorted props, so this canonical input is unchanged.
  EXPECT_EQ(Serialize(m),
            R"({"type":"evt.meter.report","serv":"meter_elec","val_t":"float","val":1234.5,)"
            R"("tags":null,"props":{"delta":"1.5","unit":"W"},"ver":"1","corid":"",)"
            R"("src":"zw-ad","ctime":"2024-03-05T14:07:09.12+01:00",)"
            R"("uid":"5f0c6a2e-6a5b-4c1e-9a43-6c0e6f0b1d2a"})");
}

TEST(MessageParse, NullValueAndOmittedKeys) {
  // Omitted keys serialize with defaults: tags and props as null, and ver, corid, ctime and uid as
  // empty strings. src, resp_to, topic and storage are left out.
  ZelkMessage m = ParseOk(R"({"type":"evt.a.b","serv":"x","val_t":"null","val":null})");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.Value));
  EXPECT_EQ(Serialize(m), R"({"type":"evt.a.b","serv":"x","val_t":"null","val":null,"tags":null,)"
                          R"("props":null,"ver":"","corid":"","ctime":"","uid":""})");
}

TEST(MessageParse, PendingErrorFollowsValT) {
  // No "type"/"serv" is no error; a missing or non-string "val_t" is.
  ParseOk(R"({"val_t":"string","val":"x"})");
  // A missing val_t, or one that is not a string, still returns the message with Type set, an
  // empty ValueType and an error.
  for (const char* p : {R"({"type":"a","serv":"b","val":1})", R"({"type":"a","val_t":5})"}) {
    auto r = NewMessageFromBytes(p);
    ASSERT_TRUE(r.msg) << p;
    ASSERT_TRUE(r.error) << p;
    EXPECT_EQ(r.msg->Type, "a");
    EXPECT_TRUE(r.msg->ValueType.empty());
  }
  // With only "val", Type stays empty and the error is the parser's missing-key text.
  auto r = NewMessageFromBytes(R"({"val":1})");
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(r.error->text(), "Key path not found");
  EXPECT_TRUE(r.msg->Type.empty());
}

TEST(MessageParse, ScalarValues) {
  struct Case {
    const char* payload;
    ZelkValue want;
    bool err;
  } cases[] = {
      {R"({"val_t":"int","val":42})", int64_t{42}, false},
      {R"({"val_t":"int","val":-9223372036854775808})", INT64_MIN, false},
      {R"({"val_t":"int","val":9223372036854775808})", int64_t{0}, true},
      {R"({"val_t":"int","val":3.5})", int64_t{0}, true},
      {R"({"val_t":"int","val":1e3})", int64_t{0}, true},
      {R"({"val_t":"int","val":"5"})", int64_t{0}, true},
      {R"({"val_t":"int"})", int64_t{0}, true},
      {R"({"val_t":"float","val":3})", 3.0, false},
      {R"({"val_t":"float","val":-1.25e-3})", -1.25e-3, false},
      {R"({"val_t":"float","val":1e400})", 0.0, true},
      {R"({"val_t":"float","val":1e-400})", 0.0, false},
      {R"({"val_t":"float","val":true})", 0.0, true},
      {R"({"val_t":"bool","val":true})", true, false},
      {R"({"val_t":"bool","val":"true"})", false, true},
      {R"({"val_t":"string","val":"a\"b\u00e9\ud83d\ude00"})",
       std::string("a\"b\xC3\xA9\xF0\x9F\x98\x80"), false},
      {R"({"val_t":"string","val":"lone \udc00"})", std::string("lone \xEF\xBF\xBD"), false},
      {R"({"val_t":"bin","val":"AAEC"})", std::string("AAEC"), false},
      {R"({"val_t":"string","val":7})", std::string(), true},
      {R"({"val_t":"String","val":"x"})", std::monostate{}, false},
  };
  // INT64_MIN parses, but one past INT64_MAX fails. Ints reject fractions, exponents and strings.
  // Floats accept integers and underflow to 0 without error, but overflow is an error. Strings
  // decode escapes and surrogate pairs, and a lone surrogate becomes U+FFFD. bin keeps its text.
  // An unknown val_t such as "String" leaves the value null with no error.
  for (const auto& c : cases) {
    auto r = NewMessageFromBytes(c.payload);
    ASSERT_TRUE(r.msg) << c.payload;
    EXPECT_EQ(r.msg->Value, c.want) << c.payload;
    EXPECT_EQ(r.error.has_value(), c.err) << c.payload;
  }
}

TEST(MessageParse, MapMembersConvertFromTheirText) {
  // The reported error is that of the last member.
  auto r = NewMessageFromBytes(R"({"val_t":"int_map","val":{"a":1,"b":"xyz"}})");
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(r.msg->Value, ZelkValue(IntMap{{"a", 1}, {"b", 0}}));
  EXPECT_TRUE(r.error);
  // With the bad member first, the later good member's result replaces the error, so none is
  // reported. The bad member is still stored as 0.
  r = NewMessageFromBytes(R"({"val_t":"int_map","val":{"b":"xyz","a":1}})");
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(r.msg->Value, ZelkValue(IntMap{{"a", 1}, {"b", 0}}));
  EXPECT_FALSE(r.error);

  // String members are converted from their text, so "-7" becomes -7 and "21.5" becomes 21.5,
  // while plain JSON numbers and booleans are taken directly.
  EXPECT_EQ(ParseOk(R"({"val_t":"int_map","val":{"q":"-7"}})").Value, ZelkValue(IntMap{{"q", -7}}));
  EXPECT_EQ(ParseOk(R"({"val_t":"float_map","val":{"t":"21.5","u":2}})").Value,
            ZelkValue(FloatMap{{"t", 21.5}, {"u", 2.0}}));
  EXPECT_EQ(ParseOk(R"({"val_t":"bool_map","val":{"on":"true","off":false}})").Value,
            ZelkValue(BoolMap{{"on", true}, {"off", false}}));
  // Non-string members keep their raw JSON text.
  EXPECT_EQ(
      ParseOk(R"({"val_t":"str_map","val":{"a":"x\ty","n":12,"o":{"k": [1]},"z":null}})").Value,
      ZelkValue(StrMap{{"a", "x\ty"}, {"n", "12"}, {"o", R"({"k": [1]})"}, {"z", "null"}}));
  EXPECT_EQ(ParseOk(R"({"val_t":"str_map","val":{}})").Value, ZelkValue(StrMap{}));

  // Only true and false count as booleans: "yes" is stored as false and sets the error.
  r = NewMessageFromBytes(R"({"val_t":"bool_map","val":{"x":"yes"}})");
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(r.msg->Value, ZelkValue(BoolMap{{"x", false}}));
  EXPECT_TRUE(r.error);
}

TEST(MessageParse, ArrayElementsConvertWithoutErrors) {
  // Array elements convert like map members, but failures are silent. "yes", 3.5, "x" and null
  // become false or 0, and non-string elements of str_array keep their JSON text.
  EXPECT_EQ(ParseOk(R"({"val_t":"bool_array","val":[true,"yes",false]})").Value,
            ZelkValue(BoolArray{true, false, false}));
  EXPECT_EQ(ParseOk(R"({"val_t":"bool_array","val":[true,"true",false]})").Value,
            ZelkValue(BoolArray{true, true, false}));
  EXPECT_EQ(ParseOk(R"({"val_t":"int_array","val":[1,"2",3.5,"x"]})").Value,
            ZelkValue(IntArray{1, 2, 0, 0}));
  EXPECT_EQ(ParseOk(R"({"val_t":"float_array","val":[1,"2.5",null]})").Value,
            ZelkValue(FloatArray{1, 2.5, 0}));
  EXPECT_EQ(ParseOk(R"({"val_t":"str_array","val":["a",1,true]})").Value,
            ZelkValue(StrArray{"a", "1", "true"}));
  // An empty array is an empty list, not an absent one.
  EXPECT_EQ(ParseOk(R"({"val_t":"str_array","val":[]})").Value, ZelkValue(StrArray{}));
}

TEST(MessageParse, WrongShapeOrBrokenEnvelopeGivesNoMessage) {
  struct Case {
    const char* payload;
    const char* err;  // empty: any error
  } cases[] = {
      {R"({"val_t":"int_array"})", "Key path not found"},
      {R"({"val_t":"int_map"})", "Key path not found"},
      {R"({"val_t":"str_map","val":[1]})", ""},
      {R"({"val_t":"str_array","val":{"a":1}})", ""},
      {R"({"val_t":"bool_array","val":"true"})", ""},
      {R"({"val_t":"string","val":"x","props":{"a":1}})", ""},
      {R"({"val_t":"string","val":"x","props":["a"]})", ""},
      {R"({"val_t":"string","val":"x","storage":"s"})", ""},
      {R"({"val_t":"string","val":"x","storage":{"strategy":3}})", ""},
      {R"({"val_t":"string","val":"x","tags":["a",2]})", ""},
      {R"({"val_t":"string","val":"x","tags":{}})", ""},
  };
  // A missing array or map, a map given an array or the reverse, a number in props, a storage that
  // is a string or has a numeric strategy, and tags that hold a number or are not an array each
  // reject the whole message.
  for (const auto& c : cases) {
    auto r = NewMessageFromBytes(c.payload);
    EXPECT_FALSE(r.msg) << c.payload;
    ASSERT_TRUE(r.error) << c.payload;
    if (*c.err) {
      EXPECT_EQ(r.error->text(), c.err) << c.payload;
    }
  }
}

TEST(MessageParse, EnvelopeFields) {
  ZelkMessage m = ParseOk(
      R"( { "type" : "cmd.a.b" , "serv":"s","val_t":"string","val":"v","uid":"u","corid":"c",)"
      R"("ctime":"t","resp_to":"pt:j1/mt:rsp","src":"me","topic":"tp","ver":"1",)"
      R"("props":{"a":"1","b":null},"tags":["x",null],"storage":{"Strategy":"aggregate",)"
      R"("sub_value":null,"other":5},"unknown":{"deep":[1,2,{"x":null}]},"uid":"second"} )");
  EXPECT_EQ(m.UID, "u");  // the first of duplicate keys counts
  EXPECT_EQ(m.CorrelationID, "c");
  EXPECT_EQ(m.CreationTime, "t");
  EXPECT_EQ(m.ResponseToTopic, "pt:j1/mt:rsp");
  EXPECT_EQ(m.Source, "me");
  EXPECT_EQ(m.Topic, "tp");
  EXPECT_EQ(m.Version, "1");
  // Null members of props and tags are kept as empty strings instead of being rejected. Unknown
  // keys are skipped however deeply they nest, and so is the unknown "other" inside storage.
  EXPECT_EQ(m.Properties, (Props{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(m.Tags, (Tags{"x", ""}));
  ASSERT_TRUE(m.Storage);
  EXPECT_EQ(m.Storage->Strategy, "aggregate");
  EXPECT_EQ(m.Storage->SubValue, "");
  // Envelope keys of the wrong type read as empty and are no error.
  m = ParseOk(R"({"val_t":"null","uid":5,"corid":null,"src":{"a":1},"props":null,"tags":null})");
  EXPECT_EQ(m.UID, "");
  EXPECT_EQ(m.Source, "");
  EXPECT_FALSE(m.Properties);
  EXPECT_FALSE(m.Tags);
}

TEST(MessageParse, ObjectValueKeptRawAndSplicedInPlace) {
  // The value keeps its spacing and 2.50, is stored verbatim in ValueObj and is written back
  // unchanged, while Value stays null.
  const std::string obj = R"({ "b" : [1, 2.50, "<x>"], "a": {"n": null} })";
  const std::string payload = R"({"type":"evt.x.y","serv":"s","val_t":"object","val":)" + obj +
                              R"(,"props":{},"tags":[],"ver":"1","corid":"","ctime":"","uid":""})";
  ZelkMessage m = ParseOk(payload);
  EXPECT_EQ(m.ValueObj, obj);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.Value));
  // Only the envelope is rebuilt, and in the output tags move ahead of props.
  EXPECT_EQ(Serialize(m), R"({"type":"evt.x.y","serv":"s","val_t":"object","val":)" + obj +
                              R"(,"tags":[],"props":{},"ver":"1","corid":"","ctime":"","uid":""})");

  // A string value stays a JSON string on the way back.
  m = ParseOk(R"({"val_t":"object","val":"a\"b"})");
  EXPECT_EQ(m.ValueObj, R"("a\"b")");
  EXPECT_EQ(Serialize(m), R"({"type":"","serv":"","val_t":"object","val":"a\"b","tags":null,)"
                          R"("props":null,"ver":"","corid":"","ctime":"","uid":""})");

  // "val_t":"object" without "val" still returns the message, with the parser's missing-key error.
  auto r = NewMessageFromBytes(R"({"val_t":"object"})");
  ASSERT_TRUE(r.msg);
  EXPECT_EQ(r.error->text(), "Key path not found");
}

TEST(MessageParse, HostileInputGivesErrorsNotCrashes) {
  // Unclosed brackets fail anyway, but 600 nested objects fail even though they are complete,
  // while 500 nested arrays further down pass.
  std::string deep(100000, '[');
  std::string deepObj;
  for (int i = 0; i < 600; i++) deepObj += R"({"a":)";
  // Each entry breaks strict JSON: empty or non-object input, trailing text or a trailing comma, a
  // missing comma, single quotes, bad UTF-8 or raw control characters in strings, non-JSON
  // escapes, leading zeros, incomplete numbers and misspelled literals.
  const std::string cases[] = {
      "",
      "   ",
      "null",
      R"(["type"])",
      R"({"val_t":"string","val":"x"} trailing)",
      R"({"val_t":"string","val":"x",})",
      R"({"val_t":"string","val":"x" "y":1})",
      R"({"val_t":"string",'val':"x"})",
      "{\"val_t\":\"string\",\"val\":\"\xC3\x28\"}",          // invalid UTF-8
      "{\"val_t\":\"string\",\"val\":\"\xED\xA0\x80\"}",      // encoded surrogate
      "{\"val_t\":\"string\",\"val\":\"\xF4\x90\x80\x80\"}",  // above U+10FFFF
      "{\"val_t\":\"string\",\"val\":\"\xC0\xAF\"}",          // overlong
      "{\"val_t\":\"string\",\"val\":\"tab\there\"}",         // raw control character
      R"({"val_t":"string","val":"\x41"})",
      R"({"val_t":"string","val":"\u12G4"})",
      R"({"val_t":"int","val":01})",
      R"({"val_t":"int","val":-})",
      R"({"val_t":"float","val":1.})",
      R"({"val_t":"float","val":.5})",
      R"({"val_t":"float","val":NaN})",
      R"({"val_t":"bool","val":tru})",
      R"({"val_t":"object","val":)" + deep,
      R"({"val_t":"object","val":)" + deepObj + "1" + std::string(600, '}') + "}",
  };
  for (const auto& p : cases) {
    auto r = NewMessageFromBytes(p);
    // No partial message is returned for any of these.
    EXPECT_FALSE(r.msg) << p.substr(0, 80);
    EXPECT_TRUE(r.error) << p.substr(0, 80);
  }
  // Nesting up to the bound is fine.
  std::string ok =
      R"({"val_t":"object","val":)" + std::string(500, '[') + std::string(500, ']') + "}";
  ParseOk(ok);
}

TEST(MessageParse, EveryTruncationFails) {
  std::string full = kDeviceEvent;
  // Every proper prefix of the event, including the empty one, must fail with no message, so a
  // partial object is never accepted.
  for (size_t n = 0; n < full.size(); n++) {
    auto r = NewMessageFromBytes(std::string_view(full).substr(0, n));
    EXPECT_TRUE(r.error) << n;
    EXPECT_FALSE(r.msg) << n;
  }
}

TEST(MessageSerialize, EveryValueKindAndEscapes) {
  struct Case {
    const char* valueType;
    ZelkValue value;
    const char* json;
  } cases[] = {
      {"string", std::string("<a&b>\n\"\\"), R"("\u003ca\u0026b\u003e\n\"\\")"},
      {"int", int64_t{-12}, "-12"},
      {"float", 3.0, "3"},
      {"float", 1e21, "1e+21"},
      {"float", 1.5e-7, "1.5e-7"},
      {"float", 0.000001, "0.000001"},
      {"bool", false, "false"},
      {"int_map", IntMap{{"b", 2}, {"B", 1}, {"a", 3}}, R"({"B":1,"a":3,"b":2})"},
      {"str_map", StrMap{{"z", "1"}, {"y", "<"}}, R"({"y":"\u003c","z":"1"})"},
      {"bool_map", BoolMap{{"on", true}}, R"({"on":true})"},
      {"float_map", FloatMap{{"t", 0.1}}, R"({"t":0.1})"},
      {"int_array", IntArray{1, -2}, "[1,-2]"},
      {"str_array", StrArray{}, "[]"},
      {"bool_array", BoolArray{true, false}, "[true,false]"},
      {"float_array", FloatArray{2.5, 100}, "[2.5,100]"},
      {"object", ObjectValue(nlohmann::ordered_json{{"z", 1}, {"a", {1, "x"}}}),
       R"({"z":1,"a":[1,"x"]})"},
      {"object", ObjectValue(nlohmann::json{{"z", 1}, {"a", nullptr}}), R"({"a":null,"z":1})"},
      {"object", ObjectValue::FromJsonText(R"({"k":true})"), R"({"k":true})"},
      {"null", std::monostate{}, "null"},
  };
  // Each kind is serialized inside a minimal message so that only the val text varies. Maps sort
  // keys bytewise, ordered_json keeps its order, and nlohmann::json comes out sorted.
  for (const auto& c : cases) {
    ZelkMessage m;
    m.Type = "t";
    m.ValueType = c.valueType;
    m.Value = c.value;
    EXPECT_EQ(Serialize(m),
              std::string(R"({"type":"t","serv":"","val_t":")") + c.valueType + R"(","val":)" +
                  c.json + R"(,"tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":""})")
        << c.valueType;
  }
}

TEST(MessageSerialize, OptionalKeysAndStorage) {
  ZelkMessage m;
  m.Type = "cmd.a.b";
  m.Service = "s";
  m.ValueType = "string";
  m.Value = std::string("v");
  m.Tags = Tags{"t1"};
  m.Properties = Props{};
  m.Storage = Storage{"agg", ""};
  m.Version = "1";
  m.CorrelationID = "c";
  m.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  m.Source = "src";
  m.CreationTime = "ct";
  m.UID = "u";
  m.Topic = "tp";
  // With every field set, the order after the value is tags, props, storage, ver, corid, resp_to,
  // src, ctime, uid and topic. Storage writes only its non-empty members, so sub_value is left
  // out.
  EXPECT_EQ(Serialize(m),
            R"({"type":"cmd.a.b","serv":"s","val_t":"string","val":"v","tags":["t1"],"props":{},)"
            R"("storage":{"strategy":"agg"},"ver":"1","corid":"c",)"
            R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"src","ctime":"ct","uid":"u",)"
            R"("topic":"tp"})");
  // An empty Storage still writes the key, as an empty object.
  m.Storage = Storage{};
  EXPECT_NE(Serialize(m).find(R"("storage":{},)"), std::string::npos);
}

TEST(MessageSerialize, NonFiniteFloatIsAnError) {
  // A non-finite float anywhere in the value, even inside a map or array, fails the whole
  // serialization.
  for (ZelkValue v : {ZelkValue(std::nan("")), ZelkValue(FloatMap{{"x", INFINITY}}),
                      ZelkValue(FloatArray{-INFINITY})}) {
    ZelkMessage m;
    m.Value = v;
    auto s = m.SerializeToJson();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Contains("unsupported value")) << s.error().text();
  }
}

TEST(MessageNew, EnvelopeOfNewMessages) {
  // New messages get version "1", a fresh v4 UID and a formatted creation time. Without a request,
  // CorrelationID stays empty.
  ZelkMessage req = NewStringMessage("cmd.a.b", "svc", "hello", Props{{"k", "v"}});
  EXPECT_EQ(req.ValueType, "string");
  EXPECT_EQ(req.Version, "1");
  EXPECT_EQ(req.CorrelationID, "");
  EXPECT_EQ(req.Properties, (Props{{"k", "v"}}));
  EXPECT_FALSE(req.Tags);
  EXPECT_TRUE(IsUuidV4(req.UID)) << req.UID;
  EXPECT_TRUE(IsCreationTime(req.CreationTime)) << req.CreationTime;

  // Passing the request links the reply by copying the request's UID into CorrelationID.
  ZelkMessage rsp =
      NewStrMapMessage("evt.a.b", "svc", StrMap{{"a", "b"}}, std::nullopt, Tags{"x"}, &req);
  EXPECT_EQ(rsp.ValueType, "str_map");
  EXPECT_EQ(rsp.CorrelationID, req.UID);
  EXPECT_NE(rsp.UID, req.UID);

  ZelkMessage obj = NewObjectMessage("evt.a.c", "svc", nlohmann::ordered_json{{"n", 1}});
  EXPECT_EQ(obj.ValueType, "object");
  EXPECT_NE(Serialize(obj).find(R"("val":{"n":1})"), std::string::npos);

  // NewMessage takes the val_t and value explicitly, and the typed accessor reads the value back.
  ZelkMessage i = NewMessage("evt.a.d", "svc", "int", int64_t{5});
  EXPECT_EQ(i.GetIntValue().value(), 5);

  // A thousand generated UUIDs with no repeat checks that each call yields a fresh id.
  std::set<std::string> ids;
  for (int k = 0; k < 1000; k++) ids.insert(NewUuidV4());
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(MessageNew, CreationTimeTruncatesMilliseconds) {
  using namespace std::chrono;
  // 129.9 ms truncates to .129 instead of rounding to .130, 120 ms prints .12 with no trailing
  // zero, and a whole second prints no fraction.
  TimePoint t =
      sys_days(year(2024) / 3 / 5) + hours(14) + minutes(7) + seconds(9) + microseconds(129900);
  EXPECT_EQ(FormatRfc3339Milli(t, TimeZone::Utc), "2024-03-05T14:07:09.129Z");
  EXPECT_EQ(FormatRfc3339Milli(t - microseconds(9900), TimeZone::Utc), "2024-03-05T14:07:09.12Z");
  EXPECT_EQ(FormatRfc3339Milli(t - microseconds(129900), TimeZone::Utc), "2024-03-05T14:07:09Z");
}

TEST(MessageAccessors, TypedValuesAndWrongTypeErrors) {
  ZelkMessage m;
  m.Value = std::string("hello");
  EXPECT_EQ(m.GetStringValue().value(), "hello");
  // The error names the kind found, never the value (it is logged, and may be a secret).
  EXPECT_EQ(m.GetIntValue().error().text(),
            "wrong value type. expected int64, got a value of type string");

  struct Case {
    ZelkValue v;
    const char* got;
  } cases[] = {
      {std::monostate{}, "null"},
      {2.5, "float"},
      {true, "bool"},
      {StrMap{{"b", "2"}, {"a", "1"}}, "str_map"},
      {IntMap{{"a", 1}}, "int_map"},
      {BoolMap{{"a", true}}, "bool_map"},
      {FloatMap{{"a", 1.5}}, "float_map"},
      {IntArray{1, 2}, "int_array"},
      {StrArray{"a"}, "str_array"},
      {BoolArray{true}, "bool_array"},
      {FloatArray{1.5}, "float_array"},
      {ObjectValue(nlohmann::ordered_json{{"Name", "x"}, {"Id", 3}}), "object"},
  };
  for (const auto& c : cases) {
    m.Value = c.v;
    // Each kind is named by its val_t spelling, such as str_map or object.
    EXPECT_EQ(m.GetStringValue().error().text(),
              std::string("wrong value type. expected string, got a value of type ") + c.got);
  }
  // Accessors never convert between kinds, even when a float holds a whole number.
  m.Value = 3.0;  // a float is not converted
  EXPECT_EQ(m.GetIntValue().error().text(),
            "wrong value type. expected int64, got a value of type float");
  m.Value = int64_t{7};
  // The expected side names the map type, while the found side uses the val_t spelling.
  EXPECT_EQ(m.GetStrMapValue().error().text(),
            "wrong value type. expected map[string]string, got a value of type int");
  m.Value = StrMap{{"a", "b"}};
  EXPECT_EQ(m.GetStrMapValue().value(), (StrMap{{"a", "b"}}));
}

struct Target {
  std::string name;
  int id = 0;
};
// nlohmann finds this from_json by argument-dependent lookup. at() throws on a missing key, and
// get_to throws on a wrong type.
void from_json(const nlohmann::json& j, Target& t) {
  j.at("name").get_to(t.name);
  j.at("id").get_to(t.id);
}

TEST(MessageAccessors, GetObjectValueDecodesTheRawText) {
  Target t;
  // The raw object text kept by parsing is decoded into Target.
  ZelkMessage m = ParseOk(R"({"val_t":"object","val":{"name":"lamp","id":4}})");
  ASSERT_TRUE(m.GetObjectValue(t));
  EXPECT_EQ(t.name, "lamp");
  EXPECT_EQ(t.id, 4);

  m = ParseOk(R"({"val_t":"object","val":{"name":7}})");
  // A wrongly typed member makes GetObjectValue report failure instead of throwing.
  EXPECT_FALSE(m.GetObjectValue(t));

  // For a message built with NewObjectMessage, GetObjectValue fails with an end-of-input error,
  // even though serialization writes the object.
  ZelkMessage built = NewObjectMessage("a", "b", nlohmann::ordered_json{{"name", "x"}});
  auto st = built.GetObjectValue(t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unexpected end of JSON input");
}

}  // namespace
}  // namespace corvane::zelk
