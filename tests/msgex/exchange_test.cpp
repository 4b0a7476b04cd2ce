// Forwarding on the loop over in-memory broker clients: routing, echo suppression, compressed
// responses, enrichment, connection events and the start/configure rules.
#include <set>

#include "msgex/exchange_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "zelk/compressor.hpp"

namespace corvane::msgex::test {
namespace {

using Via = testing::Published::Via;

// Device event topic used by several tests. It matches the first route's filter
// "pt:j1/mt:evt/rt:dev/+/+/+/+" because exactly four segments follow rt:dev: rn:zw, ad:1,
// sv:meter_elec and ad:3_0.
const std::string kDevTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:meter_elec/ad:3_0";

// Each test here starts with the five routes below installed and the exchange started. Tests drive
// the in-memory local and cloud clients and then check what each one was asked to publish.
struct Loops : ExchangeFixture {
  void SetUp() override {
    ExchangeFixture::SetUp();
    // Every route carries the prefix "site-42/". Local topics matching a filter go up with the
    // prefix added, and cloud topics under the prefix come down with it removed. The response
    // filter begins with "+", so it covers both pt:j1 and pt:j1c1 responses.
    mex->SetRoutes({Route(2, "pt:j1/mt:evt/rt:dev/+/+/+/+", "site-42/"),
                    Route(3, "pt:j1/mt:cmd/rt:dev/#", "site-42/"),
                    Route(1, "pt:j1/mt:cmd/rt:app/#", "site-42/"),
                    Route(2, "+/mt:rsp/rt:cloud/#", "site-42/"),
                    Route(2, "pt:j1c1/mt:evt/rt:app/#", "site-42/")});
    mex->Start();
  }
  // Builds an evt.meter.report message with a string value through the fixture's Msg helper.
  std::string Event(const std::string& v) { return Msg("evt.meter.report", "string", v); }
  // Reads the tracer size through ml.loop.Call, so the read runs on the loop after the messages it
  // has already queued.
  size_t Traced() {
    return *ml.loop.Call([&] { return mex->Forwarding().Tracer().Size(); });
  }
  // Counts echo records still alive at the loop's current time. Records past their time to live
  // are not counted, as the echo test below relies on.
  size_t EchoRecords() {
    return *ml.loop.Call([&] { return mex->Forwarding().LoopPrevention().Size(ml.loop.Now()); });
  }
};

// Enrichment runs only after SetSiteStructIntegration. The fixture's site index has an entry for
// the service address in kDevTopic, and the added properties come from that entry.
TEST_F(Loops, DeviceEventGoesUpUnderSitePrefixEnriched) {
  mex->SetSiteStructIntegration(site);
  local->Deliver(kDevTopic, Event("5"));
  // WaitForPublications waits until at least this many publications match the filter.
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 1));
  auto p = cloud->PublicationsTo("site-42/#")[0];
  EXPECT_EQ(p.topic, "site-42/" + kDevTopic);
  EXPECT_EQ(p.via, Via::kForward);
  // Forwarded device events go up without the priority flag.
  EXPECT_FALSE(p.priority);
  auto m = Parse(p.payload);
  EXPECT_EQ(std::get<std::string>(m.Value), "5");
  ASSERT_TRUE(m.Properties);
  // Found by the topic cut to its service address; the role is that of the message's service.
  EXPECT_EQ(*m.Properties,
            (zelk::Props{
                {"device_id", "12"}, {"room_id", "4"}, {"thing_id", "7"}, {"thing_role", "main"}}));
}

