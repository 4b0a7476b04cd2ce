/*
 * Tests the codec that reads and writes C++ structs as JSON through their JsonFields descriptions.
 * Describe names the record and lists Field entries with options such as kOmitEmpty, kObject,
 * kNullWhenEmpty and kWriteOnly, and Null adds a key that is always written as null. Probe holds
 * one member of each kind and always writes it, Sparse holds the same kinds left out when empty,
 * and Inner is the nested record. Read tests compare the error texts of each ErrorStyle. Write
 * tests go through Text, which also checks that the DOM path gives the same bytes as the streaming
 * writer.
 */
#include "utils/record.hpp"

#include <gtest/gtest.h>

#include "zelk/json_write.hpp"

namespace corvane::record {
namespace {

// A small record used nested, in lists and as map values; its tag is left out when empty, so a
// default Inner writes as {"level":0}.
struct Inner {
  int32_t Level = 0;
  std::string Tag;
};
// Field order here is the key order in written JSON, as the expected texts show.
constexpr auto JsonFields(Tag<Inner>) {
  return Describe("Inner", Field("level", &Inner::Level), Field("tag", &Inner::Tag, kOmitEmpty));
}

// One member of every kind the codec knows, written always.
struct Probe {
  std::string Name;
  bool On = false;
  int32_t Count = 0;
  int64_t Big = 0;
  uint8_t Small = 0;
  uint64_t Total = 0;
  double Ratio = 0;
  // Any accepts a value of any JSON kind, while Props is described with kObject and rejects a
  // string on read.
  Json Any;
  Json Props;
  std::optional<int32_t> Room;
  std::optional<Inner> Extra;
  std::vector<std::string> Tags;
  std::vector<Inner> Items;
  Inner Nested;
  std::map<std::string, Inner> ByName;
  std::map<int32_t, Json> Ids;
  // The zero time writes as 0001-01-01T00:00:00Z.
  TimePoint At = kZeroTime;
  // Marked kWriteOnly: written out, but a 'secret' key in input is ignored.
  std::string Secret;
};
// Null("always") has no member: it writes 'always':null, and input under that key is ignored.
constexpr auto JsonFields(Tag<Probe>) {
  return Describe(
      "Probe", Field("name", &Probe::Name), Field("on", &Probe::On), Field("count", &Probe::Count),
      Field("big", &Probe::Big), Field("small", &Probe::Small), Field("total", &Probe::Total),
      Field("ratio", &Probe::Ratio), Field("any", &Probe::Any),
      Field("props", &Probe::Props, kObject), Field("room", &Probe::Room),
      Field("extra", &Probe::Extra), Field("tags", &Probe::Tags), Field("items", &Probe::Items),
      Field("nested", &Probe::Nested), Field("byName", &Probe::ByName), Field("ids", &Probe::Ids),
      Field("at", &Probe::At), Field("secret", &Probe::Secret, kWriteOnly), Null("always"));
}

// The same kinds, each left out when empty.
struct Sparse {
  std::string Name;
  bool On = false;
  int32_t Count = 0;
  double Ratio = 0;
  Json Any;
  Json Props;
  std::optional<int32_t> Room;
  std::vector<int32_t> List;
  std::map<std::string, Inner> ByName;
  // kNullWhenEmpty writes an empty map as null rather than leaving the key out.
  std::map<std::string, Inner> Services;
  // Nested and At are marked kOmitEmpty, yet the first OmitWhenEmpty case expects both written
  // when zero: records and times are not treated as empty.
  Inner Nested;
  TimePoint At = kZeroTime;
};
constexpr auto JsonFields(Tag<Sparse>) {
  return Describe(
      "Sparse", Field("name", &Sparse::Name, kOmitEmpty), Field("on", &Sparse::On, kOmitEmpty),
      Field("count", &Sparse::Count, kOmitEmpty), Field("ratio", &Sparse::Ratio, kOmitEmpty),
      Field("any", &Sparse::Any, kOmitEmpty), Field("props", &Sparse::Props, kObject | kOmitEmpty),
      Field("room", &Sparse::Room, kOmitEmpty), Field("list", &Sparse::List, kOmitEmpty),
      Field("byName", &Sparse::ByName, kOmitEmpty),
      Field("services", &Sparse::Services, kNullWhenEmpty),
      Field("nested", &Sparse::Nested, kOmitEmpty), Field("at", &Sparse::At, kOmitEmpty));
}

std::string Text(const auto& v) {
  zelk::JsonWriter w;
  Write(w, v);
  auto text = std::move(w).Finish();
  EXPECT_TRUE(text) << text.error().text();
  // The DOM form writes the same bytes.
  EXPECT_EQ(zelk::ToJson(ToDom(v)).value_or(""), text.value_or("")) << "DOM and text differ";
  return text.value_or("");
}

// Each case is read in both styles. kField names the JSON kind, the key and a type name, while
// kRecord names Record.key and quotes numeric literals; the two even differ between 'boolean' and
// 'bool'. Time errors are matched by prefix only.
TEST(RecordRead, RulesInBothErrorStyles) {
  struct Case {
    const char* name;
    const char* json;
    const char* fieldError;   // ErrorStyle::kField; "" when the read succeeds
    const char* recordError;  // ErrorStyle::kRecord
  };
  const Case cases[] = {
      {"not an object", "[1]", "json: cannot unmarshal array into field  of type object",
       "json: cannot unmarshal array into Probe"},
      {"text where a number is", R"({"count":"1"})",
       "json: cannot unmarshal string into field count of type int",
       "json: cannot unmarshal string into Probe.count of type int"},
      {"fraction", R"({"count":1.5})", "json: cannot unmarshal number into field count of type int",
       "json: cannot unmarshal number 1.5 into Probe.count of type int"},
      {"whole float is a float", R"({"big":2.0})",
       "json: cannot unmarshal number into field big of type int64",
       "json: cannot unmarshal number 2.0 into Probe.big of type int64"},
      {"above int32", R"({"count":2147483648})",
       "json: cannot unmarshal number into field count of type int",
       "json: cannot unmarshal number 2147483648 into Probe.count of type int"},
      {"below int32", R"({"count":-2147483649})",
       "json: cannot unmarshal number into field count of type int",
       "json: cannot unmarshal number -2147483649 into Probe.count of type int"},
      {"int32 limits", R"({"count":-2147483648,"big":9223372036854775807})", "", ""},
      {"above int64", R"({"big":9223372036854775808})",
       "json: cannot unmarshal number into field big of type int64",
       "json: cannot unmarshal number 9223372036854775808 into Probe.big of type int64"},
      {"above uint8", R"({"small":256})",
       "json: cannot unmarshal number into field small of type uint8",
       "json: cannot unmarshal number 256 into Probe.small of type uint8"},
      {"negative unsigned", R"({"total":-1})",
       "json: cannot unmarshal number into field total of type int64",
       "json: cannot unmarshal number -1 into Probe.total of type int64"},
      {"uint64 limit", R"({"total":18446744073709551615,"small":255})", "", ""},
      {"bool as text", R"({"on":"true"})",
       "json: cannot unmarshal string into field on of type bool",
       "json: cannot unmarshal string into Probe.on of type bool"},
      {"number as bool", R"({"on":1})", "json: cannot unmarshal number into field on of type bool",
       "json: cannot unmarshal number 1 into Probe.on of type bool"},
      {"bool as float", R"({"ratio":true})",
       "json: cannot unmarshal boolean into field ratio of type float64",
       "json: cannot unmarshal bool into Probe.ratio of type float64"},
      {"list as text", R"({"name":[]})",
       "json: cannot unmarshal array into field name of type string",
       "json: cannot unmarshal array into Probe.name of type string"},
      {"free value of any kind", R"({"any":[1,{"b":null}]})", "", ""},
      {"map-only free value", R"({"props":"x"})",
       "json: cannot unmarshal string into field props of type map",
       "json: cannot unmarshal string into Probe.props"},
      {"optional whole number", R"({"room":"1"})",
       "json: cannot unmarshal string into field room of type int",
       "json: cannot unmarshal string into Probe.room of type int"},
      {"list not a list", R"({"tags":{}})",
       "json: cannot unmarshal object into field tags of type list",
       "json: cannot unmarshal object into Probe.tags"},
      {"list element", R"({"tags":["a",1]})",
       "json: cannot unmarshal number into field tags of type string",
       "json: cannot unmarshal number 1 into list.v of type string"},
      {"record element not an object", R"({"items":[{},5]})",
       "json: cannot unmarshal number into field items of type object",
       "json: cannot unmarshal number into Inner"},
      {"nested error names the innermost key", R"({"nested":{"level":"x"}})",
       "json: cannot unmarshal string into field level of type int",
       "json: cannot unmarshal string into Inner.level of type int"},
      {"nested not an object", R"({"extra":true})",
       "json: cannot unmarshal boolean into field extra of type object",
       "json: cannot unmarshal bool into Inner"},
      {"map not an object", R"({"byName":[]})",
       "json: cannot unmarshal array into field byName of type map",
       "json: cannot unmarshal array into Probe.byName"},
      {"map value", R"({"byName":{"a":{"level":true}}})",
       "json: cannot unmarshal boolean into field level of type int",
       "json: cannot unmarshal bool into Inner.level of type int"},
      {"id key not a number", R"({"ids":{"1":{},"1x":{}}})",
       "json: invalid map key \"1x\" in field ids", "json: invalid map key \"1x\" in field ids"},
      {"id key out of range", R"({"ids":{"2147483648":{}}})",
       "json: invalid map key \"2147483648\" in field ids",
       "json: invalid map key \"2147483648\" in field ids"},
      {"time as a number", R"({"at":5})",
       "json: cannot unmarshal number into field at of type string",
       "json: cannot unmarshal number 5 into Probe.at of type string"},
      {"time text", R"({"at":"yesterday"})", "parsing time \"yesterday\"",
       "parsing time \"yesterday\""},
      {"write-only key is not read", R"({"secret":5})", "", ""},
      {"null key is not read", R"({"always":5})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [style, want] : {std::pair{ErrorStyle::kField, c.fieldError},
                               std::pair{ErrorStyle::kRecord, c.recordError}}) {
      Probe p;
      auto st = Read(Json::parse(c.json), p, style);
      // An empty expected text means the read must succeed in that style.
      if (*want == '\0') {
        EXPECT_TRUE(st) << st.error().text();
      } else {
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().text().starts_with(want)) << st.error().text();
        if (!std::string_view(want).starts_with("parsing time")) {
          EXPECT_EQ(st.error().text(), want);
        }
      }
    }
  }
}

