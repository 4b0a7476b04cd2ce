// Forwarding over a far cloud link, side by side in one run: a ~350 B alarm event published on a
// local plain broker and received on the cloud TLS broker, through
//   corvane   the real daemon, paired to a site (default route table);
//   bridge    mosquitto's own bridge (cleansession false) from a second local broker;
//   bridge-clean  the same bridge with cleansession true (outage case only).
// Each bridging process reaches the cloud broker through its own delay relay on 127.0.0.1 (every
// chunk half a round trip late in each direction, TLS passed through); the measuring subscribers
// sit on the cloud broker itself. At each round trip:
//   throughput  closed loop with up to `window` events outstanding: delivered msg/s, lost, CPU
//               per 10k delivered (utime + stime of the bridging process), peak RSS;
//   burst       `burst` events published at once: delivered, lost, time to drain, order;
//   outage      `rate` events a second for `span` seconds on every path at once, the relays cut
//               for `outage` seconds in the middle: lost (during / outside the outage), time to
//               the first delivery after the link is back and until the held events are in,
//               duplicates, order.
// Figures are printed per case and as tables at the end; the run fails only when a path cannot
// be set up, never on a figure.
//
//   farlink_bench --corvane PATH [--rounds 3] [--rtts 0,50,100,200] [--cases
//   throughput,burst,outage]
//                 [--window 200] [--messages 5000] [--seconds 12] [--burst 500]
//                 [--outage 20] [--rate 10] [--span 60] [--logs DIR]
//                 [--corvane-window N]   (the daemon's Forwarding.Window; default: its own)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.hpp"
#include "farlink_probes.hpp"
#include "loopback.hpp"

using namespace std::chrono_literals;
using namespace corvane::bench;
using namespace corvane::bench::farlink;