// Each failed look-up still forwards the message. It differs only in what is logged and whether
// any properties are added.
TEST_F(Loops, EnrichmentMissesLeaveMessageUnchanged) {
  testing::LogCapture cap;
  mex->SetSiteStructIntegration(site);
  // The index knows device ad:2 but not this service on it, so only device_id "13" is added.
  local->Deliver("pt:j1/mt:evt/rt:dev/rn:zw/ad:2/sv:sensor/ad:1", Event("a"));  // device only
  // An unknown device adds no properties and produces the single "Device doesn't exist" log line
  // counted below.
  local->Deliver("pt:j1/mt:evt/rt:dev/rn:zw/ad:9/sv:sensor/ad:1", Event("b"));  // unknown
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 2));
  // Boom makes the look-up fail. The message still goes up, the failure is logged, and the error
  // text is kept as the site-struct LastError.
  site->Boom(true);
  local->Deliver(kDevTopic, Event("c"));  // the look-up crashes
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 3));
  // Cleared so that later deliveries use the normal look-up again.
  site->Boom(false);
  auto pubs = cloud->PublicationsTo("site-42/#");
  EXPECT_EQ(*Parse(pubs[0].payload).Properties, (zelk::Props{{"device_id", "13"}}));
  EXPECT_FALSE(Parse(pubs[1].payload).Properties);
  EXPECT_FALSE(Parse(pubs[2].payload).Properties);
  // Still one: a crashed look-up is not reported as a missing device.
  EXPECT_EQ(cap.Count("<msgex> Device doesn't exist in site-struct"), 1u);
  EXPECT_TRUE(cap.Contains("<msgex> EnrichDeviceMessage operation crashed with error."));
  EXPECT_EQ(diag->SiteStructStats().LastError, "EnrichDeviceMessage crashed with error boom");
  EXPECT_FALSE(cap.Contains("<msgex> Can't get site-struct"));

  // No site to look in is an error with its reason, not a missing device; so is no snapshot.
  site->SetIndex(std::make_shared<const quorvel::DeviceIndex>(Error("site not loaded")));
  local->Deliver(kDevTopic, Event("d"));
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 4));
  // With no index at all, the log reason is "site struct is empty".
  site->SetIndex(nullptr);
  local->Deliver(kDevTopic, Event("e"));
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 5));
  pubs = cloud->PublicationsTo("site-42/#");
  EXPECT_FALSE(Parse(pubs[3].payload).Properties);
  EXPECT_FALSE(Parse(pubs[4].payload).Properties);
  EXPECT_TRUE(cap.Contains("<msgex> Can't get site-struct . Err:site not loaded"));
  EXPECT_TRUE(cap.Contains("<msgex> Can't get site-struct . Err:site struct is empty"));
  // Neither the error index nor the missing index is counted as a missing device.
  EXPECT_EQ(cap.Count("<msgex> Device doesn't exist in site-struct"), 1u);
}

// Only the third delivery is valid. The first two are dropped, each counted in MsgDropped and
// logged once as an unsupported payload.
TEST_F(Loops, BadLocalInputCostsOneMessage) {
  testing::LogCapture cap;
  local->Deliver(kDevTopic, "{not json");
  local->Deliver(kDevTopic, R"({"type":"evt.x","serv":"x"})");  // no val_t
  // 2500 bytes: well-formed but large. It is forwarded, and its size is logged as "2 KB" in the
  // new-message line.
  std::string big(2500, 'x');
  local->Deliver(kDevTopic, Msg("evt.meter.report", "string", big));
  // Only the oversized message reaches the cloud.
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 1));
  EXPECT_EQ(cap.Count("<msgex> API parser . Unsupported payload format . Error: "), 2u);
  EXPECT_EQ(diag->MsgDropped.load(), 2u);
  EXPECT_TRUE(cap.Contains("<msgex> New local msg . topic = " + kDevTopic + " , size = 2 KB "));

  // No route, and a topic that is not a bus address: neither stops the loop.
  local->Deliver("pt:j1/mt:evt/rt:app/rn:none/ad:1", Event("x"));
  // The segment "a:b:c" does not have the prefix:value shape of the other segments, so the topic
  // is rejected with a log line instead of being routed.
  local->Deliver("pt:j1/mt:evt/rt:dev/a:b:c", Event("y"));
  // This valid event reaching the cloud as the second publication shows that the two bad topics
  // did not stop the loop.
  local->Deliver(kDevTopic, Event("after"));
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 2));
  EXPECT_TRUE(cap.Contains("<msgex> No default matching destination"));
  EXPECT_TRUE(cap.Contains("<mgsex> unsupported topic format"));
}