// Records that hold secrets name the place and the type, never the value found there.
TEST(RecordRead, NoValueStyleKeepsTheValueOut) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"count":1.5})", "json: cannot unmarshal number into Probe.count of type int"},
      {R"({"big":123456789123456789123})",
       "json: cannot unmarshal number into Probe.big of type int64"},
      {R"({"tags":["a",987654]})", "json: cannot unmarshal number into list.v of type string"},
      {R"({"ids":{"s3cret":{}}})", "json: invalid map key in field ids"},
      {R"({"at":"s3cret"})", "json: Probe.at is not an RFC 3339 time"},
      {R"({"name":["s3cret"]})", "json: cannot unmarshal array into Probe.name of type string"},
  };
  for (const auto& c : cases) {
    Probe p;
    auto st = Read(Json::parse(c.json), p, ErrorStyle::kRecordNoValue);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().text(), c.want) << c.json;
  }
}

// A null value leaves its member as it was, so Name, Count, Extra and Tags keep their values. Keys
// match case-insensitively only when the exact key is absent, id keys accept a sign ('+7' reads as
// 7), and unknown keys are skipped.
TEST(RecordRead, KeysNullsAndValues) {
  Probe p;
  p.Name = "kept";
  p.Count = 4;
  p.Extra = Inner{1, "x"};
  p.Tags = {"kept"};
  ASSERT_TRUE(
      Read(Json::parse(R"({"NAME":null,"count":null,"extra":null,"tags":null,)"
                       R"("ON":false,"On":true,"oN":true,"Ratio":2,"ids":{"+7":null,"-3":{"a":1}},)"
                       R"("byName":{"b":{"LEVEL":2},"a":null},"at":"2024-03-05T14:07:09.5Z",)"
                       R"("unknown":{"deep":[1]},"any":{"z":1,"a":[1.5]}})"),
           p, ErrorStyle::kField));
  EXPECT_EQ(p.Name, "kept");
  EXPECT_EQ(p.Count, 4);
  ASSERT_TRUE(p.Extra);
  EXPECT_EQ(p.Extra->Tag, "x");
  EXPECT_EQ(p.Tags, std::vector<std::string>{"kept"});
  EXPECT_FALSE(p.On);  // the exact key "on" is missing: the first case variant in key order
  EXPECT_EQ(p.Ratio, 2);
  EXPECT_EQ(p.Ids.size(), 2u);
  EXPECT_EQ(p.Ids.at(7), nullptr);
  EXPECT_EQ(p.Ids.at(-3)["a"], 1);
  EXPECT_EQ(p.ByName.at("b").Level, 2);
  // A null value in a record map still creates the entry, holding a default Inner.
  EXPECT_EQ(p.ByName.at("a").Level, 0);
  // Fractional seconds survive the round trip, written back as .5 with no trailing zeros.
  EXPECT_EQ(FormatRfc3339Nano(p.At, TimeZone::Utc), "2024-03-05T14:07:09.5Z");
  EXPECT_EQ(p.Any.dump(), R"({"a":[1.5],"z":1})");

  // Exact beats a case variant whatever the order.
  Inner in;
  ASSERT_TRUE(Read(Json::parse(R"({"LEVEL":1,"level":2,"Level":3})"), in, ErrorStyle::kRecord));
  EXPECT_EQ(in.Level, 2);

  // Decode reads into a fresh value; a null list element becomes a default Inner, leaving the read
  // one at index 1.
  auto d = Decode<std::vector<Inner>>(Json::parse(R"([null,{"level":5}])"), ErrorStyle::kField);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[1].Level, 5);
}

