/*
 * Checks what hprService does with the tasks listed in the endpoint's answer to a report. Command
 * messages are forwarded to the task queue, interval and configuration updates are applied or
 * refused, and restarts end the process. Each test queues an answer, triggers a report, then
 * checks the queue, the log, the configuration file and the recorded exit status. A restart or a
 * saved configuration logs first, pauses one second on the clock, then exits. No task after them
 * is queued.
 */
#include "integration/hpr_tasks.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "integration/hpr_fixture.hpp"

namespace corvane::integration {
namespace {

using namespace hprtest;

// A task's message Topic wins over the task's own topic, and without one the task's topic is used.
// With neither, or with a payload that is not a message, the task is dropped. All four are still
// logged as prepared.
TEST_F(HprServiceTest, TasksForTheExchangeGoToTheCloudQueue) {
  auto withTopic = Command("cmd.thing.do", "morvex", std::string("a"), "string");
  withTopic.Topic = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:2";
  auto noTopic = Command("cmd.app.get", "kestrel", std::string("b"), "string");
  srv_.Enqueue(Answer(200, {Task("ignored/topic", withTopic),
                            Task("pt:j1/mt:cmd/rt:app/rn:kestrel/ad:1", noTopic),
                            Task("", noTopic),  // no topic anywhere: dropped
                            {{"topic", "x"}, {"payload", "not a message"}}}));
  hprService& svc = StartDisabled();
  ASSERT_TRUE(svc.SendHprToCloud());

  auto first = queue_->try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Topic, withTopic.Topic);
  // Forwarded tasks go out with QoS 1, marked as coming from the report.
  EXPECT_EQ(first->Qos, 1);
  EXPECT_TRUE(first->IsFromHPR);
  auto parsed = zelk::NewMessageFromBytes(first->Payload);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.msg->UID, withTopic.UID);

  auto second = queue_->try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Topic, "pt:j1/mt:cmd/rt:app/rn:kestrel/ad:1");
  EXPECT_TRUE(second->IsFromHPR);
  EXPECT_FALSE(queue_->try_recv());
  EXPECT_EQ(cap_.Count("<hpr> HPR task is published to mex channel"), 2u);
  EXPECT_EQ(cap_.Count("<hpr> Preparing new task"), 4u);
}

// A queue of capacity one is already full. Both tasks are logged as dropped and the queue keeps
// its single item.
TEST_F(HprServiceTest, FullQueueDropsTasks) {
  queue_ = std::make_shared<TaskQueue>(1);
  ASSERT_TRUE(queue_->try_send(client::BrokerMessage{"busy", "x", 0, false}));
  auto task = Command("cmd.thing.do", "morvex", std::string("a"), "string");
  srv_.Enqueue(Answer(200, {Task("pt:j1/mt:cmd/rt:app/rn:a/ad:1", task),
                            Task("pt:j1/mt:cmd/rt:app/rn:b/ad:1", task)}));
  hprService& svc = StartDisabled();
  ASSERT_TRUE(svc.SendHprToCloud());
  EXPECT_EQ(cap_.Count("<hpr> HPT task can't be published . Queue is full"), 2u);
  EXPECT_EQ(queue_->size(), 1u);
}

// With no task sink, even a restart task is dropped, so the process does not exit.
TEST_F(HprServiceTest, NoTaskChannelDropsTheTasks) {
  auto restart = Command("cmd.corvane.restart", "corvane", std::monostate{}, "null");
  srv_.Enqueue(Answer(200, {Task("t", restart)}));
  hprService& svc = StartDisabled();
  svc.SetTaskSink(nullptr);
  ASSERT_TRUE(svc.SendHprToCloud());
  EXPECT_EQ(cap_.Count("<hpr> Task channel is empty.New task was dropped "), 1u);
  EXPECT_EQ(exits_.Count(), 0u);
}

// The task arrives with the first report at +15 s. From then on the 5 s period gives reports at
// +20, +25 and +30. The new value is saved to corvane.json and shows in the fourth report.
TEST_F(HprServiceTest, IntervalTaskChangesThePeriod) {
  auto interval = Command("cmd.corvane.update_hpr_interval", "corvane", int64_t{5}, "int");
  srv_.Enqueue(Answer(200, {Task("t", interval)}));
  srv_.SetHandler([](const testing::HttpRequest&) { return HttpResponse{.body = "[]"}; });
  hprService& svc = Make();
  ASSERT_TRUE(svc.Start());
  // First report after the start delay; its task makes the period 5 s instead of 3600, counted
  // from the task.
  ReportAt(start_ + 15s, 1);
  ReportAt(start_ + 20s, 2);
  ReportAt(start_ + 25s, 3);
  ReportAt(start_ + 30s, 4);
  EXPECT_EQ(svc.ReportInterval(), 5);
  EXPECT_TRUE(cap_.Contains("<hpr> HPR interval is set to = 5"));
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFileText(dir_.File("corvane.json")))["HprInterval"],
            5);
  EXPECT_EQ(Body(3)["hprInterval"], 5);
}

// kHuge is 2^55 seconds; kMax is 30 days in seconds, 2592000, the longest interval accepted.
constexpr int64_t kHuge = int64_t{1} << 55;
constexpr int64_t kMax = 30 * 24 * 3600;