namespace {

struct Options {
  std::string corvane;
  int rounds = 3;  // of the throughput and burst cases
  std::vector<int> rtts{0, 50, 100, 200};
  bool throughput = true, burst = true, outage = true;
  uint64_t window = 200;
  int corvaneWindow = 0;  // the daemon's Forwarding.Window; 0: its default
  uint64_t messages = 5000;
  int seconds = 12;  // cap of a throughput run
  uint64_t burstSize = 500;
  int outageSeconds = 20;
  int rate = 10;     // events a second in the outage case
  int span = 60;     // seconds of publishing in the outage case
  std::string logs;  // where to keep the daemon's and the bridges' logs; empty: nowhere
};

double Seconds(int64_t ns) {
  return static_cast<double>(ns) / 1e9;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Path {
  std::string name;
  std::string prefix;  // what the bridging process puts in front of the event topic
  Endpoint* publisher = nullptr;
  DelayRelay* relay = nullptr;
  pid_t pid = -1;        // the bridging process
  pid_t brokerPid = -1;  // a separate local broker it reads from (corvane's), or -1
  std::unique_ptr<Endpoint> subscriber;
  Tracker tracker;
};

bool Publish(Path& p, uint64_t seq) {
  int64_t now = NowNs();
  p.tracker.Sent(seq, now);
  return p.publisher->Publish(kEventTopic, EventPayload(seq, now));
}

void PublishRetrying(Path& p, uint64_t seq) {
  while (!Publish(p, seq)) std::this_thread::sleep_for(1ms);
}

struct ThroughputResult {
  int rtt = 0;
  std::string path;
  uint64_t sent = 0, delivered = 0;
  double perSecond = 0;
  double cpuPer10k = -1;        // seconds; -1: too few messages to say
  double brokerCpuPer10k = -1;  // the separate local broker, if any
  long peakRssKb = 0;
};

struct BurstResult {
  int rtt = 0;
  std::string path;
  uint64_t delivered = 0, lost = 0, duplicates = 0, outOfOrder = 0;
  double drainSeconds = 0;
  long peakRssKb = 0;
};

struct OutageResult {
  int rtt = 0;
  std::string path;
  uint64_t sent = 0, delivered = 0, lostDuring = 0, lostOutside = 0, duplicates = 0, outOfOrder = 0;
  double firstAfter = -1;  // seconds from the link's return to the first delivery
  double heldIn = -1;      // seconds from the link's return until every event sent before it is in
  uint64_t reconnects = 0;
  long peakRssKb = 0;
};

ThroughputResult RunThroughput(Path& p, int rtt, const Options& opt) {
  const uint64_t base = p.tracker.Begin(opt.messages);
  ProcStats before = ReadProcStats(p.pid);
  ProcStats brokerBefore = p.brokerPid > 0 ? ReadProcStats(p.brokerPid) : ProcStats{};
  RssSampler rss({p.pid});
  const int64_t start = NowNs();
  const int64_t stopAt = start + static_cast<int64_t>(opt.seconds) * 1000000000;
  uint64_t sent = 0, presumedLost = 0;
  while (sent < opt.messages && NowNs() < stopAt) {
    p.tracker.WaitWindow(sent, opt.window, presumedLost, 3s);
    PublishRetrying(p, base + sent);
    sent++;
  }
  p.tracker.Drain(sent, 3s, 30s);
  ProcStats after = ReadProcStats(p.pid);
  ProcStats brokerAfter = p.brokerPid > 0 ? ReadProcStats(p.brokerPid) : ProcStats{};
  auto f = p.tracker.Get();
  ThroughputResult r{.rtt = rtt, .path = p.name, .sent = sent, .delivered = f.unique};
  r.perSecond = f.lastNs > start ? static_cast<double>(f.unique) / Seconds(f.lastNs - start) : 0;
  // Below a thousand messages the clock ticks (10 ms) make the figure meaningless.
  if (f.unique >= 1000) {
    auto per10k = [&](uint64_t ticks) {
      return static_cast<double>(ticks) / TicksPerSecond() * 10000.0 /
             static_cast<double>(f.unique);
    };
    r.cpuPer10k = per10k(after.cpuTicks - before.cpuTicks);
    if (p.brokerPid > 0) r.brokerCpuPer10k = per10k(brokerAfter.cpuTicks - brokerBefore.cpuTicks);
  }
  r.peakRssKb = rss.Stop()[0];
  std::printf("  throughput %-12s sent %6llu delivered %6llu  %8.1f msg/s", p.name.c_str(),
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(f.unique),
              r.perSecond);
  if (r.cpuPer10k >= 0) std::printf("  CPU %.2f s/10k", r.cpuPer10k);
  if (r.brokerCpuPer10k >= 0) std::printf(" (+%.2f local broker)", r.brokerCpuPer10k);
  std::printf("  peak RSS %ld kB\n", r.peakRssKb);
  std::fflush(stdout);
  return r;
}

BurstResult RunBurst(Path& p, int rtt, const Options& opt) {
  const uint64_t base = p.tracker.Begin(opt.burstSize);
  RssSampler rss({p.pid});
  const int64_t start = NowNs();
  for (uint64_t i = 0; i < opt.burstSize; ++i) PublishRetrying(p, base + i);
  // Quiet for a few round trips (and at least 3 s) means nothing more is coming.
  p.tracker.Drain(opt.burstSize, std::max<std::chrono::milliseconds>(3s, 10 * rtt * 1ms), 120s);
  auto f = p.tracker.Get();
  BurstResult r{.rtt = rtt,
                .path = p.name,
                .delivered = f.unique,
                .lost = opt.burstSize - f.unique,
                .duplicates = f.duplicates,
                .outOfOrder = f.outOfOrder};
  r.drainSeconds = f.lastNs > start ? Seconds(f.lastNs - start) : 0;
  r.peakRssKb = rss.Stop()[0];
  std::printf(
      "  burst      %-12s delivered %4llu lost %4llu  drained in %6.2f s  out of order %llu  "
      "duplicates %llu  peak RSS %ld kB\n",
      p.name.c_str(), static_cast<unsigned long long>(r.delivered),
      static_cast<unsigned long long>(r.lost), r.drainSeconds,
      static_cast<unsigned long long>(r.outOfOrder), static_cast<unsigned long long>(r.duplicates),
      r.peakRssKb);
  std::fflush(stdout);
  return r;
}

// Every path at once, so that they see the same outage.
std::vector<OutageResult> RunOutage(std::vector<Path*> paths, int rtt, const Options& opt) {
  const uint64_t n = static_cast<uint64_t>(opt.rate) * static_cast<uint64_t>(opt.span);
  std::vector<uint64_t> bases, accepted;
  std::vector<pid_t> pids;
  for (Path* p : paths) {
    bases.push_back(p->tracker.Begin(n));
    accepted.push_back(p->relay->Accepted());
    pids.push_back(p->pid);
  }
  RssSampler rss(pids);
  const auto outage = std::chrono::seconds(opt.outageSeconds);
  const auto interval = std::chrono::nanoseconds(1000000000 / opt.rate);
  const auto start = Clock::now();
  const auto cutAt = start + (std::chrono::seconds(opt.span) - outage) / 2;
  int64_t cutNs = 0;
  for (uint64_t i = 0; i < n; ++i) {
    std::this_thread::sleep_until(start + i * interval);
    if (cutNs == 0 && Clock::now() >= cutAt) {
      for (Path* p : paths) p->relay->Cut(outage);
      cutNs = NowNs();
      std::printf("  outage: link cut for %d s (event %llu of %llu)\n", opt.outageSeconds,
                  static_cast<unsigned long long>(i), static_cast<unsigned long long>(n));
      std::fflush(stdout);
    }
    for (size_t k = 0; k < paths.size(); ++k) PublishRetrying(*paths[k], bases[k] + i);
  }
  const int64_t restoreNs =
      cutNs + std::chrono::duration_cast<std::chrono::nanoseconds>(outage).count();
  // A path that dropped events has nothing more to send once its last event is in; one that
  // holds them may still be reconnecting. One deadline for all: they drain at the same time.
  const auto drainUntil = Clock::now() + 60s;
  for (Path* p : paths)
    p->tracker.Drain(n, 5s,
                     std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::max(drainUntil - Clock::now(), Clock::duration::zero())),
                     n - 1);
  auto peaks = rss.Stop();

  std::vector<OutageResult> out;
  for (size_t k = 0; k < paths.size(); ++k) {
    Path& p = *paths[k];
    auto f = p.tracker.Get();
    auto arrival = p.tracker.Arrivals();
    auto sent = p.tracker.SentTimes();
    OutageResult r{.rtt = rtt,
                   .path = p.name,
                   .sent = n,
                   .delivered = f.unique,
                   .duplicates = f.duplicates,
                   .outOfOrder = f.outOfOrder,
                   .reconnects = p.relay->Accepted() - accepted[k],
                   .peakRssKb = peaks[k]};
    int64_t first = 0, held = 0;
    bool heldComplete = true;
    for (uint64_t i = 0; i < n; ++i) {
      bool during = sent[i] >= cutNs && sent[i] < restoreNs;
      if (arrival[i] == 0) {
        (during ? r.lostDuring : r.lostOutside)++;
        if (sent[i] < restoreNs) heldComplete = false;
        continue;
      }
      if (arrival[i] >= restoreNs && (first == 0 || arrival[i] < first)) first = arrival[i];
      if (sent[i] < restoreNs) held = std::max(held, arrival[i]);
    }
    if (first) r.firstAfter = Seconds(first - restoreNs);
    if (heldComplete && held) r.heldIn = Seconds(std::max<int64_t>(0, held - restoreNs));
    std::printf(
        "  outage     %-12s delivered %4llu of %llu  lost during %3llu outside %3llu  first after "
        "%6.2f s  held in %6.2f s  out of order %llu  duplicates %llu  reconnects %llu\n",
        p.name.c_str(), static_cast<unsigned long long>(r.delivered),
        static_cast<unsigned long long>(n), static_cast<unsigned long long>(r.lostDuring),
        static_cast<unsigned long long>(r.lostOutside), r.firstAfter, r.heldIn,
        static_cast<unsigned long long>(r.outOfOrder),
        static_cast<unsigned long long>(r.duplicates),
        static_cast<unsigned long long>(r.reconnects));
    out.push_back(r);
  }
  std::fflush(stdout);
  return out;
}

// A few events one at a time: the path works at this round trip and its connection is warm.
bool WarmUp(Path& p) {
  const uint64_t base = p.tracker.Begin(3);
  for (uint64_t i = 0; i < 3; ++i) {
    PublishRetrying(p, base + i);
    p.tracker.Drain(i + 1, 60s, 60s);
  }
  return p.tracker.Get().unique == 3;
}

size_t CountLines(const std::string& log, size_t from, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) n++;
  return n;
}