// A token fetch blocked inside auth must not stall forwarding, other commands, or a second request
// for the token.
TEST_F(Loops, TokenFetchHoldsUpNeitherForwardingNorOtherCommands) {
  // With hold set, the fetch blocks until released is set.
  auth->hold = true;
  const std::string mine = "pt:j1/mt:rsp/rt:app/rn:me/ad:1";
  local->Deliver(std::string(kCommandTopic),
                 Msg("cmd.corvane.get_auth_token", "null", {}, mine, "ask-1"));
  // called signals that the fetch has begun. calls counts how many fetches were started.
  ASSERT_TRUE(auth->called.WaitFor(5s));
  ASSERT_EQ(auth->calls.load(), 1);

  // While the fetch waits for the cloud: local traffic goes up, other commands are answered.
  local->Deliver(kDevTopic, Event("during the fetch"));
  // The device event goes up while the fetch is still blocked.
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 1));
  local->Deliver(std::string(kCommandTopic), Msg("cmd.corvane.get_diagnostics", "null", {},
                                                 "pt:j1/mt:rsp/rt:app/rn:diag/ad:1"));
  // A different command is answered while the fetch waits.
  ASSERT_TRUE(local->WaitForPublications("pt:j1/mt:rsp/rt:app/rn:diag/ad:1", 1));
  // A second asker joins the fetch under way. Commands run in order: once the command after it is
  // answered, the second asker has been handled.
  local->Deliver(std::string(kCommandTopic),
                 Msg("cmd.corvane.get_auth_token", "null", {}, mine, "ask-2"));
  local->Deliver(std::string(kCommandTopic), Msg("cmd.corvane.get_diagnostics", "null", {},
                                                 "pt:j1/mt:rsp/rt:app/rn:diag/ad:1"));
  ASSERT_TRUE(local->WaitForPublications("pt:j1/mt:rsp/rt:app/rn:diag/ad:1", 2));
  // Neither asker has been answered yet: both are waiting on the one blocked fetch.
  EXPECT_TRUE(local->PublicationsTo(mine).empty());
  // The second ask started no new fetch.
  EXPECT_EQ(auth->calls.load(), 1);

  // Releasing the fetch answers every waiting asker with the same token. Each answer carries its
  // own correlation ID.
  auth->released.Set();
  ASSERT_TRUE(local->WaitForPublications(mine, 2));
  std::set<std::string> answered;
  for (const auto& p : local->PublicationsTo(mine)) {
    auto rsp = Parse(p.payload);
    EXPECT_EQ(rsp.Type, "evt.corvane.auth_token_report");
    EXPECT_EQ(std::get<std::string>(rsp.Value), "jwt-token-1");
    answered.insert(rsp.CorrelationID);
  }
  EXPECT_EQ(answered, (std::set<std::string>{"ask-1", "ask-2"}));
  EXPECT_EQ(auth->calls.load(), 1);
  // The fetched token is also stored in config.
  EXPECT_EQ(config->AuthToken(), "jwt-token-1");
  // The token appears in nothing published to the cloud.
  for (const auto& p : cloud->Publications())
    EXPECT_FALSE(p.payload.contains("jwt-token-1")) << p.topic;
}

// At most kQueued local commands wait for the worker. Past that, commands are dropped, and the
// warning is logged only once for the whole flood.
TEST_F(Loops, ACommandFloodCostsOneWarningAndNoForwarding) {
  testing::LogCapture cap;
  // The first command's reply waits for a stuck local broker; the worker's queue fills.
  local->HoldPublishes(true);
  const std::string diagTopic = "pt:j1/mt:rsp/rt:app/rn:diag/ad:1";
  const std::string command = Msg("cmd.corvane.get_diagnostics", "null", {}, diagTopic);
  local->Deliver(std::string(kCommandTopic), command);
  // Waiting until the worker is stuck ensures that every command that follows queues instead of
  // running.
  ASSERT_TRUE(local->WaitForHeldCall());
  constexpr size_t kQueued = 100;  // local commands waiting for the worker at most
  // 150 commands against a queue of 100 leave 50 dropped, which is the value MsgQueueDropped must
  // show.
  constexpr size_t kFlood = kQueued + 50;
  for (size_t i = 0; i < kFlood; ++i) local->Deliver(std::string(kCommandTopic), command);
  local->Deliver(kDevTopic, Event("after the flood"));
  // Forwarding runs apart from the command worker, so this event goes up while the queue is full.
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 1)) << "forwarding waited for commands";
  const std::string warning = "<msgex> Command queue is full, the command is dropped";
  ASSERT_TRUE(cap.WaitFor(warning));
  EXPECT_EQ(cap.Count(warning), 1u);
  EXPECT_EQ(diag->MsgQueueDropped.load(), kFlood - kQueued);
  local->HoldPublishes(false);
  // Once publishes are released: 1 reply for the first command plus 100 for the queued ones, 101
  // in all.
  EXPECT_TRUE(local->WaitForPublications(diagTopic, kQueued + 1));

  // Cloud commands have a queue of their own: the local flood costs them nothing.
  cloud->Deliver("site-42/pt:j1/mt:cmd/rt:app/rn:corvane/ad:1",
                 Msg("cmd.corvane.get_diagnostics", "null", {}, "pt:j1/mt:rsp/rt:cloud/rn:t/ad:1"));
  // The reply goes up under the site prefix on the cloud side.
  EXPECT_TRUE(cloud->WaitForPublications("site-42/pt:j1/mt:rsp/rt:cloud/rn:t/ad:1", 1));
}