// Each way in refuses an interval above kMax, and refuses a wildcard in the site id. The interval
// stays 3600, the prefix stays site-1, the file is unchanged byte for byte and the process keeps
// running.
TEST_F(HprServiceTest, LongIntervalsAndBadSiteIdsAreRefusedAtEveryEntry) {
  const std::string saved = testing::ReadFileText(dir_.File("corvane.json"));
  struct Case {
    std::string name;
    std::function<void(hprService&)> enter;
  } cases[] = {
      {"interval update", [](hprService& s) { s.UpdateHprInterval(kHuge); }},
      {"interval update one past the maximum",
       [](hprService& s) { s.UpdateHprInterval(kMax + 1); }},
      {"interval task",
       [this](hprService& s) {
         srv_.Enqueue(Answer(200, {Task("t", Command("cmd.corvane.update_hpr_interval", "corvane",
                                                     kHuge, "int"))}));
         (void)s.SendHprToCloud();
       }},
      {"configuration task",
       [this](hprService& s) {
         srv_.Enqueue(Answer(
             200,
             {Task("t", zelk::NewObjectMessage("cmd.corvane.update_config", "corvane",
                                               nlohmann::ordered_json{{"HprInterval", kHuge}}))}));
         (void)s.SendHprToCloud();
       }},
      {"configuration task with a wildcard site id",
       [this](hprService& s) {
         srv_.Enqueue(
             Answer(200, {Task("t", zelk::NewObjectMessage(
                                        "cmd.corvane.update_config", "corvane",
                                        nlohmann::ordered_json{{"CloudTopicPrefix", "site/#"}}))}));
         (void)s.SendHprToCloud();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so one refusal cannot affect the next; it is stopped and reset
    // at the end of the loop.
    hprService& svc = Make();
    ASSERT_TRUE(svc.Start());
    ReturnsPromptly(c.name, [&] { c.enter(svc); });
    int64_t interval = 0;
    ReturnsPromptly(c.name + ", then reading the interval",
                    [&] { interval = svc.ReportInterval(); });
    EXPECT_EQ(interval, 3600);
    EXPECT_EQ(config_->Snapshot().HprInterval, 3600);
    EXPECT_EQ(config_->Snapshot().CloudTopicPrefix, "site-1");
    EXPECT_EQ(testing::ReadFileText(dir_.File("corvane.json")), saved);
    EXPECT_EQ(exits_.Count(), 0u);
    svc_->Stop();
    svc_.reset();
  }
  // The maximum itself is a usable period.
  hprService& svc = Make();
  // kMax itself is accepted, so the limit is inclusive; kMax + 1 is refused above.
  svc.UpdateHprInterval(kMax);
  EXPECT_EQ(svc.ReportInterval(), kMax);
}

// The restart task logs, pauses one second, then exits with status 1; the task after it is never
// queued.
TEST_F(HprServiceTest, RestartTaskEndsTheProcessWithStatusOne) {
  auto restart = Command("cmd.corvane.restart", "corvane", std::monostate{}, "null");
  auto after = Command("cmd.thing.do", "morvex", std::string("a"), "string");
  srv_.Enqueue(Answer(200, {Task("t", restart), Task("pt:j1/mt:cmd/rt:app/rn:a/ad:1", after)}));
  hprService& svc = StartDisabled();
  // The line is out before the pause, the exit comes after it.
  clock_.OnPause([&](std::chrono::nanoseconds) {
    EXPECT_TRUE(cap_.Contains("<hpr> Restart command from HPR. Restarting Corvane"));
    EXPECT_EQ(exits_.Count(), 0u);
  });
  (void)svc.SendHprToCloud();
  // Blocks until the exit hook reports a status.
  EXPECT_EQ(exits_.Wait(), 1);
  EXPECT_EQ(clock_.Pauses(), std::vector<std::chrono::nanoseconds>{1s});
  EXPECT_EQ(queue_->size(), 0u);
}

// The task whose HprInterval is a string is logged as incompatible and skipped. The next one is
// saved, keeping unchanged fields such as HubId, and the process exits with 0 after a one-second
// pause.
TEST_F(HprServiceTest, ConfigUpdateTaskSavesAndExitsWithZero) {
  auto bad = zelk::NewObjectMessage("cmd.corvane.update_config", "corvane",
                                    nlohmann::ordered_json{{"HprInterval", "soon"}});
  auto good = zelk::NewObjectMessage(
      "cmd.corvane.update_config", "corvane",
      nlohmann::ordered_json{{"HprInterval", 7}, {"CloudTopicPrefix", "site-2"}, {"LogLevel", ""}});
  srv_.Enqueue(Answer(200, {Task("t", bad), Task("t", good)}));
  hprService& svc = StartDisabled();
  // Saved and announced before the pause, the exit after it.
  clock_.OnPause([&](std::chrono::nanoseconds) {
    EXPECT_TRUE(cap_.Contains("<hpr> Restarting Corvane"));
    EXPECT_EQ(
        nlohmann::json::parse(testing::ReadFileText(dir_.File("corvane.json")))["HprInterval"], 7);
    EXPECT_EQ(exits_.Count(), 0u);
  });
  (void)svc.SendHprToCloud();
  EXPECT_TRUE(cap_.Contains("<hpr> Incompatible config update request "));
  EXPECT_EQ(exits_.Wait(), 0);
  EXPECT_EQ(clock_.Pauses(), std::vector<std::chrono::nanoseconds>{1s});
  EXPECT_TRUE(cap_.Contains("<hpr> Restarting Corvane"));
  auto saved = nlohmann::json::parse(testing::ReadFileText(dir_.File("corvane.json")));
  EXPECT_EQ(saved["HprInterval"], 7);
  EXPECT_EQ(saved["CloudTopicPrefix"], "site-2");
  EXPECT_EQ(saved["HubId"], "hub-1");
  EXPECT_EQ(queue_->size(), 0u);
}

}  // namespace
}  // namespace corvane::integration
