// The outbox over a sink that records what it is given and a manual clock: the window, the order
// of the lanes, the bounds, what a lost link sends again, and the probing of a message that may
// be what makes the broker drop the link.
#include "client/outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/manual_clock.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string topic;
  uint16_t id = 0;
  uint8_t qos = 0;
  bool dup = false;
};

// Records every PUBLISH decoded; hands out packet ids like a link and checks they come back.
class RecordingSink final : public mqtt::PacketSink {
 public:
  bool up = true;
  size_t unwritten = 0;
  std::vector<Sent> sent;
  std::set<uint16_t> inUse;

  bool IsUp() const override { return up; }
  uint16_t NewId() override {
    if (inUse.size() >= 65535) return 0;
    do {
      ++last_;
    } while (last_ == 0 || inUse.contains(last_));
    inUse.insert(last_);
    return last_;
  }
  void ReleaseId(uint16_t id) override {
    EXPECT_EQ(inUse.erase(id), 1u) << "id " << id << " given back but not in use";
  }
  void Send(std::string_view packet) override {
    mqtt::Reader r(size_t{1} << 20);
    auto space = r.Space();
    ASSERT_LE(packet.size(), space.size());
    std::memcpy(space.data(), packet.data(), packet.size());
    r.Commit(packet.size());
    ASSERT_EQ(r.Next(), mqtt::Reader::Status::kPacket);
    ASSERT_EQ(r.Buffered(), 0u) << "one whole packet per Send";
    auto pub = mqtt::ParsePublish(r.packet());
    ASSERT_TRUE(pub);
    if (pub->qos > 0) {
      EXPECT_TRUE(inUse.contains(pub->id)) << "sent with an id not taken";
    }
    sent.push_back({std::string(pub->topic), pub->id, pub->qos, pub->dup});
  }
  size_t Unwritten() const override { return unwritten; }

 private:
  uint16_t last_ = 0;
};

class OutboxTest : public ::testing::Test {
 public:  // the case tables reach the helpers through a reference
  OutboxTest() {
    Outbox::Hooks h;
    h.confirmed = [this](Lane, size_t, std::string_view topic, bool) {
      confirmed.emplace_back(topic);
    };
    h.written = [this](std::string_view topic) { written.emplace_back(topic); };
    h.failed = [this](Lane lane, std::string_view topic, const Error& err) {
      failed.push_back(fmt::format("{} {}: {}", static_cast<int>(lane), topic, err.text()));
    };
    h.dropped = [this](Lane lane, size_t n) { dropped.emplace_back(lane, n); };
    box.SetHooks(std::move(h));
  }
  void TearDown() override {
    box.Clear(sink);
    EXPECT_TRUE(sink.inUse.empty()) << sink.inUse.size() << " packet ids never given back";
  }

  void Limits(OutboxLimits l) { box.SetLimits(l); }
  // A message whose weight (topic and payload bytes) is `weight`.
  void Push(Lane lane, const std::string& topic, size_t weight = 10, uint8_t qos = 1,
            bool watched = false) {
    ASSERT_GE(weight, topic.size());
    box.Push(lane, mqtt::EncodePublish(topic, std::string(weight - topic.size(), 'p'), qos), weight,
             watched);
  }
  void PushMany(const std::string& prefix, int n, size_t weight = 10) {
    for (int i = 0; i < n; ++i) Push(Lane::kOrdinary, prefix + std::to_string(i), weight);
  }
  // Topics written since the last call.
  std::vector<std::string> Pumped() {
    box.Pump(sink);
    return Taken();
  }
  std::vector<std::string> Taken() {
    std::vector<std::string> out;
    for (size_t i = taken_; i < sink.sent.size(); ++i) out.push_back(sink.sent[i].topic);
    taken_ = sink.sent.size();
    return out;
  }
  // The last write of `topic`.
  Sent Last(const std::string& topic) const {
    for (auto it = sink.sent.rbegin(); it != sink.sent.rend(); ++it)
      if (it->topic == topic) return *it;
    ADD_FAILURE() << topic << " was never sent";
    return {};
  }
  void Ack(const std::string& topic) { EXPECT_TRUE(box.OnAck(Last(topic).id, sink)) << topic; }

