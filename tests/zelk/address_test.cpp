/*
 * Tests parsing slash-separated topics into an eight-field Address and serializing them back. Each
 * level is a "key:value" pair, and a leading prefix level is optional. Parsing fills fields by
 * key, and Serialize rebuilds the topic from the fields, so canonical topics round-trip exactly.
 * The other tests pin down what the parser tolerates and rejects, and what the serializer writes
 * for wildcards, empty fields and the various resource types.
 */
#include <gtest/gtest.h>

#include "zelk/address.hpp"

namespace corvane::zelk {
namespace {

TEST(Address, ParseAndSerializeBack) {
  struct Case {
    const char* topic;
    Address want;
  } cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:1_1",
       {"", "j1", "evt", "dev", "zw", "1", "meter_elec", "1_1"}},
      {"site-42/pt:j1/mt:evt/rt:app/rn:corvane/ad:1",
       {"site-42", "j1", "evt", "app", "corvane", "1", "", ""}},
      {"pt:j1c1/mt:rsp/rt:cloud/rn:auth-api/ad:1",
       {"", "j1c1", "rsp", "cloud", "auth-api", "1", "", ""}},
      {"pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", {"", "j1", "cmd", "ad", "zigbee", "1", "", ""}},
      {"pt:j1/mt:evt/rt:discovery", {"", "j1", "evt", "discovery", "", "", "", ""}},
  };
  // Every case must parse, equal its expected fields, and serialize back to the exact input
  // string.
  for (auto& c : cases) {
    auto a = NewAddressFromString(c.topic);
    ASSERT_TRUE(a) << c.topic;
    EXPECT_EQ(*a, c.want) << c.topic;
    EXPECT_EQ(a->Serialize(), c.topic);
  }
}

TEST(Address, ParseRules) {
  // Missing last level, an empty value, unknown and repeated keys, "ad" before/after "sv".
  auto a = NewAddressFromString("pt:j1/mt:evt/rt:app/rn:corvane");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ResourceAddress, "");
  EXPECT_EQ(a->Serialize(), "pt:j1/mt:evt/rt:app/rn:corvane/ad:");

  // Unknown keys such as "xx" and "ptt" are skipped, and the last of repeated keys wins. An "ad"
  // after "sv" sets the service address, so the empty "ad:" before it leaves the resource address
  // empty, and "ad:3" ends as the service address.
  a = NewAddressFromString("mt:cmd/xx:9/ptt:j1/rn:a/rn:b/ad:/sv:s/ad:2/ad:3");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Address{"", "", "cmd", "", "b", "", "s", "3"}));

  // An empty topic parses to a default Address instead of failing.
  a = NewAddressFromString("");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Address{});

  // Each of these fails with the same message: a level without a colon, a value holding a second
  // colon, two leading levels without keys, a trailing slash, and an empty level.
  for (const char* bad : {"pt:j1/mt:evt/word/ad:1", "pt:j1/ad:1:2", "prefix/other/pt:j1", "pt:j1/",
                          "pt:j1//mt:evt"}) {
    auto r = NewAddressFromString(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Incorrectly formatted address");
  }
}

TEST(Address, SerializeRules) {
  struct Case {
    Address in;
    const char* want;
  } cases[] = {
      {{"", "j1", "evt", "app", "+", "1", "", ""}, "pt:j1/mt:evt/rt:app/+/ad:1"},
      {{"p", "j1", "#", "dev", "zw", "+", "+", "#"}, "p/pt:j1/#/rt:dev/rn:zw/+/+/#"},
      {{"", "j1", "evt", "discovery", "x", "1", "s", "2"}, "pt:j1/mt:evt/rt:discovery"},
      {{"", "j1", "evt", "other", "x", "1", "", ""}, ""},
      {{"prefix", "j1", "evt", "", "x", "1", "", ""}, "prefix/"},
      {{"", "j1", "", "app", "", "", "", ""}, "pt:j1/mt:/rt:app/rn:/ad:"},
  };
  // A "+" or "#" value is written as a bare level. The discovery resource type stops after "rt".
  // An unknown resource type gives an empty string, and an empty one gives only the prefix and a
  // slash. Empty values are kept as "key:".
  for (auto& c : cases) EXPECT_EQ(c.in.Serialize(), c.want);

  // An empty payload type is written as "j1", and Serialize also stores it back into the Address,
  // as the PayloadType check shows.
  Address a{"", "", "cmd", "app", "corvane", "1", "", ""};
  EXPECT_EQ(a.Serialize(), "pt:j1/mt:cmd/rt:app/rn:corvane/ad:1");
  EXPECT_EQ(a.PayloadType, "j1");
}

}  // namespace
}  // namespace corvane::zelk
