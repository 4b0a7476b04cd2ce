// The device index: what a device message is enriched with, looked up by service address.
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quorvel/device_index.hpp"
#include "quorvel/site.hpp"

namespace corvane::quorvel {
namespace {

// kPlain is a byte prefix of kLonger, and kMeter, kBattery and kSwitch differ only in the service
// segment, so the table below can show that look-up is by whole key and never by prefix.
const std::string kMeter = "/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3_0";
const std::string kTemp = "/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:3_1";
const std::string kBattery = "/rt:dev/rn:zw/ad:1/sv:battery/ad:3_0";
const std::string kSwitch = "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:3_0";
const std::string kPlain = "/rt:dev/rn:zw/ad:2/sv:sensor/ad:1";
const std::string kLonger = "/rt:dev/rn:zw/ad:2/sv:sensor/ad:1_0";

// Only the address and props are set; every other Service field keeps its default.
Service Svc(const std::string& addr, Json props) {
  Service s;
  s.Addr = addr;
  s.Props = std::move(props);
  return s;
}

// Device 12 has every fact and one service per kind of "thing_role"; 13 has none; 14 sits at
// an address of which 13's is a prefix; 15 claims 12's address again; 16 has no address.
Site TestSite() {
  Site s;
  Device full;
  full.ID = 12;
  full.Room = 4;
  full.ThingID = 7;
  full.Service["meter_elec"] = Svc(kMeter, {{"thing_role", "main"}, {"sup_units", {"W"}}});
  full.Service["sensor_temp"] = Svc(kTemp, {{"thing_role", 5}});
  full.Service["battery"] = Svc(kBattery, Json::object());
  full.Service["out_bin_switch"] = Svc(kSwitch, Json());  // props absent
  // An empty address puts this service outside the index, so it counts for ThingRole by name but
  // never for Find, which is one reason 12 adds four keys, not five.
  full.Service["nulled"] = Svc("", {{"thing_role", nullptr}});
  Device bare;
  bare.ID = 13;
  bare.Service["sensor"] = Svc(kPlain, Json::object());
  Device longer;
  longer.ID = 14;
  longer.Room = 2;
  longer.Service["sensor"] = Svc(kLonger, {{"thing_role", "aux"}});
  Device twin;
  twin.ID = 15;
  twin.Service["meter_elec"] = Svc(kMeter, {{"thing_role", "twin"}});
  Device unaddressed;
  unaddressed.ID = 16;
  unaddressed.Service["x"] = Svc("", Json::object());
  // Order matters: full comes before twin, and the table expects 12, not 15, for kMeter, so the
  // first device listed keeps a shared address.
  s.Devices = {full, bare, longer, twin, unaddressed};
  return s;
}

TEST(DeviceIndex, LookUpTable) {
  const DeviceIndex index(TestSite());
  struct Case {
    const char* what;
    std::string address;
    std::string service;  // the message's service
    std::optional<int32_t> id, room, thing;
    std::optional<std::string> role;
  };
  // The role column encodes three outcomes: text gives that text, a number or null role gives a
  // present but empty string, and missing props, missing "thing_role" or an unknown service name
  // give nullopt. The negative rows show the key is matched byte for byte: no case folding, no
  // trimming of a trailing slash, no cutting of a topic prefix, and an embedded NUL counts as one
  // more byte.
  const Case cases[] = {
      {"all facts, text role; 15 loses the shared address", kMeter, "meter_elec", 12, 4, 7, "main"},
      {"role that is not text", kMeter, "sensor_temp", 12, 4, 7, ""},
      {"null role is not text either", kMeter, "nulled", 12, 4, 7, ""},
      {"props without a role", kMeter, "battery", 12, 4, 7, std::nullopt},
      {"no props at all", kMeter, "out_bin_switch", 12, 4, 7, std::nullopt},
      {"service the device lacks", kMeter, "nothing", 12, 4, 7, std::nullopt},
      {"role by the message's service", kTemp, "meter_elec", 12, 4, 7, "main"},
      {"no room, no thing", kPlain, "sensor", 13, std::nullopt, std::nullopt, std::nullopt},
      {"key extending another", kLonger, "sensor", 14, 2, std::nullopt, "aux"},
      {"unknown address", "/rt:dev/rn:zw/ad:9/sv:sensor/ad:1", "sensor", {}, {}, {}, {}},
      {"prefix of two keys", "/rt:dev/rn:zw/ad:2/sv:sensor/ad:", "sensor", {}, {}, {}, {}},
      {"key with one more byte", kLonger + "0", "sensor", {}, {}, {}, {}},
      {"trailing slash", kPlain + "/", "sensor", {}, {}, {}, {}},
      {"prefix only", "/rt:dev/", "sensor", {}, {}, {}, {}},
      {"empty", "", "x", {}, {}, {}, {}},
      {"topic not cut", "pt:j1/mt:evt" + kPlain, "sensor", {}, {}, {}, {}},
      {"other case", "/rt:dev/rn:ZW/ad:2/sv:sensor/ad:1", "sensor", {}, {}, {}, {}},
      {"embedded NUL", std::string(kPlain).append(1, '\0'), "sensor", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The view is built from the std::string, so its length includes the embedded NUL in the last
    // case.
    const DeviceIndex::Device* d = index.Find(std::string_view(c.address));
    // An unset id means Find must fail; the other columns are then not checked.
    if (!c.id) {
      EXPECT_EQ(d, nullptr);
      continue;
    }
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, *c.id);
    EXPECT_EQ(d->room, c.room);
    EXPECT_EQ(d->thing, c.thing);
    auto role = d->ThingRole(c.service);
    // Presence and text are compared together, so an empty role and an absent role stay distinct.
    EXPECT_EQ(role ? std::optional<std::string>(*role) : std::nullopt, c.role);
  }
  EXPECT_EQ(index.size(), 6u);  // four of 12, one each of 13 and 14; 15 and 16 add none
  EXPECT_FALSE(index.SiteError());
  EXPECT_TRUE(index.HasStructure());
}

TEST(DeviceIndex, SiteStates) {
  // A default index has neither structure nor an error, unlike one built from an Error, which
  // keeps the error text and answers every look-up with null.
  EXPECT_FALSE(DeviceIndex().HasStructure());
  EXPECT_FALSE(DeviceIndex().SiteError());

  const DeviceIndex missing(Error("empty cache,reloading"));
  ASSERT_TRUE(missing.SiteError());
  EXPECT_EQ(missing.SiteError()->text(), "empty cache,reloading");
  EXPECT_EQ(missing.Find(kMeter), nullptr);

  // A site with rooms but no devices is a site: look-ups in it just find nothing.
  Site rooms;
  // emplace_back returns the new room, so its ID is set in place.
  rooms.Rooms.emplace_back().ID = 1;
  const DeviceIndex roomsOnly(rooms);
  EXPECT_TRUE(roomsOnly.HasStructure());
  EXPECT_FALSE(roomsOnly.SiteError());
  EXPECT_EQ(roomsOnly.Find(kMeter), nullptr);
}

// Over the fixture site, the index answers every address as a walk through the site does.
TEST(DeviceIndex, AgreesWithTheSiteOnTheFixture) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/site_param.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto site = ReadRecordText<Site>(ss.str());
  ASSERT_TRUE(site.has_value()) << site.error().text();
  const DeviceIndex index(*site);
  // Every service is counted, so the closing size check holds only if no fixture address is empty
  // or shared by two devices, since those add no key.
  size_t addresses = 0;
  for (const auto& dev : site->Devices) {
    for (const auto& [name, svc] : dev.Service) {
      ++addresses;
      // The site's own linear walk is the reference answer for each address.
      const Device* want = site->GetDeviceByServiceAddress(svc.Addr);
      const DeviceIndex::Device* got = index.Find(svc.Addr);
      ASSERT_NE(want, nullptr);
      ASSERT_NE(got, nullptr) << svc.Addr;
      EXPECT_EQ(got->id, want->ID);
      EXPECT_EQ(got->room, want->Room);
      EXPECT_EQ(got->thing, want->ThingID);
    }
  }
  EXPECT_EQ(index.size(), addresses);
}

}  // namespace
}  // namespace corvane::quorvel
