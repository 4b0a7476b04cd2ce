/*
 * Tests the site-structure GraphQL client against a fake HTTPS server whose certificate comes from
 * a test CA. Each test gets a fresh server, and opt_ points at its /graphql URL with hub, site and
 * token set. The test then scripts answers with Enqueue or answers every request through a
 * handler. It checks what the server recorded: method, headers, exact JSON bodies, and the lines
 * logged. Other tests cover error texts, settings checked before sending, keeping the token off
 * plain HTTP, and sync, which lists the cloud's ids, deletes the ones missing on the hub and then
 * adds every hub item.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_https.hpp"
#include "support/log_capture.hpp"
#include "support/pki.hpp"
#include "tarsel/client.hpp"

namespace corvane::tarsel {
namespace {

using quorvel::Json;
using testing::FakeHttpsServer;
using testing::HttpResponse;

// The PKI lives for the whole suite, while the CA trust, the server and the options are rebuilt
// before each test.
class GraphClientTest : public ::testing::Test {
 protected:
  // gtest calls these static hooks once around all the suite's tests, so pki_ is shared by every
  // test and freed at the end.
  static void SetUpTestSuite() { pki_ = new testing::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    // Created before the server and any client, so the test CA is trusted when Make builds a
    // client.
    trust_ = std::make_unique<testing::ScopedCaTrust>(pki_->CaCert());
    srv_ = std::make_unique<FakeHttpsServer>(*pki_);
    // Each request times out after five seconds.
    opt_.SetHTTPClient(NewCurlHttpClient(std::chrono::seconds(5)));
    // Every request goes to the fake server's /graphql path, which the first test checks.
    opt_.SetBaseURL(srv_->Url("/graphql"));
    opt_.SetHubID("hub-1");
    opt_.SetSiteID("site-1");
    opt_.SetToken("tok-secret");
  }

  // Builds a new client from opt_ as it is at the call, so a test may change opt_ first.
  std::shared_ptr<Client> Make() { return NewClient({&opt_}); }

  // The parsed bodies of every request so far.
  std::vector<Json> Bodies() const {
    std::vector<Json> out;
    // Json::parse throws on a body that is not JSON, so this is only for tests whose requests are
    // all JSON.
    for (const auto& r : srv_->Requests()) out.push_back(Json::parse(r.body));
    return out;
  }

  static testing::TestPki* pki_;
  std::unique_ptr<testing::ScopedCaTrust> trust_;
  std::unique_ptr<FakeHttpsServer> srv_;
  Option opt_;
};
testing::TestPki* GraphClientTest::pki_ = nullptr;

template <class T>
T Read(std::string_view json) {
  // value() throws when the text cannot be read, so a bad literal fails the test right here.
  return quorvel::ReadRecordText<T>(json).value();
}

// Sends each mutation once, in table order, then checks method, path, headers, query text,
// variables, whole bodies and the logged lines.
TEST_F(GraphClientTest, MutationBodiesAndHeaders) {
  testing::LogCapture cap;
  auto c = Make();
  // The service address carries rn:zw and ad:1, which the device bodies below show as
  // adapterResource zw and adapterAddress 1, while address 7 comes from the zelk address.
  auto dev = Read<quorvel::Device>(
      R"({"id":7,"zelk":{"address":"7"},"services":{"s":{"addr":"/rt:dev/rn:zw/ad:1/sv:s/ad:7"}}})");
  // Room 2 turns into locationRef {type Room, id 2} in both thing bodies.
  auto thing = Read<quorvel::Thing>(R"({"id":3,"addr":"/rt:dev/rn:zw/ad:1/ad:3","room":2})");
  // The room's client name becomes the location name Hall, sent with type Room.
  auto room = Read<quorvel::Room>(R"({"id":2,"client":{"name":"Hall"}})");
  // The area's type, floor, is sent as subType under type Area.
  auto area = Read<quorvel::Area>(R"({"id":4,"name":"Up","type":"floor"})");
  GatewayService gw{.Name = "sysorm",
                    .Address = "pt:j1/mt:cmd/rt:app/rn:sysorm/ad:1",
                    .Enabled = true,
                    .Props = nullptr,
                    .Interfaces = {"cmd.backup.execute", "cmd.restore.execute"},
                    .Metadata = nullptr};

  struct Case {
    std::function<Status()> call;
    const char* query;
    const char* inputKey;  // the member of "variables" holding the input, besides "gateway"
  };
  // The indexes used below refer to this order: 2 is DeleteDevice, 8 DeleteRoom, 11 DeleteArea, 12
  // and 13 the applications, and 14 the gateway service. The edit and delete device queries indent
  // id with a tab where the others use spaces, and each text is matched exactly.
  const Case cases[] = {
      {[&] { return c->AddDevice(dev); },
       "mutation ($gateway: ID!, $device: AddDevice!) {\n  addDevice(gateway: $gateway, device: "
       "$device) {\n    id\n  }\n}",
       "device"},
      {[&] { return c->UpdateDevice(dev); },
       "mutation ($gateway: ID!, $device: EditDevice!) {\n  editDevice(gateway: $gateway, device: "
       "$device) {\n\tid\n  }\n}",
       "device"},
      {[&] { return c->DeleteDevice("7"); },
       "mutation ($gateway: ID!, $device: ID!) {\n  deleteDevice(gateway: $gateway, device: "
       "$device) {\n\tid\n  }\n}",
       "device"},
      {[&] { return c->AddThing(thing); },
       "mutation ($gateway: ID!, $thing: AddThing!) {\n  addThing(gateway: $gateway, thing: "
       "$thing) {\n    id\n  }\n}",
       "thing"},
      {[&] { return c->EditThing(thing); },
       "mutation ($gateway: ID!, $thing: EditThing!) {\n  editThing(gateway: $gateway, thing: "
       "$thing) {\n    id\n  }\n}",
       "thing"},
      {[&] { return c->DeleteThing("3"); },
       "mutation ($gateway: ID!, $thing: ID!) {\n  deleteThing(gateway: $gateway, thing: $thing) "
       "{\n    id\n  }\n}",
       "thing"},
      {[&] { return c->AddRoom(room); },
       "mutation ($gateway: ID!, $location: AddLocation!) {\n  addLocation(gateway: $gateway, "
       "location: $location) {\n    id\n  }\n}",
       "location"},
      {[&] { return c->EditRoom(room); },
       "mutation ($gateway: ID!, $location: EditLocation!) {\n  editLocation(gateway: $gateway, "
       "location: $location) {\n    id\n  }\n}",
       "location"},
      {[&] { return c->DeleteRoom("2"); },
       "mutation ($gateway: ID!, $location: ID!, $locationType: LocationType!) {\n  "
       "deleteLocation(gateway: $gateway, location: $location, locationType: $locationType) {\n "
       "   id\n  }\n}",
       "location"},
      {[&] { return c->AddArea(area); },
       "mutation ($gateway: ID!, $location: AddLocation!) {\n  addLocation(gateway: $gateway, "
       "location: $location) {\n    id\n  }\n}",
       "location"},
      {[&] { return c->EditArea(area); },
       "mutation ($gateway: ID!, $location: EditLocation!) {\n  editLocation(gateway: $gateway, "
       "location: $location) {\n    id\n  }\n}",
       "location"},
      {[&] { return c->DeleteArea("4"); },
       "mutation ($gateway: ID!, $location: ID!, $locationType: LocationType!) {\n  "
       "deleteLocation(gateway: $gateway, location: $location, locationType: $locationType) {\n "
       "   id\n  }\n}",
       "location"},
      {[&] { return c->AddApplication(std::vector<quorvel::Mode>{}); },
       "mutation ($gateway: ID!, $application: AddApplication!) {\n  addApplication(gateway: "
       "$gateway, application: $application) {\n    id\n  }\n}",
       "application"},
      {[&] { return c->EditApplication(std::vector<quorvel::Timer>{}); },
       "mutation ($gateway: ID!, $application: EditApplication!) {\n  editApplication(gateway: "
       "$gateway, application: $application) {\n    id\n  }\n}",
       "application"},
      {[&] { return c->AddGatewayService(gw); },
       "mutation ($gateway: ID!, $service: GatewayService!) {\n  addGatewayService(gateway: "
       "$gateway, service: $service) {\n    id\n  }\n}",
       "service"},
  };
  // A handler rather than a script, so all fifteen calls get the same empty data answer.
  srv_->SetHandler(
      [](const auto&) { return HttpResponse{.status = 200, .body = R"({"data":{}})"}; });
  // ASSERT stops at the first failing call, and the message names its query.
  for (const auto& row : cases) ASSERT_TRUE(row.call().has_value()) << row.query;

  auto reqs = srv_->Requests();
  // Exactly one request per call: nothing is retried or skipped.
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(cases[i].query);
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].path, "/graphql");
    EXPECT_EQ(reqs[i].Header("authorization"), "Bearer tok-secret");
    EXPECT_EQ(reqs[i].Header("content-type"), "application/json");
    // Each body must end with a newline after the closing brace. The parse that follows would
    // accept the body either way.
    ASSERT_TRUE(reqs[i].body.ends_with("}\n"));
    auto body = Json::parse(reqs[i].body);
    // operationName is always present, as an empty string.
    EXPECT_EQ(body["operationName"], "");
    EXPECT_EQ(body["query"], cases[i].query);
    EXPECT_EQ(body["variables"]["gateway"], "hub-1");
    EXPECT_TRUE(body["variables"].contains(cases[i].inputKey));
  }
  // Whole bodies of a few, byte for byte.
  EXPECT_EQ(
      reqs[2].body,
      R"({"operationName":"","query":"mutation ($gateway: ID!, $device: ID!) {\n  deleteDevice(gateway: $gateway, device: $device) {\n\tid\n  }\n}","variables":{"gateway":"hub-1","device":"7"}})"
      "\n");
  // DeleteRoom and DeleteArea send the same query text. Only locationType, Room or Area, tells
  // them apart.
  EXPECT_EQ(Json::parse(reqs[8].body)["variables"]["locationType"], "Room");
  EXPECT_EQ(Json::parse(reqs[11].body)["variables"]["locationType"], "Area");
  // origin comes from the hub ID in opt_, hub-1, not from the device record.
  EXPECT_EQ(Json::parse(reqs[0].body)["variables"]["device"]["origin"], "hub-1");
  EXPECT_EQ(Json::parse(reqs[1].body)["variables"]["device"]["address"], "7");
  // Even an empty Mode list gives an application with a fixed id, and an empty Timer list is sent
  // as config {"timers":null}.
  EXPECT_EQ(Json::parse(reqs[12].body)["variables"]["application"]["id"], "morv-modes");
  EXPECT_EQ(Json::parse(reqs[13].body)["variables"]["application"]["config"],
            Json::parse(R"({"timers":null})"));
  // Every body byte for byte, and the lines logged on the way.
  const char* const wantBodies[] = {
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $device: AddDevice!) {\n  addDevice(gateway: $gateway)"
      R"(, device: $device) {\n    id\n  }\n}","variables":{"gateway":"hub-1","device":{"id":"7")"
      R"(,"address":"7","adapterService":"zwave-ad","adapterResource":"zw","adapterAddress":"1")"
      R"(,"group":"","name":null,"model":"","modelAlias":"","locationRef":null,"origin":"hub-1")"
      R"(,"services":[{"name":"s","address":"/rt:dev/rn:zw/ad:1/sv:s/ad:7","enabled":false)"
      R"(,"props":null,"interfaces":[],"metadata":null}],"thingRef":null,"metadata":null)"
      R"(,"type":null}}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $device: EditDevice!) {\n  editDevice(gateway: $gateway)"
      R"(, device: $device) {\n\tid\n  }\n}","variables":{"gateway":"hub-1","device":{"id":"7")"
      R"(,"address":"7","adapterService":"zwave-ad","adapterResource":"zw","adapterAddress":"1")"
      R"(,"group":"","name":null,"model":"","modelAlias":"","locationRef":null,"origin":"hub-1")"
      R"(,"services":[{"name":"s","address":"/rt:dev/rn:zw/ad:1/sv:s/ad:7","enabled":false)"
      R"(,"props":null,"interfaces":[],"metadata":null}],"thingRef":null,"metadata":null)"
      R"(,"type":null}}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $device: ID!) {\n  deleteDevice(gateway: $gateway, device: $device) {\n\tid\n  }\n}")"
      R"(,"variables":{"gateway":"hub-1","device":"7"}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $thing: AddThing!) {\n  addThing(gateway: $gateway, thing: $thing) {\n    id\n  }\n}")"
      R"(,"variables":{"gateway":"hub-1","thing":{"id":"3","name":"","address":"3")"
      R"(,"adapterService":"zwave-ad","adapterResource":"zw","adapterAddress":"1","properties":{})"
      R"(,"locationRef":{"type":"Room","id":"2"},"services":[],"metadata":null}}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $thing: EditThing!) {\n  editThing(gateway: $gateway)"
      R"(, thing: $thing) {\n    id\n  }\n}","variables":{"gateway":"hub-1","thing":{"id":"3")"
      R"(,"name":"","address":"3","adapterService":"zwave-ad","adapterResource":"zw")"
      R"(,"adapterAddress":"1","properties":null,"locationRef":{"type":"Room","id":"2"})"
      R"(,"services":[],"metadata":null}}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $thing: ID!) {\n  deleteThing(gateway: $gateway, thing: $thing) {\n    id\n  }\n}")"
      R"(,"variables":{"gateway":"hub-1","thing":"3"}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $location: AddLocation!) {\n  addLocation(gateway: $gateway)"
      R"(, location: $location) {\n    id\n  }\n}","variables":{"gateway":"hub-1")"
      R"(,"location":{"id":"2","name":"Hall","type":"Room","subType":null,"locationRef":null)"
      R"(,"origin":"hub-1","services":null,"metadata":{"heating":{"desired":0,"target":0}}}}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $location: EditLocation!) {\n  editLocation(gateway: $gateway)"
      R"(, location: $location) {\n    id\n  }\n}","variables":{"gateway":"hub-1")"
      R"(,"location":{"id":"2","name":"Hall","type":"Room","origin":"hub-1","locationRef":null)"
      R"(,"subType":null,"services":null,"metadata":{"heating":{"desired":0,"target":0}}}}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!, $location: ID!)"
      R"(, $locationType: LocationType!) {\n  deleteLocation(gateway: $gateway)"
      R"(, location: $location, locationType: $locationType) {\n    id\n  }\n}")"
      R"(,"variables":{"gateway":"hub-1","location":"2","locationType":"Room"}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $location: AddLocation!) {\n  addLocation(gateway: $gateway)"
      R"(, location: $location) {\n    id\n  }\n}","variables":{"gateway":"hub-1")"
      R"(,"location":{"id":"4","name":"Up","type":"Area","subType":"floor","locationRef":null)"
      R"(,"origin":"hub-1","services":null,"metadata":null}}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $location: EditLocation!) {\n  editLocation(gateway: $gateway)"
      R"(, location: $location) {\n    id\n  }\n}","variables":{"gateway":"hub-1")"
      R"(,"location":{"id":"4","name":"Up","type":"Area","origin":"hub-1","locationRef":null)"
      R"(,"subType":"floor","services":null,"metadata":null}}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!, $location: ID!)"
      R"(, $locationType: LocationType!) {\n  deleteLocation(gateway: $gateway)"
      R"(, location: $location, locationType: $locationType) {\n    id\n  }\n}")"
      R"(,"variables":{"gateway":"hub-1","location":"4","locationType":"Area"}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $application: AddApplication!) {\n  addApplication(gateway: $gateway)"
      R"(, application: $application) {\n    id\n  }\n}","variables":{"gateway":"hub-1")"
      R"(,"application":{"id":"morv-modes","version":null,"metadata":null,"config":{"modes":null})"
      R"(,"services":[{"name":"morvex","address":"pt:j1/mt:cmd/rt:app/rn:morvex/ad:1")"
      R"(,"enabled":true,"props":{},"interfaces":["cmd.pd7.request","evt.pd7.notify")"
      R"(,"evt.pd7.response"],"metadata":null}]}}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $application: EditApplication!) {\n  editApplication(gateway: $gateway)"
      R"(, application: $application) {\n    id\n  }\n}","variables":{"gateway":"hub-1")"
      R"(,"application":{"id":"morv-timers","version":null,"metadata":null)"
      R"(,"config":{"timers":null},"services":[{"name":"morvex")"
      R"(,"address":"pt:j1/mt:cmd/rt:app/rn:morvex/ad:1","enabled":true,"props":{})"
      R"(,"interfaces":["cmd.pd7.request","evt.pd7.notify","evt.pd7.response"])"
      R"(,"metadata":null}]}}})",
      R"({"operationName":"","query":"mutation ($gateway: ID!)"
      R"(, $service: GatewayService!) {\n  addGatewayService(gateway: $gateway)"
      R"(, service: $service) {\n    id\n  }\n}","variables":{"gateway":"hub-1")"
      R"(,"service":{"name":"sysorm","address":"pt:j1/mt:cmd/rt:app/rn:sysorm/ad:1")"
      R"(,"enabled":true,"props":null,"interfaces":["cmd.backup.execute","cmd.restore.execute"])"
      R"(,"metadata":null}}})"};
  // One expected body per call, so a new row in cases needs a new body too. The bodies also fix
  // the key order: AddLocation sends subType before locationRef, while EditLocation sends origin
  // right after type. AddThing sends properties as {}, EditThing as null. The room carries heating
  // metadata of zeros, the area null. Both applications add a morvex service the inputs never
  // mention.
  ASSERT_EQ(std::size(wantBodies), reqs.size());
  // The newline is appended here because the literals leave it out.
  for (size_t i = 0; i < reqs.size(); ++i)
    EXPECT_EQ(reqs[i].body, std::string(wantBodies[i]) + "\n");
  // A thing's address has levels the converter skips, each with a debug line of its own.
  const std::vector<std::string> wantLines = {"debug <site-struct> Adding device 7",
                                              "debug <site-struct> Updating device 7",
                                              "debug <site-struct> Deleting device 7",
                                              "debug <site-struct> Adding thing 3",
                                              "debug Invalid input",
                                              "debug <site-struct> Editing thing 3",
                                              "debug Invalid input",
                                              "debug <site-struct> Deleting thing 3",
                                              "debug <site-struct> Adding room 2",
                                              "debug <site-struct> Editing room 2",
                                              "debug <site-struct> Deleting room 2",
                                              "debug <site-struct> Adding area 4",
                                              "debug <site-struct> Editing area 4",
                                              "debug <site-struct> Deleting area 4",
                                              "debug <site-struct> Adding gateway service sysorm"};
  // The two application calls log nothing, so fifteen calls give fifteen lines: thirteen
  // announcements plus the two Invalid input lines.
  EXPECT_EQ(cap.LinesWithLevel(), wantLines);
  // Compared as parsed JSON, so this check does not depend on key order.
  EXPECT_EQ(
      Json::parse(reqs[14].body)["variables"]["service"],
      Json::parse(
          R"({"name":"sysorm","address":"pt:j1/mt:cmd/rt:app/rn:sysorm/ad:1","enabled":true,"props":null,"interfaces":["cmd.backup.execute","cmd.restore.execute"],"metadata":null})"));
}

// The FireAlarm settings are passed through unchanged as the application config, under a fixed id
// with version and metadata null.
TEST_F(GraphClientTest, FireAlarmApplication) {
  auto c = Make();
  // Enqueue answers one request. "{}" has no errors, so it counts as success.
  srv_->Enqueue({.status = 200, .body = "{}"});
  quorvel::MorvServices svc;
  svc.FireAlarm = Json::parse(R"({"enabled":true})");
  ASSERT_TRUE(c->AddApplication(svc).has_value());
  // at(0) throws if no request was made, which fails the test.
  auto app = Bodies().at(0)["variables"]["application"];
  EXPECT_EQ(app["id"], "morv-fire-alarm-services");
  EXPECT_TRUE(app["version"].is_null());
  EXPECT_TRUE(app["metadata"].is_null());
  EXPECT_EQ(app["config"], svc.FireAlarm);
  EXPECT_EQ(app["services"][0]["name"], "morvex");
}

// Each error answer must give an exact text. GraphQL messages are joined as "[ a; b; ]" with their
// paths left out, and any status other than 200 becomes "invalid status code", whatever the body.
TEST_F(GraphClientTest, Failures) {
  testing::LogCapture cap;
  auto c = Make();
  struct Case {
    HttpResponse answer;
    const char* want;
  };
  const Case cases[] = {
      {{.status = 200, .body = R"({"errors":[{"message":"x"}]})"}, "[ x; ]"},
      {{.status = 200, .body = R"({"errors":[{"message":"a","path":["p"]},{"message":"b"}]})"},
       "[ a; b; ]"},
      {{.status = 500, .body = "upstream {exploded} %s"}, "invalid status code"},
      {{.status = 401, .body = "no"}, "invalid status code"},
  };
  // The answers are scripted, so each DeleteArea consumes exactly one of them, in table order.
  for (const auto& cs : cases) {
    srv_->Enqueue(cs.answer);
    auto r = c->DeleteArea("1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), cs.want);
  }
  EXPECT_TRUE(cap.Contains("upstream {exploded} %s"));  // logged as data
  // A body that is not JSON fails, but an empty errors list, or errors set to null, counts as
  // success.
  srv_->Enqueue({.status = 200, .body = "not json"});
  EXPECT_FALSE(c->DeleteArea("1").has_value());
  srv_->Enqueue({.status = 200, .body = R"({"errors":[]})"});
  EXPECT_TRUE(c->DeleteArea("1").has_value());
  srv_->Enqueue({.status = 200, .body = R"({"errors":null,"data":{"x":1}})"});
  EXPECT_TRUE(c->DeleteArea("1").has_value());
}

// Each row leaves out a setting and expects a fixed text without any request being sent. With
// neither site nor base URL, SyncRooms reports the site, while AddArea, which needs no site,
// reports the base URL. A sync error is prefixed with what it was doing.
TEST_F(GraphClientTest, SettingsChecksSendNothing) {
  struct Case {
    std::function<void(Option&)> setup;
    std::function<Status(Client&)> call;
    const char* want;
  };
  const Case cases[] = {
      {[](Option& o) {
         o = Option();
         o.SetBaseURL("https://127.0.0.1:1/x");
       },
       [](Client& c) { return c.DeleteDevice("1"); }, "hubid not configured"},
      {[](Option& o) {
         o = Option();
         o.SetBaseURL("https://127.0.0.1:1/x");
       },
       [](Client& c) { return c.SyncDevices({}); }, "hubid not configured"},
      {[](Option& o) {
         o = Option();
         o.SetHubID("h");
       },
       [](Client& c) { return c.SyncRooms({}); }, "site ID not configured"},
      {[](Option& o) {
         o = Option();
         o.SetHubID("h");
       },
       [](Client& c) { return c.AddArea(quorvel::Area{}); }, "baseurl not configured"},
      {[](Option& o) {
         o = Option();
         o.SetHubID("h");
         o.SetSiteID("s");
       },
       [](Client& c) { return c.SyncAreas({}); }, "finding areas: baseurl not configured"},
  };
  for (const auto& cs : cases) {
    Option o;
    cs.setup(o);
    // Every row gets an HTTP client, so a missing one is never the reported failure.
    o.SetHTTPClient(NewCurlHttpClient(std::chrono::seconds(5)));
    auto r = cs.call(*NewClient({&o}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), cs.want);
  }
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

TEST_F(GraphClientTest, TokenOnlyOverHttps) {
  testing::LogCapture cap;
  Option o = opt_;
  // Same port as the fake server, but with the http scheme.
  o.SetBaseURL("http://127.0.0.1:" + std::to_string(srv_->port()) + "/graphql");
  auto r = NewClient({&o})->DeleteThing("1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Contains("https"));
  EXPECT_FALSE(r.error().Contains("tok-secret"));
  EXPECT_FALSE(cap.Contains("tok-secret"));
  EXPECT_EQ(srv_->RequestCount(), 0u);
}

TEST_F(GraphClientTest, TokenSettersAndNewClientCopies) {
  opt_.SetToken("   ");  // blank: the old token stays
  EXPECT_EQ(opt_.GetToken(), "tok-secret");
  // std::nullopt also keeps the previous token.
  opt_.SetToken(std::nullopt);
  EXPECT_EQ(opt_.GetToken(), "tok-secret");
  // Surrounding white space, newline included, is trimmed away.
  opt_.SetSiteID("  s2 \n");
  EXPECT_EQ(opt_.GetSiteID(), "s2");

  Option noToken;
  noToken.SetHTTPClient(opt_.GetHTTPClient());
  noToken.SetBaseURL(opt_.GetBaseURL());
  noToken.SetHubID("hub-2");
  Option later;
  later.SetHubID("hub-3");
  // Later options override the fields they set: hub-3 wins over hub-2. Base URL and HTTP client
  // come from noToken, because later sets neither.
  auto c = NewClient({&noToken, &later});
  noToken.SetHubID("changed-after");  // the client keeps its own copy
  EXPECT_EQ(c->Options().GetHubID(), "hub-3");

  srv_->Enqueue({.status = 200, .body = "{}"});
  ASSERT_TRUE(c->DeleteThing("1").has_value());
  auto req = srv_->Requests().at(0);
  // No token was set in any option, so the header is absent altogether, not sent empty.
  EXPECT_EQ(req.Header("authorization"), "");
  EXPECT_EQ(req.headers.count("authorization"), 0u);
}

// Builds a site listing answer: {"data":{"site":{"id":"site-1", key: [{"id":...}, ...]}}}.
Json Ids(std::initializer_list<const char*> ids, const char* key) {
  Json list = Json::array();
  for (const char* id : ids) list.push_back({{"id", id}});
  return {{"data", {{"site", {{"id", "site-1"}, {key, list}}}}}};
}

// Answers queries with `cloud` and every mutation with success.
std::function<HttpResponse(const testing::HttpRequest&)> Cloud(Json cloud) {
  // cloud is captured by value, so the handler keeps its own copy after Cloud returns.
  return [cloud](const testing::HttpRequest& r) {
    // Any body without the word mutation is treated as a listing query.
    if (r.body.find("mutation") == std::string::npos) {
      return HttpResponse{.status = 200, .body = cloud.dump()};
    }
    return HttpResponse{.status = 200, .body = R"({"data":{}})"};
  };
}

// Cloud ids 1, 3 and 01 against hub devices 1 and 2: 3 and 01 are deleted, then 1 and 2 are both
// added. That makes five requests, with the listing query first.
TEST_F(GraphClientTest, SyncDeletesStaleThenAddsAllInOrder) {
  auto c = Make();
  srv_->SetHandler(Cloud(Ids({"1", "3", "01"}, "devices")));
  auto devs = std::vector<quorvel::Device>{Read<quorvel::Device>(R"({"id":1})"),
                                           Read<quorvel::Device>(R"({"id":2})")};
  ASSERT_TRUE(c->SyncDevices(devs).has_value());
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // The listing body is matched exactly: the site ID is written into the query text, with no
  // variables and no operationName.
  EXPECT_EQ(reqs[0].body,
            R"({  "query": "{    site(id: \"site-1\") {   id   devices {     id   }    }  }" })");
  auto b = Bodies();
  EXPECT_EQ(b[1]["variables"]["device"], "3");
  EXPECT_EQ(b[2]["variables"]["device"], "01");  // text compare: "01" is not 1
  // Device 1 is added again although the cloud already has it, because every hub device is sent
  // after the deletions.
  EXPECT_EQ(b[3]["variables"]["device"]["id"], "1");
  EXPECT_EQ(b[4]["variables"]["device"]["id"], "2");
  EXPECT_TRUE(b[3]["query"].get<std::string>().starts_with(
      "mutation ($gateway: ID!, $device: AddDevice!)"));
}

// For things, rooms and areas, an empty hub list deletes cloud ids 5 and 6 in order. Rooms and
// areas share the locations list, and the query filters it by type.
TEST_F(GraphClientTest, SyncOfEachKind) {
  auto c = Make();
  struct Case {
    const char* listKey;
    const char* queryPart;
    std::function<Status()> sync;
    const char* deleteKey;
  };
  const Case cases[] = {
      {"things", "things {", [&] { return c->SyncThings({}); }, "thing"},
      {"locations", "locations(filter: {type: Room})", [&] { return c->SyncRooms({}); },
       "location"},
      {"locations", "locations(filter: {type: Area})", [&] { return c->SyncAreas({}); },
       "location"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.queryPart);
    srv_->SetHandler(Cloud(Ids({"5", "6"}, cs.listKey)));
    // Requests pile up across rows, so each row counts from the total before it.
    size_t before = srv_->RequestCount();
    ASSERT_TRUE(cs.sync().has_value());
    auto reqs = srv_->Requests();
    ASSERT_EQ(reqs.size(), before + 3);  // an empty hub list deletes everything
    EXPECT_NE(reqs[before].body.find(cs.queryPart), std::string::npos);
    // The listing query is sent on a single line, with no newline or tab.
    EXPECT_EQ(reqs[before].body.find('\n'), std::string::npos);
    EXPECT_EQ(reqs[before].body.find('\t'), std::string::npos);
    EXPECT_EQ(Json::parse(reqs[before + 1].body)["variables"][cs.deleteKey], "5");
    EXPECT_EQ(Json::parse(reqs[before + 2].body)["variables"][cs.deleteKey], "6");
  }
}

TEST_F(GraphClientTest, SyncFailuresAreWrappedAndStop) {
  auto c = Make();
  // A 503 on the listing query ends the sync with a fixed text, prefixed finding areas.
  srv_->Enqueue({.status = 503, .body = "busy"});
  auto r = c->SyncAreas({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "finding areas: bad response from site structure");

  int n = 0;
  // n counts mutations. Thing 1 is not in the cloud list 9, 8, so the first mutation deletes 9,
  // and that one fails.
  srv_->SetHandler([&n](const testing::HttpRequest& req) {
    if (req.body.find("mutation") == std::string::npos) {
      return HttpResponse{.status = 200, .body = Ids({"9", "8"}, "things").dump()};
    }
    ++n;
    return HttpResponse{.status = 200, .body = R"({"errors":[{"message":"denied"}]})"};
  });
  r = c->SyncThings({Read<quorvel::Thing>(R"({"id":1})")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "deleting thing: [ denied; ]");
  EXPECT_EQ(n, 1);  // the first failure ends the sync

  srv_->SetHandler([](const testing::HttpRequest& req) {
    if (req.body.find("mutation") == std::string::npos) {
      // things set to null counts as no cloud items, so the sync goes straight to adding thing 1,
      // which gets a 500.
      return HttpResponse{.status = 200, .body = R"({"data":{"site":{"id":"s","things":null}}})"};
    }
    return HttpResponse{.status = 500, .body = ""};
  });
  r = c->SyncThings({Read<quorvel::Thing>(R"({"id":1})")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "adding thing: invalid status code");

  // things given as a string is not a list, so the sync fails.
  srv_->SetHandler([](const testing::HttpRequest&) {
    return HttpResponse{.status = 200, .body = R"({"data":{"site":{"things":"nope"}}})"};
  });
  EXPECT_FALSE(c->SyncThings({}).has_value());
}

TEST_F(GraphClientTest, TransportErrorIsReturned) {
  auto c = Make();
  // With the server stopped, the connection fails, and the error names the POST and the URL.
  srv_->Stop();
  auto r = c->DeleteRoom("1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Contains("Post \"https://127.0.0.1:"));
}

}  // namespace
}  // namespace corvane::tarsel