  testing::ManualClock clock;
  RecordingSink sink;
  Outbox box{clock};
  std::vector<std::string> confirmed, written, failed;
  std::vector<std::pair<Lane, size_t>> dropped;

 private:
  size_t taken_ = 0;
};

using Names = std::vector<std::string>;

TEST_F(OutboxTest, WindowByCountAndByBytesKeepsTheOrder) {
  struct Case {
    const char* name;
    size_t window;
    size_t windowBytes;
    std::vector<size_t> weights;
    size_t first;     // sent by the first pump
    size_t afterAck;  // sent once the oldest is confirmed
  };
  const Case cases[] = {
      {"by count", 3, 1 << 20, {10, 10, 10, 10, 10, 10}, 3, 1},
      {"by bytes", 100, 100, {40, 40, 40, 40}, 2, 1},
      {"one over the byte window goes alone", 100, 100, {150, 10, 10}, 1, 2},
      {"a small one does not overtake a large one", 100, 100, {40, 100, 10}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink s;
    Outbox b(clock);
    b.SetLimits({.window = c.window, .windowBytes = c.windowBytes});
    Names order;
    for (size_t i = 0; i < c.weights.size(); ++i) {
      order.push_back("m" + std::to_string(i));
      b.Push(Lane::kOrdinary,
             mqtt::EncodePublish(order.back(), std::string(c.weights[i] - 2, 'p'), 1),
             c.weights[i]);
    }
    b.Pump(s);
    EXPECT_EQ(s.sent.size(), c.first);
    EXPECT_EQ(b.Unconfirmed(), c.first);
    ASSERT_TRUE(b.OnAck(s.sent.front().id, s));
    b.Pump(s);
    EXPECT_EQ(s.sent.size(), c.first + c.afterAck);
    // The rest, confirming the oldest each time: all of them, in order, each once.
    for (size_t acked = 1; acked < s.sent.size(); ++acked) {
      ASSERT_TRUE(b.OnAck(s.sent[acked].id, s));
      b.Pump(s);
      EXPECT_LE(b.Unconfirmed(), c.window);
    }
    Names sent;
    for (const auto& m : s.sent) sent.push_back(m.topic);
    EXPECT_EQ(sent, order);
    EXPECT_EQ(b.Waiting() + b.Unconfirmed(), 0u);
    EXPECT_TRUE(s.inUse.empty());
  }
}

TEST_F(OutboxTest, PriorityBeforeOrdinaryBeforeFanout) {
  sink.up = false;
  Push(Lane::kFanout, "f1");
  Push(Lane::kOrdinary, "o1");
  Push(Lane::kPriority, "p1");
  Push(Lane::kOrdinary, "o2");
  Push(Lane::kFanout, "f2", 10, 0);
  Push(Lane::kPriority, "p2");
  EXPECT_EQ(Pumped(), Names{}) << "nothing leaves while the link is down";
  sink.up = true;
  EXPECT_EQ(Pumped(), (Names{"p1", "p2", "o1", "o2", "f1", "f2"}));
  for (const char* t : {"p1", "p2", "o1", "o2", "f1"}) Ack(t);

  // One at a time: a priority message queued later still goes next.
  Limits({.window = 1});
  PushMany("o", 2);
  Push(Lane::kFanout, "f");
  EXPECT_EQ(Pumped(), Names{"o0"});
  Push(Lane::kPriority, "p");
  Ack("o0");
  EXPECT_EQ(Pumped(), Names{"p"});
  Ack("p");
  EXPECT_EQ(Pumped(), Names{"o1"});
  Ack("o1");
  EXPECT_EQ(Pumped(), Names{"f"});
  Ack("f");
}

TEST_F(OutboxTest, BoundsDropTheOldestWaitingCountedPerLane) {
  struct Case {
    const char* name;
    OutboxLimits limits;
    std::function<void(OutboxTest&)> fill;
    std::vector<std::pair<Lane, size_t>> dropped;
    Names left;  // what leaves afterwards, in order
  };
  const Case cases[] = {
      {"ordinary first, oldest first",
       {.maxMessages = 3},
       [](OutboxTest& t) {
         t.Push(Lane::kPriority, "p1");
         t.PushMany("o", 3);
       },
       {{Lane::kOrdinary, 1}},
       {"p1", "o1", "o2"}},
      {"priority kept while an ordinary one waits, even the one just queued",
       {.maxMessages = 2},
       [](OutboxTest& t) {
         t.Push(Lane::kPriority, "p1");
         t.Push(Lane::kPriority, "p2");
         t.Push(Lane::kOrdinary, "o1");
       },
       {{Lane::kOrdinary, 1}},
       {"p1", "p2"}},
      {"priority when nothing ordinary waits",
       {.maxMessages = 2},
       [](OutboxTest& t) {
         for (const char* p : {"p1", "p2", "p3"}) t.Push(Lane::kPriority, p);
       },
       {{Lane::kPriority, 1}},
       {"p2", "p3"}},
      {"by bytes",
       {.maxBytes = 100},
       [](OutboxTest& t) { t.PushMany("o", 3, 40); },
       {{Lane::kOrdinary, 1}},
       {"o1", "o2"}},
      {"the message queued last stays even over the bound alone",
       {.maxBytes = 100},
       [](OutboxTest& t) {
         t.Push(Lane::kOrdinary, "big", 150);
         t.Push(Lane::kOrdinary, "small", 10);
         t.Push(Lane::kOrdinary, "big2", 150);
       },
       {{Lane::kOrdinary, 1}, {Lane::kOrdinary, 1}},
       {"big2"}},
      {"fan-out has bounds of its own",
       {.maxMessages = 2, .fanoutMessages = 2},
       [](OutboxTest& t) {
         t.PushMany("o", 2);
         for (const char* f : {"f1", "f2", "f3", "f4"}) t.Push(Lane::kFanout, f);
       },
       {{Lane::kFanout, 1}, {Lane::kFanout, 1}},
       {"o0", "o1", "f3", "f4"}},
      {"lowered bounds drop at once, one count per lane",
       {.maxMessages = 6},
       [](OutboxTest& t) {
         t.Push(Lane::kPriority, "p1");
         t.Push(Lane::kPriority, "p2");
         t.PushMany("o", 4);
         t.Limits({.maxMessages = 1});
       },
       {{Lane::kPriority, 1}, {Lane::kOrdinary, 4}},
       {"p2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box.Clear(sink);
    dropped.clear();
    Taken();
    Limits(c.limits);
    sink.up = false;
    c.fill(*this);
    EXPECT_EQ(dropped, c.dropped);
    sink.up = true;
    EXPECT_EQ(Pumped(), c.left);
    for (const auto& t : c.left) Ack(t);
  }
}

TEST_F(OutboxTest, BoundsCountUnconfirmedMessages) {
  Limits({.window = 2, .maxMessages = 3, .maxBytes = 1000});
  PushMany("o", 2, 100);
  EXPECT_EQ(Pumped(), (Names{"o0", "o1"}));
  // Two out, two more queued: one over, and only a waiting one can go.
  PushMany("n", 2, 100);
  EXPECT_EQ(dropped, (std::vector<std::pair<Lane, size_t>>{{Lane::kOrdinary, 1}}));
  EXPECT_EQ(box.Unconfirmed(), 2u);
  EXPECT_EQ(box.Waiting(), 1u);
  EXPECT_EQ(box.HeldBytes(), 300u);
  // By bytes the same: 300 held, 800 more.
  dropped.clear();
  Push(Lane::kOrdinary, "large", 800);
  EXPECT_EQ(dropped, (std::vector<std::pair<Lane, size_t>>{{Lane::kOrdinary, 1}}));
  EXPECT_EQ(box.HeldBytes(), 1000u);
  Ack("o0");
  Ack("o1");
  EXPECT_EQ(Pumped(), Names{"large"});
  EXPECT_EQ(box.HeldBytes(), 800u);
  Ack("large");
  EXPECT_EQ(box.HeldBytes(), 0u);
}

// What a lost link left unconfirmed leaves again first, in order: under new ids on a clean
// session, under the same ids and flagged as duplicates on a kept one.
TEST_F(OutboxTest, ResendAfterLossInOrder) {
  for (bool keepIds : {false, true}) {
    SCOPED_TRACE(keepIds ? "kept session" : "clean session");
    box.Clear(sink);
    Taken();
    written.clear();
    confirmed.clear();
    Limits({.window = 3});
    Push(Lane::kOrdinary, "w", 10, 1, /*watched=*/true);
    PushMany("m", 4);
    EXPECT_EQ(Pumped(), (Names{"w", "m0", "m1"}));
    const Sent w = Last("w"), m1 = Last("m1");
    Ack("m0");  // acknowledgements may come in any order
    // Not our doing: no message is suspected, everything goes again at once.
    EXPECT_FALSE(box.OnLinkLost(sink, keepIds, /*suspect=*/false));
    EXPECT_EQ(box.Unconfirmed(), 0u);
    sink.up = false;
    EXPECT_EQ(Pumped(), Names{});
    sink.up = true;
    EXPECT_EQ(Pumped(), (Names{"w", "m1", "m2"}));
    const Sent w2 = Last("w"), m1b = Last("m1"), m2 = Last("m2");
    if (keepIds) {
      EXPECT_EQ(w2.id, w.id);
      EXPECT_EQ(m1b.id, m1.id);
      EXPECT_TRUE(w2.dup);
      EXPECT_TRUE(m1b.dup);
    } else {
      EXPECT_NE(w2.id, w.id);
      EXPECT_NE(m1b.id, m1.id);
      EXPECT_FALSE(w2.dup);
      EXPECT_FALSE(m1b.dup);
    }
    EXPECT_FALSE(m2.dup) << "never sent before";
    EXPECT_EQ(written, (Names{"w", "w"})) << "a watched message is reported at every write";
    for (const char* t : {"w", "m1", "m2"}) Ack(t);
    EXPECT_EQ(Pumped(), Names{"m3"});
    Ack("m3");
    EXPECT_EQ(confirmed, (Names{"m0", "w", "m1", "m2", "m3"}));
  }
}

// On a kept session an unconfirmed message keeps its id while it waits again; dropped by a bound
// it must give the id back, or every such drop costs the link an id for good.
TEST_F(OutboxTest, MessageDroppedAfterALossOnAKeptSessionGivesItsIdBack) {
  Limits({.window = 10, .maxMessages = 3});
  PushMany("m", 3);
  EXPECT_EQ(Pumped().size(), 3u);
  box.OnLinkLost(sink, /*keepIds=*/true, /*suspect=*/false);
  sink.up = false;
  PushMany("n", 3);
  EXPECT_EQ(dropped, (std::vector<std::pair<Lane, size_t>>(3, {Lane::kOrdinary, 1})));
  sink.up = true;
  EXPECT_EQ(Pumped(), (Names{"n0", "n1", "n2"}));
  EXPECT_EQ(sink.inUse.size(), 3u) << "only the ids of what is out";
  for (const char* t : {"n0", "n1", "n2"}) Ack(t);
  EXPECT_TRUE(sink.inUse.empty());
}

// A loss with several publishes out says nothing about any one of them: the first unconfirmed is
// sent alone to find out, at once, and nobody is charged, however often that happens.
TEST_F(OutboxTest, LossWithSeveralOutChargesNone) {
  Limits({.window = 10});
  PushMany("m", 10);
  EXPECT_EQ(Pumped().size(), 10u);
  for (int i = 0; i < 9; ++i) {
    const std::string suspect = "m" + std::to_string(i);
    SCOPED_TRACE(suspect);
    EXPECT_FALSE(box.OnLinkLost(sink, false));
    EXPECT_EQ(box.Pump(sink), std::nullopt) << "no pause before the first probe";
    EXPECT_EQ(Taken(), Names{suspect});
    EXPECT_TRUE(box.Probing());
    Push(Lane::kPriority, "later");
    EXPECT_EQ(Pumped(), Names{}) << "nothing goes beside a probe";
    Ack(suspect);
    EXPECT_FALSE(box.Probing());
    auto rest = Pumped();
    EXPECT_EQ(rest.size(), 10u - i);  // "later", then the others
    EXPECT_EQ(rest.front(), "later");
    Ack("later");
  }
  EXPECT_EQ(failed, Names{});
}

// Only a probe that was out alone when the link dropped is charged. The pause before it goes
// again grows with its failures; after the fifth it is given up and the others go.
TEST_F(OutboxTest, ProbeLostAloneFiveTimesIsGivenUp) {
  Limits({.window = 10});
  PushMany("m", 3);
  Pumped();
  EXPECT_FALSE(box.OnLinkLost(sink, false));
  EXPECT_EQ(Pumped(), Names{"m0"});

  std::chrono::nanoseconds lastPause{0};
  for (int attempt = 1; attempt < Outbox::kMaxAttempts; ++attempt) {
    SCOPED_TRACE(fmt::format("lost alone {} times", attempt));
    EXPECT_TRUE(box.OnLinkLost(sink, false));
    auto when = box.Pump(sink);
    ASSERT_TRUE(when);
    EXPECT_GT(*when - clock.Now(), lastPause);
    lastPause = *when - clock.Now();
    // Losses while it waits for its turn charge nothing.
    EXPECT_FALSE(box.OnLinkLost(sink, false));
    clock.AdvanceTo(*when - 1ns);
    EXPECT_EQ(box.Pump(sink), when);
    EXPECT_EQ(Taken(), Names{});
    clock.AdvanceTo(*when);
    EXPECT_EQ(Pumped(), Names{"m0"});
    EXPECT_EQ(failed, Names{});
  }
  EXPECT_TRUE(box.OnLinkLost(sink, false));
  EXPECT_EQ(failed, Names{"1 m0: the link dropped each of the 5 times it was sent alone"});
  EXPECT_EQ(box.Pump(sink), std::nullopt);
  EXPECT_EQ(Taken(), (Names{"m1", "m2"}));
  EXPECT_FALSE(box.Probing());
  Ack("m1");
  Ack("m2");
  EXPECT_EQ(box.HeldBytes(), 0u);
}

TEST_F(OutboxTest, ConfirmedProbeLetsTheOthersGoWithTheWindow) {
  Limits({.window = 2});
  PushMany("m", 4);
  EXPECT_EQ(Pumped(), (Names{"m0", "m1"}));
  Ack("m0");
  EXPECT_EQ(Pumped(), Names{"m2"});
  // m1 is now the first unconfirmed.
  EXPECT_FALSE(box.OnLinkLost(sink, false));
  EXPECT_EQ(Pumped(), Names{"m1"});
  Ack("m1");
  EXPECT_EQ(Pumped(), (Names{"m2", "m3"}));
  Ack("m2");
  Ack("m3");
}

// QoS 0 fan-out is not held by the window (nothing comes back for it) but by the output the
// socket has not taken yet, and it is done once written.
TEST_F(OutboxTest, Qos0FanoutHeldBackByUnwrittenOutput) {
  Limits({.window = 1, .windowBytes = 100});
  Push(Lane::kOrdinary, "o");
  Push(Lane::kFanout, "f1", 10, 0);
  Push(Lane::kFanout, "f2", 10, 0);
  sink.unwritten = 101;
  EXPECT_EQ(Pumped(), Names{"o"});
  EXPECT_EQ(box.Waiting(), 2u);
  sink.unwritten = 100;
  EXPECT_EQ(Pumped(), (Names{"f1", "f2"}));
  EXPECT_EQ(Last("f1").qos, 0);
  EXPECT_EQ(sink.inUse.size(), 1u) << "QoS 0 takes no packet id";
  EXPECT_EQ(confirmed, (Names{"f1", "f2"}));
  EXPECT_EQ(box.Waiting(), 0u);
  Ack("o");
}

// ---- spool mode ------------------------------------------------------------------------------

// A spool the test answers by hand: calls are recorded with their answers held until the test
// gives them, as the loop would deliver them later. Records appended are kept per lane, so that
// reads give them back in order.
class HandSpool final : public SpoolPort {
 public:
  std::function<void(Result<SpoolOpened>)> opening;
  std::vector<std::vector<SpoolRecord>> appends;
  std::vector<std::function<void(Status, uint64_t, uint64_t)>> appendDone;
  std::deque<SpoolRecord> disk[2];
  std::vector<std::pair<Lane, uint64_t>> released;
  int flushes = 0;
  bool failAppends = false;

  void Open(std::function<void(Result<SpoolOpened>)> done) override { opening = std::move(done); }
  void Append(std::vector<SpoolRecord> batch,
              std::function<void(Status, uint64_t, uint64_t)> done) override {
    appends.push_back(batch);
    if (failAppends) {
      done(Fail("disk full"), 0, 0);
      return;
    }
    for (auto& r : batch) disk[static_cast<size_t>(r.lane)].push_back(r);
    done({}, 1, 0);
  }
  void Read(Lane lane, size_t maxCount, size_t,
            std::function<void(std::vector<SpoolRecord>, uint64_t)> done) override {
    std::vector<SpoolRecord> out;
    auto& q = disk[static_cast<size_t>(lane)];
    while (!q.empty() && out.size() < maxCount) {
      out.push_back(q.front());
      q.pop_front();
    }
    done(std::move(out), 1);
  }
  void Release(Lane lane, uint64_t seq, std::function<void(uint64_t)>) override {
    released.emplace_back(lane, seq);
  }
  void Flush(std::function<void()> done) override {
    ++flushes;
    done();
  }
  void Clear(std::function<void()> done) override {
    disk[0].clear();
    disk[1].clear();
    done();
  }
};

SpoolRecord Recovered(Lane lane, uint64_t seq, const std::string& topic) {
  return SpoolRecord{.seq = seq, .lane = lane, .enqueuedAtMs = 0, .topic = topic, .payload = "p"};
}

class OutboxSpoolTest : public OutboxTest {
 public:
  // Opens the spool with `recovered` on disk.
  void Open(std::vector<SpoolRecord> recovered = {}) {
    box.SetSpool(&spool);
    ASSERT_TRUE(spool.opening);
    SpoolOpened o;
    for (auto& r : recovered) {
      ++o.unread[static_cast<size_t>(r.lane)];
      o.nextSeq = std::max(o.nextSeq, r.seq + 1);
      spool.disk[static_cast<size_t>(r.lane)].push_back(std::move(r));
    }
    std::exchange(spool.opening, nullptr)(o);
  }
  std::vector<std::string> AppendedTopics() const {
    std::vector<std::string> out;
    for (const auto& b : spool.appends)
      for (const auto& r : b) out.push_back(r.topic);
    return out;
  }
  // Pumps and confirms until nothing more goes out, ticking as the client does (a pump that
  // started a read from disk sends nothing; the client pumps again when the read is back).
  Names Drain() {
    Names all;
    for (int idle = 0; idle < 3;) {
      Names got = Pumped();
      idle = got.empty() ? idle + 1 : 0;
      if (got.empty()) {
        clock.Advance(100ms);
        box.Tick(100ms);
      }
      for (const auto& t : got) Ack(t);
      all.insert(all.end(), got.begin(), got.end());
    }
    return all;
  }

  HandSpool spool;
};

TEST_F(OutboxSpoolTest, RecoveredMessagesLeaveFirstAlarmsBeforeTheRest) {
  Push(Lane::kOrdinary, "new/while-opening", 40);
  box.SetSpool(&spool);
  EXPECT_TRUE(Pumped().empty()) << "nothing goes before the spool has said what it holds";
  std::exchange(spool.opening, nullptr)([&] {
    SpoolOpened o;
    o.unread[0] = 1;
    o.unread[1] = 2;
    o.nextSeq = 4;
    spool.disk[0].push_back(Recovered(Lane::kPriority, 2, "old/alarm"));
    spool.disk[1].push_back(Recovered(Lane::kOrdinary, 1, "old/a"));
    spool.disk[1].push_back(Recovered(Lane::kOrdinary, 3, "old/b"));
    return o;
  }());
  Push(Lane::kPriority, "new/alarm");
  EXPECT_EQ(Drain(), (Names{"old/alarm", "new/alarm", "old/a", "old/b", "new/while-opening"}));
  // Each one that was on disk is released there once confirmed: the recovered ones, and the alarm
  // that came while a backlog was on disk and so followed it there (numbered after the disk's).
  std::set<uint64_t> released;
  for (auto [lane, seq] : spool.released) released.insert(seq);
  EXPECT_EQ(released, (std::set<uint64_t>{1, 2, 3, 5}));
}

TEST_F(OutboxSpoolTest, WhatWaitsAWriteIntervalGoesToDiskAndComesBackInOrder) {
  Open();
  sink.up = false;
  Push(Lane::kOrdinary, "o/1");
  Push(Lane::kPriority, "a/1");
  box.Tick(100ms);
  EXPECT_TRUE(spool.appends.empty()) << "nothing waited a whole interval yet";
  clock.Advance(100ms);
  box.Tick(100ms);
  EXPECT_EQ(AppendedTopics(), (Names{"o/1", "a/1"}));
  // From now on every new one follows them to disk.
  Push(Lane::kOrdinary, "o/2");
  box.Tick(100ms);
  EXPECT_EQ(AppendedTopics(), (Names{"o/1", "a/1", "o/2"}));
  EXPECT_EQ(box.Waiting(), 0u) << "on disk, out of memory";

  sink.up = true;
  EXPECT_EQ(Drain(), (Names{"a/1", "o/1", "o/2"}));
  EXPECT_EQ(spool.released.size(), 3u);
  // The backlog is gone: back to memory, nothing more written.
  box.Tick(100ms);
  Push(Lane::kOrdinary, "o/3");
  EXPECT_EQ(Drain(), (Names{"o/3"}));
  EXPECT_EQ(spool.appends.size(), 2u);
}

TEST_F(OutboxSpoolTest, AFailedSpoolHoldsInMemoryWithOneReport) {
  std::vector<std::string> failures;
  Outbox::Hooks h;
  h.spoolFailed = [&](const Error& e) { failures.push_back(e.text()); };
  box.SetHooks(std::move(h));
  Open();
  sink.up = false;
  spool.failAppends = true;
  PushMany("o/", 3);
  clock.Advance(100ms);
  box.Tick(100ms);
  Push(Lane::kOrdinary, "o/3");
  box.Tick(100ms);
  EXPECT_EQ(failures, (std::vector<std::string>{"disk full"}));
  EXPECT_EQ(box.Waiting(), 4u) << "back in memory";
  sink.up = true;
  EXPECT_EQ(Drain(), (Names{"o/0", "o/1", "o/2", "o/3"}));
}

TEST_F(OutboxSpoolTest, AStopWritesEverythingHeldUnconfirmedOnesToo) {
  Open();
  PushMany("o/", 2);
  EXPECT_EQ(Pumped(), (Names{"o/0", "o/1"}));  // out, unconfirmed
  Push(Lane::kPriority, "a/0");
  sink.up = false;
  bool stowed = false;
  box.Stow([&] { stowed = true; });
  EXPECT_TRUE(stowed);
  EXPECT_EQ(spool.flushes, 1) << "the read position is saved too";
  Names onDisk = AppendedTopics();
  std::sort(onDisk.begin(), onDisk.end());
  EXPECT_EQ(onDisk, (Names{"a/0", "o/0", "o/1"}));
}

}  // namespace
}  // namespace corvane::client