// A compressed local message is forwarded still compressed and is not counted as a parse failure.
TEST_F(Loops, CompressedLocalMessageIsForwarded) {
  zelk::MsgCompressor c;
  auto gz = *c.CompressZelkMsg(zelk::NewStringMessage("evt.ca.x", "ca", "zip"));
  // This topic matches the pt:j1c1 app event route.
  local->Deliver("pt:j1c1/mt:evt/rt:app/rn:cloud_adapter/ad:1", gz);
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 1));
  auto p = cloud->PublicationsTo("site-42/#")[0];
  EXPECT_EQ(p.topic, "site-42/pt:j1c1/mt:evt/rt:app/rn:cloud_adapter/ad:1");
  auto back = c.DecompressZelkMsg(p.payload);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<std::string>(back.msg->Value), "zip");
  EXPECT_EQ(diag->MsgDropped.load(), 0u);
}

TEST_F(Loops, CloudCommandComesDownWithoutEcho) {
  const std::string cmd = Msg("cmd.binary.set", "bool", true);
  // Comes down under the pt:j1 command route with the "site-42/" prefix removed.
  cloud->Deliver("site-42/pt:j1/mt:cmd/rt:dev/rn:zw/ad:1", cmd);
  ASSERT_TRUE(local->WaitForPublications("pt:j1/mt:cmd/rt:dev/#", 1));
  auto down = local->PublicationsTo("pt:j1/mt:cmd/rt:dev/#")[0];
  EXPECT_EQ(down.topic, "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1");
  EXPECT_EQ(down.payload, cmd) << "untraced messages go down as received";
  EXPECT_EQ(down.via, Via::kForward);
  // Marked as watched, so its echo from the local broker is expected and will be suppressed.
  EXPECT_TRUE(down.watched) << "its echo is expected";

  // The local broker echoes it back to the bridge: suppressed once. The loop keeps the order, so
  // when the second message is up the echo has been dealt with.
  local->Deliver("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1", cmd);
  // Differs from the echo only by its value, so the one publication that goes up can be
  // identified.
  local->Deliver("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1", Msg("cmd.binary.set", "bool", false));
  ASSERT_TRUE(cloud->WaitForPublications("site-42/pt:j1/mt:cmd/#", 1));
  auto up = cloud->PublicationsTo("site-42/pt:j1/mt:cmd/#");
  // Exactly one went up: the echo was swallowed.
  ASSERT_EQ(up.size(), 1u);
  // The message that went up is the genuine false command, not the echoed true one.
  EXPECT_FALSE(std::get<bool>(Parse(up[0].payload).Value));

  // Unrouted cloud topics and non-messages.
  cloud->Deliver("site-43/pt:j1/mt:cmd/rt:dev/rn:zw/ad:1", cmd);
  // The app command route passes a payload that is not a message down unchanged.
  cloud->Deliver("site-42/pt:j1/mt:cmd/rt:app/rn:thing/ad:1", "raw bytes");
  ASSERT_TRUE(local->WaitForPublications("pt:j1/mt:cmd/rt:app/#", 1));
  EXPECT_EQ(local->PublicationsTo("pt:j1/mt:cmd/rt:app/#")[0].payload, "raw bytes");
  // Still one device command locally, which confirms that the site-43 delivery was not brought
  // down.
  EXPECT_EQ(local->PublicationsTo("pt:j1/mt:cmd/rt:dev/#").size(), 1u);
}

