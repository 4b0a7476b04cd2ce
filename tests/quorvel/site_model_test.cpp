/*
 * Pins the JSON rules for site records through tables: which keys and value types a read accepts,
 * the exact text each record kind writes back, the error text for each kind of bad input, and a
 * byte-for-byte round trip of the fixture site. The last group covers Site operations:
 * swap-with-last removal, the errors that leave the site unchanged, find and update by id, and
 * exact look-up of a device by service address. J and Text are the small parse and write helpers,
 * and a write failure is recorded as a test failure.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quorvel/site.hpp"
#include "support/log_capture.hpp"

namespace corvane::quorvel {
namespace {

Json J(std::string_view text) {
  return Json::parse(text);
}

std::string Text(const OJson& o) {
  auto t = JsonText(o);
  EXPECT_TRUE(t.has_value());
  return t.value_or("");
}

// check is searched for as a substring, since a written Device carries many more fields than each
// case sets.
struct ReadCase {
  const char* name;
  const char* json;
  bool ok;
  const char* check;  // what the read record writes back as, for the ok cases
};

// Devices exercise most rules: exact then case-insensitive keys, null, wrong types, optional
// whole numbers, free values and maps written back.
TEST(SiteJsonRules, DeviceReadTable) {
  // Integer fields take only JSON integers within int32: 12.0 and 1.5 fail, 2147483648 is one past
  // the maximum and fails, and -2147483648 is the minimum and passes. An exact key is preferred
  // over a case variant, so {"id":1,"ID":2} reads id 1.
  const ReadCase cases[] = {
      {"exact key wins over a case variant", R"({"id":1,"ID":2})", true, R"("id":1,)"},
      {"case-insensitive match", R"({"ID":5,"MODEL":"m"})", true, R"("id":5,)"},
      {"null leaves the field empty", R"({"model":null,"room":null,"param":null})", true,
       R"("model":"","modelAlias":"","param":null,"problem":false,"room":null,)"},
      {"unknown keys ignored", R"({"id":3,"colour":"red"})", true, R"("id":3,)"},
      {"optional whole numbers", R"({"room":0,"thing":7})", true,
       R"("room":0,"changes":null,"thing":7)"},
      {"text where a number is", R"({"id":"12"})", false, ""},
      {"number with a fraction", R"({"id":1.5})", false, ""},
      {"whole float is still a float", R"({"id":12.0})", false, ""},
      {"out of int32 range", R"({"id":2147483648})", false, ""},
      {"negative int32 limit", R"({"id":-2147483648})", true, R"("id":-2147483648,)"},
      {"bool as text", R"({"lrn":"true"})", false, ""},
      {"map as list", R"({"param":[1]})", false, ""},
      {"services not an object", R"({"services":"x"})", false, ""},
      {"service of the wrong shape", R"({"services":{"a":{"intf":"x"}}})", false, ""},
      {"not an object at all", R"([1,2])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = ReadRecord<Device>(J(c.json));
    ASSERT_EQ(d.has_value(), c.ok) << (d ? "" : d.error().text());
    if (c.ok) {
      EXPECT_NE(Text(Encode(*d)).find(c.check), std::string::npos) << Text(Encode(*d));
    }
  }
}

TEST(SiteJsonRules, WrittenFormsOfEveryRecordKind) {
  struct WriteCase {
    const char* name;
    std::string in;
    std::string (*roundTrip)(const Json&);
    std::string want;
  };
  // The tag argument exists only to deduce T; unary plus turns the captureless lambda into a plain
  // function pointer that fits the roundTrip field.
  auto rt = [](auto tag) {
    using T = decltype(tag);
    return +[](const Json& j) {
      auto r = ReadRecord<T>(j);
      EXPECT_TRUE(r.has_value()) << r.error().text();
      return r ? Text(Encode(*r)) : std::string();
    };
  };
  // The written forms show which empty parts are dropped and which are kept. Service drops an
  // empty addr and a false enabled but always writes intf and props, even as null. A null zelk on
  // a thing is written as an object of four empty strings. Id-keyed maps are written in text
  // order, so "12" precedes "3". Free values keep their type while object keys are sorted, and
  // 1e300 comes back as 1e+300. A house without time is written with the zero time, and a site
  // always writes its service block.
  const WriteCase cases[] = {
      {"service omits empty addr and false enabled", R"({})", rt(Service{}),
       R"({"intf":null,"props":null})"},
      {"service keeps [] and {}",
       R"({"addr":"/rt:dev/rn:zw/ad:1/sv:a/ad:2","enabled":true,"intf":[],"props":{}})",
       rt(Service{}),
       R"({"addr":"/rt:dev/rn:zw/ad:1/sv:a/ad:2","enabled":true,"intf":[],"props":{}})"},
      {"client omits absent name", R"({"openStateType":""})", rt(Client{}),
       R"({"openStateType":""})"},
      {"thing omits empty devices and props",
       R"({"id":4,"zelk":null,"addr":"a","name":"n","devices":[],"props":{},"room":2})",
       rt(Thing{}),
       R"({"id":4,"zelk":{"address":"","adapter_service":"","adapter_resource":"","adapter_address":""},"addr":"a","name":"n","room":2})"},
      {"shortcut action keyed by ids, written with text keys in text order",
       R"({"id":1,"client":{},"action":{"device":{"12":{"p":1},"3":{"q":null}},"room":null}})",
       rt(Shortcut{}),
       R"({"id":1,"client":{},"action":{"device":{"12":{"p":1},"3":{"q":null}},"room":null}})"},
      {"timer read from lower case keys, written capitalised",
       R"({"action":{"type":"mode","shortcut":2,"mode":"away","action":{}},"id":9})", rt(Timer{}),
       R"({"Action":{"Type":"mode","Shortcut":2,"Mode":"away","Action":{"device":null,"room":null}},"client":{},"enabled":false,"time":null,"id":9})"},
      {"free values kept exactly, object keys sorted",
       R"({"id":"m","action":{"device":{"b":[1,2.5,"x",true,null],"a":{"z":-3,"y":1e300}},"room":{}}})",
       rt(Mode{}),
       R"({"id":"m","action":{"device":{"a":{"y":1e+300,"z":-3},"b":[1,2.5,"x",true,null]},"room":{}}})"},
      {"room with area and type", R"({"id":2,"type":"kitchen","area":4,"param":{"sensors":["t"]}})",
       rt(Room{}),
       R"({"alias":"","id":2,"param":{"heating":{"desired":0,"target":0,"thermostat":false,"actuator":false,"power":""},"lighting":null,"security":null,"sensors":["t"],"shading":null,"triggers":null},"client":{},"type":"kitchen","area":4,"outside":false})"},
      {"house time kept, zero time when missing", R"({"mode":"home"})", rt(House{}),
       R"({"learning":null,"mode":"home","time":"0001-01-01T00:00:00Z"})"},
      {"site omits empty parts but writes the service block",
       R"({"problem":false,"hub":{"mode":{"current":"home","prev":"away"}}})", rt(Site{}),
       R"({"hub":{"mode":{"current":"home","prev":"away"}},"service":{"fireAlarm":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.roundTrip(J(c.in)), c.want);
  }
}

TEST(SiteJsonRules, FailuresInNestedRecords) {
  // Map keys must be whole numbers that fit an int32, and each value must itself be a map.
  const std::pair<const char*, const char*> cases[] = {
      {"shortcut key that is not a number", R"({"action":{"device":{"x":{}}}})"},
      {"shortcut action value that is not a map", R"({"action":{"device":{"1":5}}})"},
      {"shortcut key out of range", R"({"action":{"room":{"99999999999":{}}}})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReadRecord<Shortcut>(J(text)).has_value());
  }
  // Room heating values and thing device ids are checked at their nested level too.
  EXPECT_FALSE(ReadRecord<House>(J(R"({"time":"yesterday"})")).has_value());
  EXPECT_FALSE(ReadRecord<Room>(J(R"({"param":{"heating":{"desired":"warm"}}})")).has_value());
  EXPECT_FALSE(ReadRecord<Thing>(J(R"({"devices":[1,"2"]})")).has_value());
}

// The texts name the innermost key, as the core service's own logs do.
TEST(SiteJsonRules, ErrorTexts) {
  struct Case {
    std::string (*read)(const char*);
    const char* json;
    const char* error;
  };
  // A successful read returns "ok", so accepting cases share the table with failing ones.
  auto err = [](auto tag) {
    using T = decltype(tag);
    return +[](const char* text) {
      auto r = ReadRecordText<T>(text);
      return r ? std::string("ok") : r.error().text();
    };
  };
  // Each text names the innermost key; a top-level array has no key, hence the two spaces before
  // "of type object". When a map has both a bad value under "1" and a bad key "x", the key error
  // is the one reported. "+7" and "-0" are accepted as keys, and a house's learning takes any
  // value.
  const Case cases[] = {
      {err(Device{}), R"([1,2])", "json: cannot unmarshal array into field  of type object"},
      {err(Device{}), R"({"id":"12"})", "json: cannot unmarshal string into field id of type int"},
      {err(Device{}), R"({"id":1.5})", "json: cannot unmarshal number into field id of type int"},
      {err(Device{}), R"({"lrn":"true"})",
       "json: cannot unmarshal string into field lrn of type bool"},
      {err(Device{}), R"({"room":false})",
       "json: cannot unmarshal boolean into field room of type int"},
      {err(Device{}), R"({"param":[1]})",
       "json: cannot unmarshal array into field param of type map"},
      {err(Device{}), R"({"services":"x"})",
       "json: cannot unmarshal string into field services of type map"},
      {err(Device{}), R"({"services":{"a":5}})",
       "json: cannot unmarshal number into field services of type object"},
      {err(Device{}), R"({"services":{"a":{"intf":"x"}}})",
       "json: cannot unmarshal string into field intf of type list"},
      {err(Device{}), R"({"services":{"a":{"intf":[1]}}})",
       "json: cannot unmarshal number into field intf of type string"},
      {err(Device{}), R"({"zelk":{"group":null,"adapter":1}})",
       "json: cannot unmarshal number into field adapter of type string"},
      {err(Thing{}), R"({"devices":[1,"2"]})",
       "json: cannot unmarshal string into field devices of type int"},
      {err(Room{}), R"({"param":{"heating":{"desired":"warm"}}})",
       "json: cannot unmarshal string into field desired of type float64"},
      {err(Room{}), R"({"param":{"sensors":{}}})",
       "json: cannot unmarshal object into field sensors of type list"},
      {err(Area{}), R"({"props":[]})",
       "json: cannot unmarshal array into field props of type object"},
      {err(Shortcut{}), R"({"action":{"device":{"x":{}}}})",
       "json: invalid map key \"x\" in field device"},
      {err(Shortcut{}), R"({"action":{"device":{"1":5}}})",
       "json: cannot unmarshal number into field device of type map"},
      {err(Shortcut{}), R"({"action":{"device":{"1":5,"x":{}}}})",
       "json: invalid map key \"x\" in field device"},
      {err(Shortcut{}), R"({"action":{"room":{"99999999999":{}}}})",
       "json: invalid map key \"99999999999\" in field room"},
      {err(Shortcut{}), R"({"action":{"room":{"-2147483649":{}}}})",
       "json: invalid map key \"-2147483649\" in field room"},
      {err(Shortcut{}), R"({"action":{"room":{"+7":{},"-0":null}}})", "ok"},
      {err(Shortcut{}), R"({"action":{"device":[]}})",
       "json: cannot unmarshal array into field device of type map"},
      {err(Timer{}), R"({"Action":{"Shortcut":1.5}})",
       "json: cannot unmarshal number into field Shortcut of type int"},
      {err(Timer{}), R"({"time":"x"})",
       "json: cannot unmarshal string into field time of type map"},
      {err(House{}), R"({"time":5})",
       "json: cannot unmarshal number into field time of type string"},
      {err(House{}), R"({"learning":[1],"time":""})", "ok"},
      {err(Site{}), R"({"device":{}})",
       "json: cannot unmarshal object into field device of type list"},
      {err(Site{}), R"({"device":[5]})",
       "json: cannot unmarshal number into field device of type object"},
      {err(Site{}), R"({"house":[]})",
       "json: cannot unmarshal array into field house of type object"},
      {err(Site{}), R"({"id":true})", "json: cannot unmarshal boolean into field id of type int"},
      {err(Site{}), R"({"service":{"fireAlarm":"on"}})",
       "json: cannot unmarshal string into field fireAlarm of type map"},
      {err(Site{}), R"({"hub":{"mode":{"prev":{}}}})",
       "json: cannot unmarshal object into field prev of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.read(c.json), c.error);
  }
  // A time that fails to parse gives an error starting "parsing time" with the quoted text; only
  // that prefix is fixed.
  auto house = ReadRecordText<House>(R"({"time":"yesterday"})");
  ASSERT_FALSE(house);
  EXPECT_TRUE(house.error().text().starts_with("parsing time \"yesterday\": "))
      << house.error().text();
  // Text that is not JSON at all gives the parser's own error, matched by its prefix.
  auto broken = ReadRecordText<Site>(R"({"id":)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("[json.exception.parse_error.101]"))
      << broken.error().text();
}

std::string SiteFixture(const char* name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The whole fixture site read and written back, byte for byte: every record kind, free values,
// id-keyed maps, absent and empty parts.
TEST(SiteJsonRules, FixtureSiteWrittenExactly) {
  // The fixture has no site id, hub or problem flag, so these are set before writing to match
  // site_written.json.
  auto site = ReadRecordText<Site>(SiteFixture("site_param.json"));
  ASSERT_TRUE(site) << site.error().text();
  site->ID = 12;
  site->Hub.emplace().Mode.Current = "home";
  site->Problem = true;
  std::string want = SiteFixture("site_written.json");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(EncodeText(*site).value(), want);
}

// Models are numbered by position ("m0", "m1"...), so after a removal the order can be read back
// whatever the ids.
std::vector<Device> Devs(std::initializer_list<int> ids) {
  std::vector<Device> v;
  for (int id : ids) {
    Device d;
    d.ID = id;
    d.Model = "m" + std::to_string(v.size());
    v.push_back(d);
  }
  return v;
}

std::vector<std::string> Models(const Site& s) {
  std::vector<std::string> out;
  for (const auto& d : s.Devices) out.push_back(d.Model);
  return out;
}

TEST(SiteOps, RemoveMovesTheLastElementIntoTheHole) {
  struct Case {
    std::vector<Device> list;
    int remove;
    std::vector<std::string> want;
  };
  // The last element fills the hole: removing id 1 from {1,2,3} moves m2 into slot 0, giving m2,
  // m1. Removing the last element, or the only one, simply shrinks the list.
  const Case cases[] = {
      {Devs({1}), 1, {}},
      {Devs({1, 2, 3}), 2, {"m0", "m2"}},
      {Devs({1, 2, 3}), 1, {"m2", "m1"}},
      {Devs({1, 2, 3}), 3, {"m0", "m1"}},
      {Devs({5, 5, 6}), 5, {"m2", "m1"}},  // the first of two equal ids goes
  };
  for (const auto& c : cases) {
    Site s;
    s.Devices = c.list;
    ASSERT_TRUE(s.RemoveWithID("device", c.remove).has_value());
    EXPECT_EQ(Models(s), c.want);
  }
}

TEST(SiteOps, RemoveErrorsLeaveTheSiteUnchanged) {
  Site s;
  s.Devices = Devs({1});
  s.Areas.emplace_back().ID = 2;
  // An unknown id names the component's type in the error, and "mode" always refuses removal.
  const std::pair<const char*, const char*> cases[] = {
      {"device", "RemoveWithID: Device ID:9 not found"},
      {"area", "RemoveWithID: Area ID:9 not found"},
      {"room", "RemoveWithID: Room ID:9 not found"},
      {"thing", "RemoveWithID: Thing ID:9 not found"},
      {"timer", "RemoveWithID: Timer ID:9 not found"},
      {"shortcut", "RemoveWithID: Shortcut ID:9 not found"},
      {"mode", "RemoveWithID: mode does not support removal"},
  };
  for (const auto& [comp, want] : cases) {
    auto r = s.RemoveWithID(comp, 9);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), want);
  }
  EXPECT_EQ(s.Devices.size(), 1u);
  EXPECT_EQ(s.Areas.size(), 1u);
}

TEST(SiteOps, FindAndUpdate) {
  testing::LogCapture cap;
  Site s;
  s.Devices = Devs({4, 7, 4});
  // FindIndex returns the first match or -1; component names are case-sensitive, and an
  // unsupported component also logs a message.
  EXPECT_EQ(s.FindIndex("device", 4), 0);
  EXPECT_EQ(s.FindIndex("device", 7), 1);
  EXPECT_EQ(s.FindIndex("device", 8), -1);
  EXPECT_EQ(s.FindIndex("Device", 4), -1);
  EXPECT_EQ(s.FindIndex("mode", 4), -1);
  EXPECT_TRUE(cap.Contains("Component does not support find index."));

  Device d;
  d.ID = 4;
  d.Model = "new";
  s.UpdateDevice(d);  // replaces the first of the two
  EXPECT_EQ(Models(s), (std::vector<std::string>{"new", "m1", "m2"}));

  auto room = [](int id, const char* alias) {
    Room r;
    r.ID = id;
    r.Alias = alias;
    return r;
  };
  s.Rooms = {room(1, ""), room(2, "")};
  // UpdateRoom replaces a room with the same id in place and appends when no room has that id.
  s.UpdateRoom(room(1, "kept place"));
  s.UpdateRoom(room(3, "appended"));
  ASSERT_EQ(s.Rooms.size(), 3u);
  EXPECT_EQ(s.Rooms[0].Alias, "kept place");
  EXPECT_EQ(s.Rooms[2].Alias, "appended");
}

TEST(SiteOps, DeviceByServiceAddressIsExact) {
  Site s;
  auto dev = [](int id, const char* addr) {
    Device d;
    d.ID = id;
    d.Service["out_bin_switch"].Addr = addr;
    d.Service["battery"].Addr = std::string(addr) + "x";
    return d;
  };
  s.Devices = {dev(1, "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0"),
               dev(2, "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:4_0"),
               dev(3, "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:4_0")};
  // Devices 2 and 3 share this address, and the first in the list, 2, wins.
  const Device* d = s.GetDeviceByServiceAddress("/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:4_0");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ID, 2);
  // The "x" suffix exists only on the battery service of device 1, so the match is by exact whole
  // string, on any service of the device.
  d = s.GetDeviceByServiceAddress("/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0x");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ID, 1);
  EXPECT_EQ(s.GetDeviceByServiceAddress("/rt:dev/rn:ZW/ad:1/sv:out_bin_switch/ad:4_0"), nullptr);
  EXPECT_EQ(s.GetDeviceByServiceAddress(""), nullptr);
}

}  // namespace
}  // namespace corvane::quorvel