TEST(RecordWrite, FormsOfEveryKind) {
  Probe p;
  EXPECT_EQ(Text(p),
            R"({"name":"","on":false,"count":0,"big":0,"small":0,"total":0,"ratio":0,"any":null,)"
            R"("props":null,"room":null,"extra":null,"tags":[],"items":[],"nested":{"level":0},)"
            R"("byName":{},"ids":{},"at":"0001-01-01T00:00:00Z","secret":"","always":null})");

  p.Name = "<n>";
  p.On = true;
  p.Count = -2147483648;
  p.Big = -1;
  p.Small = 255;
  p.Total = 18446744073709551615u;
  p.Ratio = 1e-7;
  p.Any = Json::parse(R"({"b":[1,2.5,"x"],"a":{"z":null,"y":1e300}})");
  p.Props = Json::object();
  p.Room = 0;
  p.Extra = Inner{3, "t"};
  p.Tags = {"a", ""};
  p.Items = {Inner{}, Inner{1, ""}};
  p.Nested.Tag = "n";
  p.ByName = {{"b", Inner{}}, {"a", Inner{2, ""}}};
  p.Ids = {{12, Json::object()}, {3, nullptr}, {-1, 5}};
  // The written time depends on the local zone, so only the text around it is compared and the
  // instant is checked by reading it back.
  p.At = *ParseRfc3339("2024-03-05T14:07:09Z");
  p.Secret = "s";
  std::string text = Text(p);
  EXPECT_TRUE(text.starts_with(
      R"({"name":"\u003cn\u003e","on":true,"count":-2147483648,"big":-1,"small":255,)"
      R"("total":18446744073709551615,"ratio":1e-7,"any":{"a":{"y":1e+300,"z":null},"b":[1,2.5,"x"]},)"
      R"("props":{},"room":0,"extra":{"level":3,"tag":"t"},"tags":["a",""],)"
      R"("items":[{"level":0},{"level":1}],"nested":{"level":0,"tag":"n"},)"
      R"("byName":{"a":{"level":2},"b":{"level":0}},"ids":{"-1":5,"12":{},"3":null},"at":")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(","secret":"s","always":null})")) << text;

  // The time in local time reads back to the same instant.
  auto back = Decode<Probe>(Json::parse(text), ErrorStyle::kField);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->At, p.At);
}

