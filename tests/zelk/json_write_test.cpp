#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelk/json_write.hpp"

namespace corvane::zelk {
namespace {

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x08\x0c\x01\x1f", 4), R"("\u0008\u000c\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFFx", R"("bad\ufffdx")"},
      {"\xC3", R"("\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonWrite, FloatForms) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {3.0, "3"},           {0.1, "0.1"},
      {-2.5, "-2.5"},       {1e-6, "0.000001"},
      {1e-7, "1e-7"},       {1.5e-7, "1.5e-7"},
      {1e21, "1e+21"},      {1e20, "100000000000000000000"},
      {0.0, "0"},           {123456.789, "123456.789"},
      {-1e-300, "-1e-300"},
  };
  // 1e-6 prints in full, but 1e-7 switches to exponent form. 1e20 prints every digit, but 1e21
  // does not. Exponents carry no leading zeros, and whole values drop the ".0".
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonFloat(out, c.in));
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  EXPECT_FALSE(AppendJsonFloat(out, std::nan("")));
  EXPECT_FALSE(AppendJsonFloat(out, std::numeric_limits<double>::infinity()));
  // Writer errors are deferred: Float(NaN) still allows chaining, and the failure surfaces only
  // from Finish().
  JsonWriter w;
  w.BeginArray().Float(std::nan("")).EndArray();
  auto r = std::move(w).Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "json: unsupported value: NaN");
}

TEST(JsonWrite, WriterNestingAndOrder) {
  JsonWriter w;
  w.BeginObject()
      .Field("z", 1)
      .Field("a", "x")
      .Key("arr")
      .BeginArray()
      .Int(1)
      .Null()
      .Bool(false)
      .BeginObject()
      .EndObject()
      .EndArray()
      .Key("raw")
      .Raw(R"({"k":[1]})")
      .Field("f", 2.5)
      .EndObject();
  // Keys stay in call order, the writer inserts the commas, and Raw splices its text verbatim as
  // the value of the preceding key.
  EXPECT_EQ(w.str(), R"({"z":1,"a":"x","arr":[1,null,false,{}],"raw":{"k":[1]},"f":2.5})");
}

TEST(JsonWrite, NlohmannValuesSortedOrOrdered) {
  // For nlohmann::json, object keys come out in byte order, so "B" sorts before "a", and 1.0
  // prints as 1. Strings get the same escaping as AppendJsonString.
  auto sorted = nlohmann::json::parse(R"({"b":1,"a":{"d":[1.0,2.5],"c":null},"B":"<"})");
  EXPECT_EQ(*ToJson(sorted), R"({"B":"\u003c","a":{"c":null,"d":[1,2.5]},"b":1})");
  // ordered_json keeps insertion order instead, and empty containers print as [] and {}.
  nlohmann::ordered_json ord;
  ord["b"] = 1;
  ord["a"] = nlohmann::ordered_json::array();
  ord["c"] = nlohmann::ordered_json::object();
  EXPECT_EQ(*ToJson(ord), R"({"b":1,"a":[],"c":{}})");
  // The largest uint64 prints exactly instead of going through a double.
  EXPECT_EQ(*ToJson(nlohmann::json(18446744073709551615ULL)), "18446744073709551615");
}

}  // namespace
}  // namespace corvane::zelk