std::string Ratio(double a, double b) {
  if (a < 0 || b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.2fx", a / b);
  return buf;
}

std::string Fixed(double v, const char* fmt) {
  if (v < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof(buf), fmt, v);
  return buf;
}

int Run(const Options& opt) {
  const std::string bridgePrefix = "bridge-site";
  const std::string cleanPrefix = "bridge-clean-site";
  Rig rig({{.cn = "mosquitto-bridge", .allow_publish = {bridgePrefix + "/#"}},
           {.cn = "mosquitto-bridge-clean", .allow_publish = {cleanPrefix + "/#"}}});
  DelayRelay corvaneRelay(rig.cloud->port()), bridgeRelay(rig.cloud->port()),
      cleanRelay(rig.cloud->port());
  BridgeBroker bridge(rig.pki, {.cloudPort = bridgeRelay.port(),
                                .cn = "mosquitto-bridge",
                                .prefix = bridgePrefix,
                                .cleanSession = false});
  BridgeBroker clean(rig.pki, {.cloudPort = cleanRelay.port(),
                               .cn = "mosquitto-bridge-clean",
                               .prefix = cleanPrefix,
                               .cleanSession = true});
  rig.QuietBrokerLogs();
  rig.daemonCloudPort = corvaneRelay.port();
  rig.forwardingWindow = opt.corvaneWindow;
  rig.StartDaemon(opt.corvane);
  std::this_thread::sleep_for(3s);
  const long idleRss = ReadProcStats(rig.daemon.pid()).rssKb;
  std::printf("corvane idle VmRSS %ld kB; event %zu bytes; load %s\n", idleRss,
              EventPayload(1, NowNs()).size(), LoadAverage().c_str());

  Endpoint corvanePub(rig.LocalClient("farlink-corvane-pub"), nullptr);
  Endpoint bridgePub({.uri = bridge.uri(), .clientId = "farlink-bridge-pub"}, nullptr);
  Endpoint cleanPub({.uri = clean.uri(), .clientId = "farlink-clean-pub"}, nullptr);
  std::vector<std::unique_ptr<Path>> paths;
  auto add = [&](std::string name, std::string prefix, Endpoint& pub, DelayRelay& relay, pid_t pid,
                 pid_t brokerPid) {
    auto p = std::make_unique<Path>();
    p->name = std::move(name);
    p->prefix = std::move(prefix);
    p->publisher = &pub;
    p->relay = &relay;
    p->pid = pid;
    p->brokerPid = brokerPid;
    auto sub = rig.CloudClient("farlink-sub-" + p->name);
    sub.subscriptions = {p->prefix + "/" + kEventTopic};
    Path* raw = p.get();
    p->subscriber = std::make_unique<Endpoint>(
        sub,
        [raw](const std::string&, const std::string& payload) { raw->tracker.OnPayload(payload); });
    p->subscriber->Connect();
    pub.Connect();
    paths.push_back(std::move(p));
  };
  add("corvane", kSiteId, corvanePub, corvaneRelay, rig.daemon.pid(),
      FindPidByArg(rig.local.dir()));
  add("bridge", bridgePrefix, bridgePub, bridgeRelay, bridge.pid(), -1);
  add("bridge-clean", cleanPrefix, cleanPub, cleanRelay, clean.pid(), -1);
  Path& corvane = *paths[0];
  Path& mqBridge = *paths[1];

  std::vector<ThroughputResult> throughput;
  std::vector<BurstResult> bursts;
  std::vector<OutageResult> outages;
  struct LogCounts {
    int rtt;
    std::string text;
    size_t n;
  };
  std::vector<LogCounts> logCounts;
  for (int rtt : opt.rtts) {
    std::printf("\n== round trip %d ms (load %s)\n", rtt, LoadAverage().c_str());
    for (auto& p : paths) p->relay->SetRoundTrip(std::chrono::milliseconds(rtt));
    for (auto& p : paths)
      if (!WarmUp(*p)) std::printf("  warm-up: %s delivered nothing\n", p->name.c_str());
    size_t logFrom = corvane::testing::ReadFileText(rig.log).size();
    // Rounds alternate the two paths, so that a spell of load on the machine hits both.
    for (int round = 0; opt.throughput && round < opt.rounds; ++round)
      for (Path* p : {&corvane, &mqBridge}) throughput.push_back(RunThroughput(*p, rtt, opt));
    for (int round = 0; opt.burst && round < opt.rounds; ++round)
      for (Path* p : {&corvane, &mqBridge}) bursts.push_back(RunBurst(*p, rtt, opt));
    if (opt.outage) {
      std::vector<Path*> all;
      for (auto& p : paths) all.push_back(p.get());
      for (auto& r : RunOutage(all, rtt, opt)) outages.push_back(r);
    }
    std::string log = corvane::testing::ReadFileText(rig.log);
    for (const char* text : {"The message is dropped", "Cloud publish operation failed"})
      logCounts.push_back({rtt, text, CountLines(log, logFrom, text)});
    std::printf(
        "  corvane log: %zu \"The message is dropped\", %zu \"Cloud publish operation "
        "failed\"\n",
        logCounts[logCounts.size() - 2].n, logCounts.back().n);
  }

  std::printf("\n== summary (load %s)\n", LoadAverage().c_str());
  // The results of one path at one round trip, over the rounds.
  auto select = [](const auto& v, int rtt, const std::string& path) {
    std::vector<std::decay_t<decltype(v[0])>> out;
    for (const auto& r : v)
      if (r.rtt == rtt && r.path == path) out.push_back(r);
    return out;
  };
  auto median = [](const auto& v, auto field) {
    std::vector<double> x;
    for (const auto& r : v)
      if (static_cast<double>(r.*field) >= 0) x.push_back(static_cast<double>(r.*field));
    return x.empty() ? -1.0 : Median(x);
  };
  auto sum = [](const auto& v, auto field) {
    uint64_t n = 0;
    for (const auto& r : v) n += r.*field;
    return static_cast<unsigned long long>(n);
  };
  auto maxRss = [](const auto& v) {
    long m = 0;
    for (const auto& r : v) m = std::max(m, r.peakRssKb);
    return static_cast<double>(m) / 1000.0;
  };
  if (opt.throughput) {
    std::printf(
        "\nthroughput, window %llu, median of %d rounds (msg/s delivered; CPU s per 10k "
        "delivered; lost summed over the rounds; peak RSS the highest)\n",
        static_cast<unsigned long long>(opt.window), opt.rounds);
    std::printf(
        "| round trip | corvane msg/s | bridge msg/s | ratio | corvane lost / sent | bridge lost "
        "/ sent | corvane CPU/10k | its local broker | bridge CPU/10k | CPU ratio | corvane "
        "peak RSS | bridge peak RSS |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (int rtt : opt.rtts) {
      auto c = select(throughput, rtt, corvane.name);
      auto b = select(throughput, rtt, mqBridge.name);
      if (c.empty() || b.empty()) continue;
      double cr = median(c, &ThroughputResult::perSecond);
      double br = median(b, &ThroughputResult::perSecond);
      double cc = median(c, &ThroughputResult::cpuPer10k);
      double bc = median(b, &ThroughputResult::cpuPer10k);
      std::printf(
          "| %d ms | %.1f | %.1f | %s | %llu / %llu | %llu / %llu | %s | %s | %s | %s | %.1f MB "
          "| %.1f MB |\n",
          rtt, cr, br, Ratio(cr, br).c_str(),
          sum(c, &ThroughputResult::sent) - sum(c, &ThroughputResult::delivered),
          sum(c, &ThroughputResult::sent),
          sum(b, &ThroughputResult::sent) - sum(b, &ThroughputResult::delivered),
          sum(b, &ThroughputResult::sent), Fixed(cc, "%.2f s").c_str(),
          Fixed(median(c, &ThroughputResult::brokerCpuPer10k), "%.2f s").c_str(),
          Fixed(bc, "%.2f s").c_str(), Ratio(cc, bc).c_str(), maxRss(c), maxRss(b));
    }
  }
  if (opt.burst) {
    std::printf(
        "\nburst of %llu, %d rounds (delivered and drain time: median; lost, out of order, "
        "duplicates: summed over the rounds)\n",
        static_cast<unsigned long long>(opt.burstSize), opt.rounds);
    std::printf(
        "| round trip | path | delivered | lost | drained in | out of order | duplicates | "
        "peak RSS |\n|---|---|---|---|---|---|---|---|\n");
    for (int rtt : opt.rtts) {
      for (Path* p : {&corvane, &mqBridge}) {
        auto v = select(bursts, rtt, p->name);
        if (v.empty()) continue;
        std::printf("| %d ms | %s | %.0f | %llu | %.2f s | %llu | %llu | %.1f MB |\n", rtt,
                    p->name.c_str(), median(v, &BurstResult::delivered), sum(v, &BurstResult::lost),
                    median(v, &BurstResult::drainSeconds), sum(v, &BurstResult::outOfOrder),
                    sum(v, &BurstResult::duplicates), maxRss(v));
      }
    }
  }
  if (opt.outage) {
    std::printf(
        "\n%d s outage at %d msg/s, %d s of publishing (lost during / outside the "
        "outage; seconds after the link is back)\n",
        opt.outageSeconds, opt.rate, opt.span);
    std::printf(
        "| round trip | path | delivered | lost during | lost outside | first delivery "
        "after | all held in after | out of order | duplicates | peak RSS |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : outages)
      std::printf(
          "| %d ms | %s | %llu / %llu | %llu | %llu | %s | %s | %llu | %llu | %.1f MB |\n", r.rtt,
          r.path.c_str(), static_cast<unsigned long long>(r.delivered),
          static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.lostDuring),
          static_cast<unsigned long long>(r.lostOutside), Fixed(r.firstAfter, "%.1f s").c_str(),
          Fixed(r.heldIn, "%.1f s").c_str(), static_cast<unsigned long long>(r.outOfOrder),
          static_cast<unsigned long long>(r.duplicates), static_cast<double>(r.peakRssKb) / 1000.0);
  }
  std::printf("\ncorvane idle VmRSS %.1f MB, VmHWM at the end %.1f MB\n",
              static_cast<double>(idleRss) / 1000.0,
              static_cast<double>(ReadProcStats(rig.daemon.pid()).hwmKb) / 1000.0);
  std::fflush(stdout);
  int status = rig.daemon.Stop() == 0 ? 0 : 1;
  if (!opt.logs.empty()) {
    std::filesystem::create_directories(opt.logs);
    std::ofstream(opt.logs + "/corvane.log") << corvane::testing::ReadFileText(rig.log);
    std::ofstream(opt.logs + "/bridge.log") << bridge.Log();
    std::ofstream(opt.logs + "/bridge-clean.log") << clean.Log();
    std::ofstream(opt.logs + "/local-broker.log") << rig.local.Log();
    std::ofstream(opt.logs + "/cloud-broker.log") << rig.cloud->Log();
    std::printf("logs in %s\n", opt.logs.c_str());
  }
  return status;
}

bool ParseList(const std::string& text, std::vector<int>& out) {
  out.clear();
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    long v = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v < 0 || v > 10000) return false;
    out.push_back(static_cast<int>(v));
  }
  return !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::string rounds = "3", rtts = "0,50,100,200", cases = "throughput,burst,outage",
              window = "200", messages = "5000", seconds = "12", burst = "500", outage = "20",
              rate = "10", span = "60", corvaneWindow = "0";
  bool ok = ReadOptions(argc, argv,
                        {{"corvane", &opt.corvane},
                         {"rounds", &rounds},
                         {"rtts", &rtts},
                         {"cases", &cases},
                         {"window", &window},
                         {"corvane-window", &corvaneWindow},
                         {"messages", &messages},
                         {"seconds", &seconds},
                         {"burst", &burst},
                         {"outage", &outage},
                         {"rate", &rate},
                         {"span", &span},
                         {"logs", &opt.logs}});
  ok = ok && ParseList(rtts, opt.rtts);
  opt.throughput = cases.find("throughput") != std::string::npos;
  opt.burst = cases.find("burst") != std::string::npos;
  opt.outage = cases.find("outage") != std::string::npos;
  opt.rounds = std::atoi(rounds.c_str());
  opt.window = std::strtoull(window.c_str(), nullptr, 10);
  opt.corvaneWindow = std::atoi(corvaneWindow.c_str());
  opt.messages = std::strtoull(messages.c_str(), nullptr, 10);
  opt.seconds = std::atoi(seconds.c_str());
  opt.burstSize = std::strtoull(burst.c_str(), nullptr, 10);
  opt.outageSeconds = std::atoi(outage.c_str());
  opt.rate = std::atoi(rate.c_str());
  opt.span = std::atoi(span.c_str());
  if (!ok || opt.corvane.empty() || opt.rounds <= 0 || opt.window == 0 || opt.corvaneWindow < 0 ||
      opt.messages == 0 || opt.seconds <= 0 || opt.burstSize == 0 || opt.burstSize > 900 ||
      opt.outageSeconds <= 0 || opt.rate <= 0 || opt.rate > 1000 || opt.span <= opt.outageSeconds ||
      !(opt.throughput || opt.burst || opt.outage)) {
    std::fprintf(stderr,
                 "usage: farlink_bench --corvane PATH [--rounds 3] [--rtts 0,50,100,200] "
                 "[--cases throughput,burst,outage] [--window 200] [--corvane-window N] "
                 "[--messages 5000] "
                 "[--seconds 12] [--burst 500 (at most 900)] [--outage 20] [--rate 10] "
                 "[--span 60] [--logs DIR]\n");
    return 2;
  }
  try {
    return Run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "farlink_bench: %s\n", e.what());
    return 1;
  }
}