// An echo record is created only when the forward is actually written. Its lifetime of echoTtl
// counts from that confirmation.
TEST_F(Loops, EchoRecordsStartWhenWrittenAndLiveTheirTimeFromTheConfirmation) {
  const std::string topic = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1";
  const std::string up = "site-42/" + topic;
  const std::string cmd = Msg("cmd.binary.set", "bool", true);
  const std::string genuine = Msg("cmd.binary.set", "bool", false);
  // Time to live taken from the fixture's short timings.
  const auto ttl = Short().echoTtl;

  // The local link is down: the command brought down waits, and nothing expects its echo yet,
  // so a genuine local command on that topic still goes up.
  local->HoldForwards(true);
  cloud->Deliver(up, cmd);
  ASSERT_EQ(local->HeldForwards(), 1u);
  EXPECT_EQ(EchoRecords(), 0u);
  local->Deliver(topic, genuine);
  EXPECT_EQ(cloud->PublicationsTo(up).size(), 1u) << "swallowed as if it were the echo";

  // Held far longer than the echo's time to live, then written: its echo is suppressed.
  ml.Advance(3 * ttl);
  local->HoldForwards(false);
  ASSERT_EQ(local->PublicationsTo(topic).size(), 1u);
  // Suppressed even though 3 * ttl has passed since receipt: the record starts at the write.
  local->Deliver(topic, cmd);
  EXPECT_EQ(cloud->PublicationsTo(up).size(), 1u) << "the echo went back up";
  // A record suppresses one echo. The genuine command after it goes up.
  local->Deliver(topic, genuine);
  EXPECT_EQ(cloud->PublicationsTo(up).size(), 2u);

  // An echo that never comes: its record lives its time from the confirmation, then goes.
  cloud->Deliver(up, cmd);
  EXPECT_EQ(EchoRecords(), 1u);
  // At ttl minus 1 ms after confirmation the record is still alive.
  ml.Advance(ttl - 1ms);
  EXPECT_EQ(EchoRecords(), 1u);
  // At exactly ttl the record is gone.
  ml.Advance(1ms);
  EXPECT_EQ(EchoRecords(), 0u);
  // With no record left, the genuine command goes up as the third publication.
  local->Deliver(topic, genuine);
  EXPECT_EQ(cloud->PublicationsTo(up).size(), 3u);
}

// A cloud request with a pt:j1c1 response topic is traced. Its local response goes up compressed
// on the asked topic until the trace expires.
TEST_F(Loops, CompressedResponseRoundTripThroughTracer) {
  const std::string asked = "pt:j1c1/mt:rsp/rt:cloud/rn:remote-client/ad:app-7";
  // The request names the asked topic as its response topic and carries correlation ID "req-1".
  cloud->Deliver("site-42/pt:j1/mt:cmd/rt:app/rn:thing/ad:1",
                 Msg("cmd.thing.get", "string", "all", asked, "req-1"));
  ASSERT_TRUE(local->WaitForPublications("pt:j1/mt:cmd/rt:app/#", 1));
  auto req = Parse(local->PublicationsTo("pt:j1/mt:cmd/rt:app/#")[0].payload);
  // The request comes down with its response topic rewritten to the pt:j1 form and version "1".
  EXPECT_EQ(req.ResponseToTopic, "pt:j1/mt:rsp/rt:cloud/rn:remote-client/ad:app-7");
  EXPECT_EQ(req.Version, "1");

  auto rsp = zelk::NewStringMessage("evt.thing.report", "thing", "answer");
  rsp.CorrelationID = "req-1";
  // A response on the rewritten topic with the matching correlation ID goes up on the original
  // asked topic, compressed.
  local->Deliver(req.ResponseToTopic, *rsp.SerializeToJson());
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 1));
  auto up = cloud->PublicationsTo("site-42/#")[0];
  EXPECT_EQ(up.topic, "site-42/" + asked);
  zelk::MsgCompressor c;
  auto unz = c.DecompressZelkMsg(up.payload);
  ASSERT_TRUE(unz.ok());
  EXPECT_EQ(std::get<std::string>(unz.msg->Value), "answer");

  // Once the request has expired the response goes plain on its own topic.
  cloud->ClearPublications();
  cloud->Deliver("site-42/pt:j1/mt:cmd/rt:app/rn:thing/ad:1",
                 Msg("cmd.thing.get", "string", "all", asked, "req-2"));
  ASSERT_TRUE(local->WaitForPublications("pt:j1/mt:cmd/rt:app/#", 2));
  // Only req-2 is traced; the answered req-1 is no longer counted.
  ASSERT_EQ(Traced(), 1u);
  // The sweep runs on the loop's clock: past the age limit and a sweep, the request is gone.
  const TracerTimings tracer;
  // Advancing by maxAge plus sweepEvery guarantees at least one sweep after req-2 is older than
  // the limit.
  ml.Advance(tracer.maxAge + tracer.sweepEvery);
  EXPECT_EQ(Traced(), 0u);
  rsp.CorrelationID = "req-2";
  local->Deliver(req.ResponseToTopic, *rsp.SerializeToJson());
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 1));
  up = cloud->PublicationsTo("site-42/#")[0];
  // With the trace gone, the response goes up plain on its own pt:j1 topic, so Parse reads it
  // directly.
  EXPECT_EQ(up.topic, "site-42/" + req.ResponseToTopic);
  EXPECT_EQ(std::get<std::string>(Parse(up.payload).Value), "answer");
}

