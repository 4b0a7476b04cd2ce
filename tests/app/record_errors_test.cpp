// The errors a bad configuration or route list gives: a config update's reply and the log
// show them, so their wording is part of what peers see.
#include <gtest/gtest.h>

#include <string>

#include "app/config_file.hpp"
#include "app/routes.hpp"

namespace corvane::app {
namespace {

// Turns DecodeConfigText's status into "ok" or the error text, so each case compares one string;
// the decoded data is thrown away.
std::string ConfigError(const std::string& text) {
  ConfigData d;
  auto st = DecodeConfigText(text, d);
  return st ? "ok" : st.error().text();
}

// The same helper for user routes, where DecodeUserRoutes returns the value or an error instead of
// filling an out parameter.
std::string UserRoutesError(const std::string& text) {
  auto r = DecodeUserRoutes(text);
  return r ? "ok" : r.error().text();
}

// Each type error names the JSON kind found, then the enclosing type and field, and then the
// wanted type. The field is left empty when the value itself is wrong, as in "Config.". A
// top-level null, or null for an array or object section, is accepted.
TEST(RecordErrors, ConfigFile) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"5", "json: cannot unmarshal number into Config. of type Config"},
      {R"({"Brokers":{}})",
       "json: cannot unmarshal object into Config.Brokers of type []BrokerConfig"},
      {R"({"Brokers":[null,"x"]})",
       "json: cannot unmarshal string into BrokerConfig. of type BrokerConfig"},
      {R"({"Brokers":[{"Port":"1"}]})",
       "json: cannot unmarshal string into BrokerConfig.Port of type int"},
      {R"({"cloudtopicprefix":7})",
       "json: cannot unmarshal number into Config.CloudTopicPrefix of type string"},
      {R"({"HprInterval":1.5})",
       "json: cannot unmarshal number into Config.HprInterval of type int64"},
      {R"({"InternetConnectionChecker":[]})",
       "json: cannot unmarshal array into Config.InternetConnectionChecker of type object"},
      {R"({"InternetConnectionChecker":{"Timeout":5}})",
       "json: cannot unmarshal number into InternetConnectionChecker.Timeout of type string"},
      {R"({"Forwarding":true})",
       "json: cannot unmarshal bool into Config.Forwarding of type object"},
      {R"({"Forwarding":{"QueueBytes":"x"}})",
       "json: cannot unmarshal string into Forwarding.QueueBytes of type int64"},
      // The first bad field in file order is the one reported.
      {R"({"Forwarding":{"Window":0},"Brokers":5})",
       "json: cannot unmarshal number into Config.Brokers of type []BrokerConfig"},
      {"null", "ok"},
      {R"({"Brokers":null,"Forwarding":null})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigError(c.in), c.want) << c.in;

  // For malformed text the parser exception's bracketed id is stripped, leaving a message that
  // begins "parse error".
  auto parse = ConfigError("{");
  EXPECT_FALSE(parse.starts_with("[json")) << parse;
  EXPECT_TRUE(parse.starts_with("parse error")) << parse;
}

// The configuration holds the broker password: its errors say where and what was wanted, never
// the value, nor the parser's quote of the text it choked on.
TEST(RecordErrors, ConfigFileErrorsNeverQuoteTheValue) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"Brokers":[{"Password":123456789}]})",
       "json: cannot unmarshal number into BrokerConfig.Password of type string"},
      {R"({"Brokers":[{"Port":65536.5}]})",
       "json: cannot unmarshal number into BrokerConfig.Port of type int"},
      {R"({"Brokers":[{"Port":99999999999}]})",
       "json: cannot unmarshal number into BrokerConfig.Port of type int"},
      {"{\"Brokers\":[{\"Password\":\"pw-1,\n\"Port\":1}]}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {R"({"Brokers":[{"Password":"pw-2)",
       "parse error at line 1, column 30: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {R"({"Brokers":[{"Password":"pw-3\q"}]})",
       "parse error at line 1, column 31: syntax error while parsing value - invalid string: "
       "forbidden character after backslash"},
      // The parser's own expectation stays: it names a token, not the text.
      {R"({"Brokers":[{"Password" "pw-4"}]})",
       "parse error at line 1, column 30: syntax error while parsing object separator - "
       "unexpected string literal; expected ':'"},
      {R"({"Brokers":[{"Password":"pw-5; expected ':')",
       "parse error at line 1, column 44: syntax error while parsing value - invalid string: "
       "missing closing quote"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigError(c.in), c.want) << c.in;
}

// A key that matches no setting, even ignoring case, is ignored by the loader: the check names it.
TEST(RecordErrors, UnknownConfigKeysAreNamedByPath) {
  // Keys match settings case-insensitively, so "brokers", "PORT" and "window" pass. Unknown ones
  // are reported under canonical paths with array indexes, top-level keys before nested ones. The
  // non-object entry 5 in Brokers has no keys and adds nothing.
  auto j = nlohmann::json::parse(R"({
    "brokers": [{"Name": "local", "Pasword": "x", "PORT": 1}, 5, {"host": "h", "Extra": 1}],
    "LogFile": "", "Fowarding": {}, "AuthToken": "t",
    "internetconnectionchecker": {"Adress": "a", "Timeout": "1s"},
    "Forwarding": {"window": 3, "Queue": 1}
  })");
  EXPECT_EQ(
      UnknownConfigKeys(j),
      (std::vector<std::string>{"AuthToken", "Fowarding", "Brokers[0].Pasword", "Brokers[2].Extra",
                                "InternetConnectionChecker.Adress", "Forwarding.Queue"}));
  // Null or non-object sections have no keys to check, so Forwarding as 3 reports nothing here;
  // its wrong type is left to the decoder.
  EXPECT_TRUE(
      UnknownConfigKeys(nlohmann::json::parse(R"({"Brokers":null,"Forwarding":3})")).empty());
}

// Route number errors quote the number, such as 256 or -1 for a uint8 QoS, while string and
// structural errors do not. Text that is not JSON gives one fixed sentence instead of the parser's
// message.
TEST(RecordErrors, UserRoutesAndRouteLists) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"nope", "invalid user routes file: not valid JSON"},
      {"[]", "json: cannot unmarshal array into UserRoutes. of type UserRoutes"},
      {R"({"Routes":{}})", "json: cannot unmarshal object into UserRoutes.Routes of type []Route"},
      {R"({"Routes":[null,1]})", "json: cannot unmarshal number 1 into Route. of type Route"},
      {R"({"Routes":[{"RemoteQos":256}]})",
       "json: cannot unmarshal number 256 into Route.RemoteQos of type uint8"},
      {R"({"Routes":[{"LocalQos":-1}]})",
       "json: cannot unmarshal number -1 into Route.LocalQos of type uint8"},
      {R"({"Routes":[{"IsDefault":"yes"}]})",
       "json: cannot unmarshal string into Route.IsDefault of type bool"},
      {"null", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(UserRoutesError(c.in), c.want) << c.in;

  // A lone null route is an error. Inside a list, though, a null element decodes to a default
  // Route, so the list keeps both entries.
  auto one = RouteFromJson(nlohmann::json(nullptr));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text(), "json: cannot unmarshal null into Route. of type Route");
  auto list = RoutesFromJson(nlohmann::json::parse(R"([null,{"Topic":"a"}])"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], Route{});
  EXPECT_EQ((*list)[1].Topic, "a");
}

}  // namespace
}  // namespace corvane::app
