/*
 * Checks how the processor turns quorvel records (devices, things, rooms, areas, modes, timers)
 * into input objects, by comparing exact encoded JSON text or single fields. Each test parses a
 * record from JSON text with Read, runs a Prepare* function on it, and then encodes the result
 * with Encode and zelk::ToJson. The cases cover filling device and thing address fields from a
 * service address, turning the adapter name "zw" into "zwave-ad", leaving optional fields unset,
 * the error texts of parseThingAddress, and the config each application input carries.
 */
#include <string>

#include <gtest/gtest.h>

#include "tarsel/processor/convert.hpp"
#include "zelk/json_write.hpp"

namespace corvane::tarsel::processor {
namespace {

using quorvel::Json;

// Calls value() without a check, so these tests rely on ToJson succeeding for every value they
// encode.
std::string Text(const OJson& o) {
  return zelk::ToJson(o).value();
}

template <class T>
T Read(std::string_view json) {
  auto r = quorvel::ReadRecordText<T>(json);
  // A parse failure fails the test and prints the reader's error text. A default T is then
  // returned so the rest of the test still runs.
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or(T{});
}

// The address "12" comes from the service's last ad block "12_0", cut at the underscore.
// adapterResource "zw" and adapterAddress "1" come from the rn and first ad blocks, and "zw" is
// renamed to "zwave-ad". The numeric id and room become strings, and room 3 becomes a Room
// locationRef.
TEST(ConvertDevice, AddressCompletedFromTheFirstService) {
  auto d = Read<quorvel::Device>(
      R"({"id":12,"client":{"name":"Plug"},"model":"m1","room":3,"thing":4,"type":{"type":"appliance"},)"
      R"("services":{"meter_elec":{"addr":"/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:12_0","enabled":true,)"
      R"("intf":["cmd.meter.get_report"],"props":{"units":["W"]}}}})");
  EXPECT_EQ(
      Text(Encode(PrepareAddDeviceInput(d, "hub-1"))),
      R"({"id":"12","address":"12","adapterService":"zwave-ad","adapterResource":"zw","adapterAddress":"1",)"
      R"("group":"","name":"Plug","model":"m1","modelAlias":"","locationRef":{"type":"Room","id":"3"},)"
      R"("origin":"hub-1","services":[{"name":"meter_elec","address":"/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:12_0",)"
      R"("enabled":true,"props":{"units":["W"]},"interfaces":["cmd.meter.get_report"],"metadata":null}],)"
      R"("thingRef":{"id":"4"},"metadata":null,"type":{"type":"appliance"}})");
}

TEST(ConvertDevice, Table) {
  struct Case {
    const char* name;
    const char* device;
    const char* address;
    const char* adapterService;
    const char* adapterResource;
    const char* adapterAddress;
  };
  // An empty zelk value is filled from the service address, while a non-empty one such as
  // adapter_address "9" is kept. "zw" is renamed only when services exist. With no services, "7_1"
  // stays uncut. With a service address that fails to parse, "5_2" stays uncut and every adapter
  // field stays empty.
  const Case cases[] = {
      {"zelk values win, zw renamed, resource kept",
       R"({"zelk":{"adapter":"zw","address":"","adapter_resource":"","adapter_address":"9"},)"
       R"("services":{"a":{"addr":"/rt:dev/rn:zw/ad:1/sv:a/ad:3_1"}}})",
       "3", "zwave-ad", "zw", "9"},
      {"no services: nothing completed or cut, zw kept",
       R"({"zelk":{"adapter":"zw","address":"7_1"}})", "7_1", "zw", "", ""},
      {"own address cut at the underscore",
       R"({"zelk":{"address":"5_2"},)"
       R"("services":{"a":{"addr":"/rt:dev/rn:zigbee/ad:2/sv:a/ad:8"}}})",
       "5", "zigbee", "zigbee", "2"},
      {"unparseable service address leaves the fields",
       R"({"zelk":{"address":"5_2"},)"
       R"("services":{"a":{"addr":"rt:dev/bad"}}})",
       "5_2", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = PrepareEditDeviceInput(Read<quorvel::Device>(c.device), "o");
    // "<absent>" tells an unset field apart from one set to the empty string.
    EXPECT_EQ(in.Address.value_or("<absent>"), c.address);
    EXPECT_EQ(in.AdapterService.value_or("<absent>"), c.adapterService);
    EXPECT_EQ(in.AdapterResource.value_or("<absent>"), c.adapterResource);
    EXPECT_EQ(in.AdapterAddress.value_or("<absent>"), c.adapterAddress);
  }
}

TEST(ConvertDevice, ServicesSortedAndOptionalFields) {
  // Services come from a map keyed by name, but they are emitted sorted by name, so a_svc comes
  // first. The negative id -3 becomes the text "-3".
  auto d = Read<quorvel::Device>(R"({"id":-3,"services":{"b_svc":{},"a_svc":{"enabled":false}}})");
  auto in = PrepareAddDeviceInput(d, "o");
  EXPECT_EQ(in.ID, "-3");
  ASSERT_EQ(in.Services->size(), 2u);
  EXPECT_EQ(*(*in.Services)[0].Name, "a_svc");
  EXPECT_EQ(
      Text(Encode((*in.Services)[1])),
      R"({"name":"b_svc","address":"","enabled":false,"props":null,"interfaces":[],"metadata":null})");
  EXPECT_FALSE(in.Name.has_value());
  EXPECT_FALSE(in.LocationRef.has_value());
  EXPECT_FALSE(in.ThingRef.has_value());
  // Even a default Device encodes services as an empty list, not null.
  EXPECT_EQ(Text(Encode(PrepareAddDeviceInput(quorvel::Device{}, "o"))).find(R"("services":[])") !=
                std::string::npos,
            true);

  // The one key rule that differs between the two device inputs.
  EXPECT_TRUE(Text(Encode(AddDevice{})).starts_with(R"({"id":"","address":null,)"));
  // In EditDevice the key after id is adapterService, where AddDevice has address.
  EXPECT_TRUE(Text(Encode(EditDevice{})).starts_with(R"({"id":"","adapterService")"));
}

TEST(ConvertThing, AddressAndProperties) {
  auto t = Read<quorvel::Thing>(
      R"({"id":2,"name":"Sensor","addr":"/rt:dev/rn:zw/ad:3/sv:sensor/ad:7_1",)"
      R"("zelk":{"address":"","adapter_service":"","adapter_resource":"","adapter_address":""}})");
  // "/rt:dev/rn:zw/ad:3/sv:sensor/ad:7_1" gives address "7" (from "7_1" cut at the underscore),
  // resource "zw" and adapter address "3". A missing room becomes Room "0", and the add input
  // writes properties as {}.
  EXPECT_EQ(
      Text(Encode(PrepareAddThingInput(t))),
      R"({"id":"2","name":"Sensor","address":"7","adapterService":"zwave-ad","adapterResource":"zw",)"
      R"("adapterAddress":"3","properties":{},"locationRef":{"type":"Room","id":"0"},"services":[],"metadata":null})");
  // The edit input, unlike the add input, leaves absent properties as null.
  EXPECT_TRUE(PrepareEditThingInput(t).Properties.is_null());

  auto kept = Read<quorvel::Thing>(
      R"({"addr":"/rt:dev/rn:zw","zelk":{"address":"5_2","adapter_service":"zw"},"props":{"a":1},"room":6})");
  // "/rt:dev/rn:zw" fails to parse, so every zelk value passes through as given.
  auto in = PrepareEditThingInput(kept);
  EXPECT_EQ(*in.Address, "5_2");
  EXPECT_EQ(*in.AdapterService, "zw");  // no parse, no rename
  EXPECT_EQ(in.Properties, Json::parse(R"({"a":1})"));
  EXPECT_EQ(in.LocationRef->ID, "6");

  auto own =
      Read<quorvel::Thing>(R"({"addr":"/rt:dev/rn:zw/ad:3/ad:9_9","zelk":{"address":"5_2"}})");
  // A non-empty own address is used as is, without the underscore cut.
  EXPECT_EQ(*PrepareAddThingInput(own).Address, "5_2");
}

TEST(ConvertThing, ParseThingAddress) {
  auto ok = parseThingAddress("/rt:dev/rn:zw/ad:3/sv:sensor/ad:7_1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ServiceAddress, "7");
  EXPECT_EQ(ok->ResourceAddress, "3");
  EXPECT_EQ(ok->ResourceName, "zw");

  // The leading slash adds no piece, so "/rt:dev/rn:zw" counts 2 pieces. "rt:dev/rn:zw/ad3" passes
  // the piece count but fails on a block that has no colon.
  const std::pair<const char*, const char*> bad[] = {
      {"/rt:dev/rn:zw",
       "invalid address format: expected 3 pieces after splitting by /, got 2 instead, thing "
       "address [/rt:dev/rn:zw]"},
      {"rt:dev/rn:zw/ad3",
       "invalid address format: expected 2 pieces after splitting by colon, got 1 instead, block: "
       "[ad3]"},
  };
  for (const auto& [in, want] : bad) {
    auto r = parseThingAddress(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(ConvertLocation, RoomsAndAreas) {
  auto r = Read<quorvel::Room>(
      R"({"id":5,"alias":"not sent","client":{"name":"Kitchen"},"type":"kitchen",)"
      R"("area":4,"param":{"heating":{"desired":21.5,"target":20}}})");
  // The alias is dropped. client.name becomes name, type becomes subType, area becomes an Area
  // locationRef, and param.heating becomes metadata.
  EXPECT_EQ(
      Text(Encode(PrepareAddLocationInputFromRoom(r, "hub"))),
      R"({"id":"5","name":"Kitchen","type":"Room","subType":"kitchen","locationRef":{"type":"Area","id":"4"},)"
      R"("origin":"hub","services":null,"metadata":{"heating":{"desired":21.5,"target":20}}})");
  // The edit form uses another key order and writes unset fields as null, yet it still emits
  // heating metadata with zeros.
  EXPECT_EQ(
      Text(Encode(PrepareEditLocationInputFromRoom(Read<quorvel::Room>(R"({"id":1})"), "hub"))),
      R"({"id":"1","name":null,"type":"Room","origin":"hub","locationRef":null,"subType":null,)"
      R"("services":null,"metadata":{"heating":{"desired":0,"target":0}}})");
  auto a =
      Read<quorvel::Area>(R"({"id":3,"name":"Upstairs","type":"floor","props":{"hNumber":"7"}})");
  // The area's props are not carried over, so metadata is null.
  EXPECT_EQ(Text(Encode(PrepareAddLocationFromArea(a, "hub"))),
            R"({"id":"3","name":"Upstairs","type":"Area","subType":"floor","locationRef":null,)"
            R"("origin":"hub","services":null,"metadata":null})");
}

TEST(ConvertApplications, ConfigsAndServices) {
  EXPECT_EQ(
      Text(Encode(morvexServiceInput())),
      R"({"name":"morvex","address":"pt:j1/mt:cmd/rt:app/rn:morvex/ad:1","enabled":true,"props":{},)"
      R"("interfaces":["cmd.pd7.request","evt.pd7.notify","evt.pd7.response"],"metadata":null})");

  auto empty = PrepareAddApplicationForShortcuts({});
  EXPECT_EQ(empty.ID, "morv-shortcuts");
  EXPECT_EQ(Text(OJson(empty.Config)), R"({"shortcuts":null})");
  // The first 63 characters cover exactly everything before the config value.
  EXPECT_EQ(Text(Encode(empty)).substr(0, 63),
            R"({"id":"morv-shortcuts","version":null,"metadata":null,"config":)");
  EXPECT_EQ(Text(OJson(PrepareEditApplicationForTriggers({}).Config)), "{}");

  // Config keys come out sorted ("action" before "id"), and the missing room action encodes as
  // null.
  auto modes = PrepareEditApplicationForModes(
      {Read<quorvel::Mode>(R"({"id":"away","action":{"device":{"3":{"power":"off"}}}})")});
  EXPECT_EQ(modes.ID, "morv-modes");
  EXPECT_EQ(Text(OJson(modes.Config)),
            R"({"modes":[{"action":{"device":{"3":{"power":"off"}},"room":null},"id":"away"}]})");

  auto timers = PrepareAddApplicationForTimers(
      {Read<quorvel::Timer>(R"({"id":1,"action":{"type":"mode","mode":"away"}})")});
  EXPECT_EQ(timers.ID, "morv-timers");
  const Json& t = timers.Config["timers"][0];
  // Timer configs use capitalised keys, and an unset Shortcut reads as 0.
  EXPECT_EQ(t["Action"]["Type"], "mode");
  EXPECT_EQ(t["Action"]["Mode"], "away");
  EXPECT_EQ(t["Action"]["Shortcut"], 0);

  auto rooms = std::vector<quorvel::Room>{
      Read<quorvel::Room>(R"({"id":1,"param":{"triggers":{"a":1}}})"),
      Read<quorvel::Room>(R"({"id":2})"),
      Read<quorvel::Room>(R"({"id":1,"param":{"triggers":{"b":2}}})"),
  };
  auto trig = PrepareAddApplicationForTriggers(rooms);
  EXPECT_EQ(trig.ID, "morv-triggers");
  // Config keys are room ids. For the duplicate id 1, the later room's triggers ({"b":2}) win, and
  // a room without triggers maps to null.
  EXPECT_EQ(Text(OJson(trig.Config)), R"({"1":{"b":2},"2":null})");
  ASSERT_EQ(trig.Services->size(), 1u);
  EXPECT_EQ(*(*trig.Services)[0].Name, "morvex");
}

}  // namespace
}  // namespace corvane::tarsel::processor