TEST_F(Loops, LocalCompressedResponseSkipsTracer) {
  auto rsp = zelk::NewStringMessage("evt.thing.report", "thing", "r");
  zelk::MsgCompressor c;
  // A compressed response published locally on the pt:j1c1 cloud-response topic matches the "+"
  // route. It goes up as received, still compressed.
  local->Deliver("pt:j1c1/mt:rsp/rt:cloud/rn:remote-client/ad:x", *c.CompressZelkMsg(rsp));
  ASSERT_TRUE(cloud->WaitForPublications("site-42/#", 1));
  auto up = cloud->PublicationsTo("site-42/#")[0];
  EXPECT_EQ(up.topic, "site-42/pt:j1c1/mt:rsp/rt:cloud/rn:remote-client/ad:x");
  EXPECT_TRUE(c.DecompressZelkMsg(up.payload).ok());
}

TEST_F(Loops, CloudConnectionEventsAreReportedInOrder) {
  // Only events whose source is "awsiot" change the lifecycle state and produce a conn_report on
  // the local event topic.
  cloud->SendEvent({"connected", 0, "awsiot"});
  ASSERT_TRUE(local->WaitForPublications(std::string(kEventTopic), 1));
  EXPECT_EQ(lifecycle.CloudConnectivityState(), "CONNECTED");
  auto ev = Parse(local->PublicationsTo(std::string(kEventTopic))[0].payload);
  EXPECT_EQ(ev.Type, "evt.cloud.conn_report");
  EXPECT_EQ(ev.Service, "corvane");
  EXPECT_EQ(std::get<std::string>(ev.Value), "connected");
  EXPECT_FALSE(ev.Properties);
  EXPECT_EQ(diag->ConnectionState(), "CONNECTED");

  cloud->SendEvent({"disconnected", 0, "awsiot"});
  ASSERT_TRUE(local->WaitForPublications(std::string(kEventTopic), 2));
  EXPECT_EQ(lifecycle.CloudConnectivityState(), "DISCONNECTED");
  // A disconnect raises ReconnectCounter by one.
  EXPECT_EQ(diag->ReconnectCounter.load(), 1u);
  // Events are handled in order: once the report of the last one is out, the first was handled.
  cloud->SendEvent({"connected", 0, "other"});
  cloud->SendEvent({"reconnecting", 0, "awsiot"});
  ASSERT_TRUE(local->WaitForPublications(std::string(kEventTopic), 3));
  auto reports = local->PublicationsTo(std::string(kEventTopic));
  ASSERT_EQ(reports.size(), 3u) << "no report for another source";
  EXPECT_EQ(std::get<std::string>(Parse(reports[2].payload).Value), "reconnecting");
  // Reports go out by forward, in order with the rest.
  EXPECT_EQ(reports[2].via, Via::kForward) << "held in order with the rest while the bus is away";
  EXPECT_EQ(lifecycle.CloudConnectivityState(), "DISCONNECTED") << "only awsiot events count";
}

TEST_F(Loops, DiagnosticsFollowLifecycleState) {
  lifecycle.SetCurrentState(app::states::kRunning);
  // Eventually retries the check, because diagnostics pick up the state change asynchronously.
  EXPECT_TRUE(testing::Eventually([&] { return diag->AppState() == "RUNNING"; }));
}