TEST(RecordWrite, OmitWhenEmpty) {
  struct Case {
    const char* name;
    void (*fill)(Sparse&);
    const char* want;
  };
  const Case cases[] = {
      {"all empty: records, times and null-when-empty maps stay", [](Sparse&) {},
       R"({"services":null,"nested":{"level":0},"at":"0001-01-01T00:00:00Z"})"},
      {"an empty map-only value is left out", [](Sparse& s) { s.Props = Json::object(); },
       R"({"services":null,"nested":{"level":0},"at":"0001-01-01T00:00:00Z"})"},
      {"an empty free value of another kind is kept",
       [](Sparse& s) {
         s.Any = Json::array();
         s.Props = Json::parse(R"({"k":1})");
       },
       R"({"any":[],"props":{"k":1},"services":null,"nested":{"level":0},)"
       R"("at":"0001-01-01T00:00:00Z"})"},
      {"zero inside an optional is not empty",
       [](Sparse& s) {
         s.Room = 0;
         s.List = {0};
         // An entry holding a default Inner makes the map non-empty, so services becomes an object
         // instead of null.
         s.Services["x"] = {};
       },
       R"({"room":0,"list":[0],"services":{"x":{"level":0}},"nested":{"level":0},)"
       R"("at":"0001-01-01T00:00:00Z"})"},
      {"set values are written",
       [](Sparse& s) {
         s.Name = " ";
         s.On = true;
         s.Count = -1;
         s.Ratio = 0.5;
         s.ByName["k"] = {};
       },
       R"({"name":" ","on":true,"count":-1,"ratio":0.5,"byName":{"k":{"level":0}},)"
       R"("services":null,"nested":{"level":0},"at":"0001-01-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sparse s;
    c.fill(s);
    EXPECT_EQ(Text(s), c.want);
  }
}

// NaN has no JSON form, so both the streaming writer and the DOM conversion must fail.
TEST(RecordWrite, NotANumberIsAnEncodingError) {
  Probe p;
  p.Ratio = std::numeric_limits<double>::quiet_NaN();
  zelk::JsonWriter w;
  Write(w, p);
  auto text = std::move(w).Finish();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "json: unsupported value: NaN");
  EXPECT_FALSE(zelk::ToJson(ToDom(p)));
}

}  // namespace
}  // namespace corvane::record
