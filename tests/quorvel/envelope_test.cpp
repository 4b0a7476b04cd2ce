/*
 * Checks how Zelk messages become notify and response envelopes, how typed components are read out
 * of them, the exact JSON text written for requests, and how a Site is assembled from a response's
 * param. Msg wraps raw JSON text as an object-valued message so that parsing is exercised on each
 * path, including broken text. Fixture supplies the recorded site param, which is spliced into a
 * response so the counts can be checked.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quorvel/envelope.hpp"

namespace corvane::quorvel {
namespace {

// The whole file is returned as one string.
std::string Fixture(const char* name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value is passed as unparsed text, so the tests can hand in malformed or empty JSON.
zelk::ZelkMessage Msg(const char* type, std::string val) {
  zelk::ZelkMessage m;
  m.Type = type;
  m.ValueType = "object";
  m.ValueObj = std::move(val);
  return m;
}

TEST(Envelope, NotifyFromMessage) {
  // The component is "room", so GetRoom reads param as a Room while GetDevice yields nothing even
  // though param parses.
  auto n = ZelkToNotify(Msg("evt.pd7.notify",
                            R"({"cmd":"edit","component":"room","id":4,"success":true,)"
                            R"("param":{"id":4,"alias":"Den"},"changes":{"triggers":{}}})"));
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(n->Cmd, "edit");
  EXPECT_EQ(n->Component, "room");
  EXPECT_EQ(n->Id, Json(4));
  ASSERT_TRUE(n->GetRoom().has_value());
  EXPECT_EQ(n->GetRoom()->Alias, "Den");
  EXPECT_FALSE(n->GetDevice().has_value());  // another component
  ASSERT_TRUE(n->ChangesRaw.has_value());
  EXPECT_TRUE(n->ChangesRaw->contains("triggers"));

  // The type must match exactly; even a trailing space gives "wrong zelk msg type".
  const std::pair<const char*, const char*> bad[] = {
      {"evt.pd7.response", "wrong zelk msg type"},
      {"evt.pd7.notify ", "wrong zelk msg type"},
  };
  for (const auto& [type, want] : bad) {
    auto r = ZelkToNotify(Msg(type, "{}"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), want);
  }
  // A cmd that is not text, truncated JSON and an empty value all fail, without a fixed error
  // text.
  EXPECT_FALSE(ZelkToNotify(Msg("evt.pd7.notify", R"({"cmd":5})")).has_value());
  EXPECT_FALSE(ZelkToNotify(Msg("evt.pd7.notify", R"({"cmd":)")).has_value());
  EXPECT_FALSE(ZelkToNotify(Msg("evt.pd7.notify", "")).has_value());
}

TEST(Envelope, NotifyGettersNeedAReadableParam) {
  // A failed read is already reported by EXPECT_TRUE; the default Notify keeps the check below it
  // meaningful.
  auto read = [](const char* text) {
    auto n = ReadRecordText<Notify>(text);
    EXPECT_TRUE(n.has_value());
    return n.value_or(Notify{});
  };
  EXPECT_FALSE(read(R"({"component":"device"})").GetDevice().has_value());
  EXPECT_FALSE(read(R"({"component":"device","param":{"id":"x"}})").GetDevice().has_value());
  // A null param reads as a default device, so the getter succeeds, while an absent param or an id
  // of the wrong type fails.
  EXPECT_TRUE(read(R"({"component":"device","param":null})").GetDevice().has_value());
  EXPECT_TRUE(read(R"({"component":"timer","param":{"id":2}})").GetTimer().has_value());
  EXPECT_TRUE(read(R"({"component":"shortcut","param":{"id":2}})").GetShortcut().has_value());
  EXPECT_TRUE(read(R"({"component":"thing","param":{"id":2}})").GetThing().has_value());
  EXPECT_TRUE(read(R"({"component":"area","param":{"id":2}})").GetArea().has_value());
}

TEST(Envelope, GetRequestIsWrittenExactly) {
  Request r;
  r.Cmd = "get";
  r.Param.emplace().Components = {"thing", "device", "room", "area"};
  // An unset component is written as null, and no requestId key appears when none was set.
  EXPECT_EQ(
      EncodeText(r).value(),
      R"({"cmd":"get","component":null,"param":{"components":["thing","device","room","area"]}})");
  Request reset;
  reset.Cmd = "delete";
  reset.Component = "config";
  reset.Param.emplace();
  reset.RequestID = 1000;
  // A set requestId is written after param, and an emplaced but empty Param is written as {}.
  EXPECT_EQ(EncodeText(reset).value(),
            R"({"cmd":"delete","component":"config","param":{},"requestId":1000})");
}

TEST(Envelope, SiteFromFixtureResponse) {
  // The fixture's site param is spliced into a response body, so the counts below are those of the
  // fixture.
  auto resp = ZelkToResponse(
      Msg("evt.pd7.response", R"({"cmd":"get","requestId":"r1","success":true,"param":)" +
                                  Fixture("site_param.json") + "}"));
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(resp->RequestID, Json("r1"));
  Site s = SiteFromResponse(*resp);
  EXPECT_EQ(s.Devices.size(), 40u);
  EXPECT_EQ(s.Things.size(), 10u);
  EXPECT_EQ(s.Rooms.size(), 9u);
  EXPECT_EQ(s.Areas.size(), 3u);
  EXPECT_EQ(s.Shortcuts.size(), 4u);
  EXPECT_EQ(s.Modes.size(), 4u);
  ASSERT_EQ(s.Timers.size(), 3u);
  EXPECT_EQ(s.Timers[2].Action.Type, "custom");  // read from lower-case keys
  ASSERT_TRUE(s.House.has_value());
  EXPECT_EQ(s.House->Time, "2026-11-02T18:04:05.123+01:00");
  EXPECT_EQ(s.Services.FireAlarm["siren"]["duration"], 120);
  // The fixture has no hub and no site id, so these stay absent and zero.
  EXPECT_FALSE(s.Hub.has_value());
  EXPECT_EQ(s.ID, 0);
  // Device 5's first service address must lead back to device 5.
  const Device* d = s.GetDeviceByServiceAddress(s.Devices[5].Service.begin()->second.Addr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ID, s.Devices[5].ID);
}

TEST(Envelope, PartialResponseKeepsTheReadableParts) {
  // Each component list is read on its own: a device that is not a list and areas with one bad
  // element both come out empty, while the rooms still load.
  auto resp = ReadRecordText<Response>(
      R"({"param":{"device":{"not":"a list"},"room":[{"id":1},{"id":2}],"area":[{"id":"bad"}],)"
      R"("Thing":[{"id":3}],"mode":null}})");
  ASSERT_TRUE(resp.has_value());
  Site s = SiteFromResponse(*resp);
  EXPECT_TRUE(s.Devices.empty());
  EXPECT_EQ(s.Rooms.size(), 2u);
  EXPECT_TRUE(s.Areas.empty());   // one bad element spoils the list
  EXPECT_TRUE(s.Things.empty());  // component keys are matched exactly
  EXPECT_FALSE(s.House.has_value());
  EXPECT_TRUE(s.Services.FireAlarm.is_null());

  // A response without param yields a site with no structure, but a param that is a list makes the
  // Response itself unreadable.
  auto none = ReadRecordText<Response>(R"({"success":false,"errors":"busy"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(SiteFromResponse(*none).HasStructure());
  EXPECT_FALSE(ReadRecordText<Response>(R"({"param":[1]})").has_value());
}

}  // namespace
}  // namespace corvane::quorvel