// Start without Configure logs and returns. It announces no MEX_STARTED, and the exchange refuses
// injected tasks.
TEST_F(ExchangeFixture, StartBeforeConfigureStartsNothing) {
  testing::LogCapture cap;
  auto events = lifecycle.Subscribe("probe", 10);
  MessageExchange fresh(
      ml.loop, lifecycle, diag, auth, hpr, [](int) {}, Short());
  fresh.Start();
  EXPECT_TRUE(cap.Contains("Message exchange is not configured , terminating"));
  EXPECT_FALSE(events->try_recv()) << "no MEX_STARTED";
  EXPECT_FALSE(fresh.InjectTask({"pt:j1/mt:cmd/rt:app/rn:x/ad:1", "{}", 0, true}));
  lifecycle.Unsubscribe("probe");
}

TEST_F(ExchangeFixture, ConfigureAndStartAgainKeepOneSetOfTasks) {
  testing::LogCapture cap;
  auto events = lifecycle.Subscribe("probe", 10);
  // Unlike Loops, this fixture does not start the exchange, so this is the first Start.
  mex->Start();
  auto firstSessions = mex->SessionMan();
  firstSessions->StartSession("c1", "t", "", "", "");
  EXPECT_FALSE(local->Subscriptions().empty());

  // A second Configure then Start builds a new session manager. The old manager's sessions end and
  // its local subscriptions are removed.
  mex->Configure(local, cloud, "site-42", "hub-1");
  mex->Start();
  EXPECT_NE(mex->SessionMan(), firstSessions);
  EXPECT_EQ(firstSessions->SessionCount(), 0u);
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/#"), 0u)
      << "the previous manager's subscriptions are gone";
  int mexStarted = 0;
  while (auto e = events->try_recv()) mexStarted += e->Name == "MEX_STARTED" ? 1 : 0;
  // Both starts announce MEX_STARTED.
  EXPECT_EQ(mexStarted, 2) << "every start is announced";
  lifecycle.Unsubscribe("probe");

  cloud->SendEvent({"connected", 0, "awsiot"});
  ASSERT_TRUE(local->WaitForPublications(std::string(kEventTopic), 1));
  local->Deliver(std::string(kCommandTopic), Msg("cmd.corvane.get_diagnostics", "null", {},
                                                 "pt:j1/mt:rsp/rt:app/rn:diag/ad:1"));
  ASSERT_TRUE(local->WaitForPublications("pt:j1/mt:rsp/rt:app/rn:diag/ad:1", 1));
  // Once the exchange is gone its worker has ended, so what was published is all there is.
  mex.reset();
  EXPECT_EQ(local->PublicationsTo(std::string(kEventTopic)).size(), 1u)
      << "one event handler: one conn_report per event";
  EXPECT_EQ(local->PublicationsTo("pt:j1/mt:rsp/rt:app/rn:diag/ad:1").size(), 1u)
      << "one command worker: one reply per command";
}

// Routes activate only while the cloud is CONNECTED. A site subscription failure leaves the hub
// routes active and is retried with logging.
TEST_F(ExchangeFixture, WaitForConnectionAndActivation) {
  testing::LogCapture cap;
  mex->SetRoutes(*config->Routes());
  // While the cloud is not CONNECTED, activation reports "broker is disconnected" and subscribes
  // to nothing in the cloud.
  auto r = mex->ActivateAllRoutes();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.error.error().text(), "broker is disconnected");
  EXPECT_TRUE(cloud->Subscriptions().empty());

  lifecycle.SetCloudConnectivityState("CONNECTED");
  // Only the site subscription fails. The hub subscription and the local subscriptions still go
  // through.
  cloud->FailSubscribeTo("site-42/#");
  r = mex->ActivateAllRoutes();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.hubRoutesActive);
  EXPECT_FALSE(r.siteRoutesActive);
  EXPECT_TRUE(cap.Contains("<msgex> Site route activation failed.Retry attempt = 2"));
  EXPECT_TRUE(cap.Contains("<msgex> Site route activation failed"));
  EXPECT_EQ(cloud->Subscriptions().count("hub-1/pt:j1/mt:cmd/rt:app/#"), 1u);
  EXPECT_EQ(local->Subscriptions().count(std::string(kCommandTopic)), 1u);
  EXPECT_EQ(local->Subscriptions().count("pt:j1/mt:evt/rt:app/rn:sysorm/+"), 1u);

  // Removing all routes empties the registry and drops the hub's cloud subscription.
  mex->RemoveAllRoutes();
  EXPECT_TRUE(mex->Registry().Routes()->empty());
  EXPECT_EQ(cloud->Subscriptions().count("hub-1/pt:j1/mt:cmd/rt:app/#"), 0u);
}

}  // namespace
}  // namespace corvane::msgex::test
