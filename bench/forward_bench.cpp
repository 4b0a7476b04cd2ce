// End-to-end forwarding on loopback: a ~350 B device event published on the local plain broker
// and received on the cloud TLS broker (client certificates), side by side for
//   corvane   through the real daemon, paired to a site (default route table);
//   bridge    through mosquitto's own bridge from a second local broker to the cloud broker;
//   floor     publisher and subscriber on the cloud broker itself (no forwarding hop).
// Each mode runs closed-loop: at most `window` messages outstanding between the publisher and
// the subscriber (window 1 gives the unloaded latency; window 16 gives the throughput, and stays
// far below the daemon's queues). Also the daemon's CPU time per 10k forwarded messages
// and its memory: idle, under load, and with 20 open remote sessions.
//
//   forward_bench --corvane PATH [--rounds 3] [--messages 10000] [--latency-messages 1000]
//                 [--window 16]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

using namespace std::chrono_literals;
using namespace corvane::bench;

namespace {

// Passed both as the cloud broker's permission entry and as the bridge broker's certificate name
// in Run, so the bridge may publish only under kBridgePrefix/#.
constexpr const char* kBridgeCn = "mosquitto-bridge";
constexpr const char* kBridgePrefix = "bridge-site";
// The floor publisher writes straight to this prefix on the cloud broker. Each mode arrives under
// its own prefix, and the single subscriber listens on all three.
constexpr const char* kFloorPrefix = "floor-site";

// The defaults repeat the strings main parses. main rejects zero or unparsable values for every
// field except corvane, which must be non-empty.
struct Options {
  std::string corvane;
  int rounds = 3;
  uint64_t messages = 10000;
  uint64_t latencyMessages = 1000;
  uint64_t window = 16;
};

// Sorts the caller's vector in place and reads the element at index p·n, clamped to the last one,
// converted from nanoseconds to microseconds. An empty vector gives 0.
double Percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Example: with 1000 samples and p = 0.99 the index is 990; with a single sample and p = 0.99 it
  // is 0.
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1000.0;  // microseconds
}

// Closed-loop run: publishes `n` stamped events keeping at most `window` outstanding, and
// collects the one-way latencies seen by the subscriber.
class Flow {
 public:
  // received counts first arrivals only. lost is n minus received after the final wait. seconds
  // runs from the first publish to the last first arrival.
  struct Result {
    uint64_t received = 0;
    uint64_t lost = 0;
    double seconds = 0;
    double perSecond = 0;
    double p50us = 0;
    double p99us = 0;
  };

  // Called from the subscriber's callback.
  void OnPayload(const std::string& payload) {
    uint64_t seq = 0;
    int64_t sent = 0;
    if (!ReadStamp(payload, seq, sent)) return;
    int64_t now = NowNs();
    std::lock_guard lk(mu_);
    // Sequence numbers never repeat across runs, so a late copy from an earlier run falls outside
    // [base_, base_ + n) and is dropped. A second copy within the run hits seen_ and is dropped
    // too.
    if (seq < base_ || seq >= base_ + seen_.size() || seen_[seq - base_]) return;
    seen_[seq - base_] = 1;
    // Sender and receiver are the same process, so the stamp and now come from the same NowNs
    // clock and their difference is a one-way latency.
    latencies_.push_back(now - sent);
    received_++;
    lastNs_ = now;
    cv_.notify_all();
  }

  // State is reset under the lock before any publish. nextSeq_ advances by n so that the next run
  // on this Flow starts above every sequence number used here.
  Result Run(const std::function<bool(const std::string&)>& publish, uint64_t n, uint64_t window) {
    {
      std::lock_guard lk(mu_);
      base_ = nextSeq_;
      nextSeq_ += n;
      seen_.assign(n, 0);
      latencies_.clear();
      latencies_.reserve(n);
      received_ = 0;
      lost_ = 0;
    }
    int64_t start = NowNs();
    for (uint64_t i = 0; i < n; ++i) {
      {
        std::unique_lock lk(mu_);
        // A message that never arrives must not stall the run: after a quiet spell the
        // outstanding ones count as lost.
        while (i - received_ - lost_ >= window) {
          // After 3 s with no arrival, the outstanding messages are written off by making i −
          // received_ − lost_ zero. Example: window 16, i = 16, received_ 10 gives lost_ 6, and
          // publishing resumes. Result.lost is recomputed later, so a written-off message that
          // still arrives is not counted as lost.
          if (!cv_.wait_for(lk, 3s, [&] { return i - received_ - lost_ < window; }))
            lost_ = i - received_;
        }
      }
      while (!publish(EventPayload(base_ + i, NowNs()))) std::this_thread::sleep_for(1ms);
    }
    Result r;
    std::unique_lock lk(mu_);
    // Gives the tail up to 5 s to arrive. Whatever is still missing then counts as lost.
    cv_.wait_for(lk, 5s, [&] { return received_ >= n; });
    r.received = received_;
    r.lost = n - received_;
    // Throughput is received divided by the span from the first publish to the last first arrival,
    // so the final wait does not dilute it.
    r.seconds = static_cast<double>(lastNs_ - start) / 1e9;
    r.perSecond = r.seconds > 0 ? static_cast<double>(received_) / r.seconds : 0;
    // Percentile sorts latencies_ in place. The sorted order does not matter because the next Run
    // clears the vector.
    r.p50us = Percentile(latencies_, 0.50);
    r.p99us = Percentile(latencies_, 0.99);
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts at 1, so every stamped sequence number is non-zero.
  uint64_t nextSeq_ = 1;
  uint64_t base_ = 0;
  std::vector<uint8_t> seen_;
  std::vector<int64_t> latencies_;
  uint64_t received_ = 0;
  uint64_t lost_ = 0;
  int64_t lastNs_ = 0;
};

// The daemon's memory, sampled every 100 ms while a run lasts.
class RssSampler {
 public:
  // The thread starts in the member initializer. It relies on peak_ being declared before thread_,
  // so the atomic exists before the first sample is stored.
  explicit RssSampler(pid_t pid)
      : thread_([this, pid](std::stop_token st) {
          while (!st.stop_requested()) {
            long rss = ReadProcStats(pid).rssKb;
            long cur = peak_.load();
            // The compare-and-swap loop only raises the peak. On failure, compare_exchange_weak
            // reloads cur, and the loop stops once the current peak is already at least rss.
            while (rss > cur && !peak_.compare_exchange_weak(cur, rss)) {
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  // Stops and joins the sampler before reading. The value is the highest sample taken while the
  // thread ran, including the one taken as it started.
  long Peak() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

// publisher points at an Endpoint local to Run and is not owned. latency and throughput gain one
// Result per round.
struct Mode {
  std::string name;
  std::string prefix;  // cloud topic prefix of the forwarded event
  Endpoint* publisher;
  std::vector<Flow::Result> latency, throughput;
};

// Takes three samples one second apart, about 3 s in all. Each field gets its own median, so rssKb
// and hwmKb may come from different samples.
ProcStats MedianStats(pid_t pid) {
  std::vector<double> rss, hwm;
  for (int i = 0; i < 3; ++i) {
    auto s = ReadProcStats(pid);
    rss.push_back(static_cast<double>(s.rssKb));
    hwm.push_back(static_cast<double>(s.hwmKb));
    std::this_thread::sleep_for(1s);
  }
  return {.rssKb = static_cast<long>(Median(rss)), .hwmKb = static_cast<long>(Median(hwm))};
}

int Run(const Options& opt) {
  Rig rig({{.cn = kBridgeCn, .allow_publish = {std::string(kBridgePrefix) + "/#"}}});
  BridgeBroker bridge(rig.pki,
                      {.cloudPort = rig.cloud->port(), .cn = kBridgeCn, .prefix = kBridgePrefix});
  rig.StartDaemon(opt.corvane);
  const pid_t pid = rig.daemon.pid();

  // Lets the daemon settle for 5 s before the idle figures are taken.
  std::this_thread::sleep_for(5s);
  ProcStats idle = MedianStats(pid);
  std::printf("idle: VmRSS %ld kB, VmHWM %ld kB\n", idle.rssKb, idle.hwmKb);

  // Each mode gets its own Flow, so its sequence numbers and state stay separate. std::map keeps
  // references to its elements valid as other modes are inserted.
  std::map<std::string, Flow> flows;
  // The subscriber's callback forwards to whichever Flow use() selected, under activeMu. Payloads
  // that arrive while active is null are ignored.
  Flow* active = nullptr;
  std::mutex activeMu;
  auto sub = rig.CloudClient("bench-subscriber");
  for (const char* p : {kSiteId, kBridgePrefix, kFloorPrefix})
    sub.subscriptions.push_back(std::string(p) + "/" + kEventTopic);
  Endpoint subscriber(sub, [&](const std::string&, const std::string& payload) {
    std::lock_guard lk(activeMu);
    if (active) active->OnPayload(payload);
  });
  subscriber.Connect();

  Endpoint localPub(rig.LocalClient("bench-local-pub"), nullptr);
  localPub.Connect();
  Endpoint bridgePub({.uri = bridge.uri(), .clientId = "bench-bridge-pub"}, nullptr);
  bridgePub.Connect();
  Endpoint floorPub(rig.CloudClient("bench-floor-pub"), nullptr);
  floorPub.Connect();

  std::vector<Mode> modes = {{"corvane", kSiteId, &localPub, {}, {}},
                             {"mosquitto bridge", kBridgePrefix, &bridgePub, {}, {}},
                             {"broker floor", kFloorPrefix, &floorPub, {}, {}}};
  // The returned publisher captures m by reference, so modes must not be resized while it is in
  // use. The corvane and bridge publishers send the bare event topic, which their path prefixes.
  // The floor publisher sends the full cloud topic.
  auto publisherFor = [&](Mode& m) {
    // corvane and the bridge add the prefix themselves; the floor publishes the cloud topic.
    std::string topic = m.publisher == &floorPub ? std::string(kFloorPrefix) + "/" + kEventTopic
                                                 : std::string(kEventTopic);
    return [&m, topic](const std::string& payload) { return m.publisher->Publish(topic, payload); };
  };
  // Switching under the same mutex as the callback means no callback can be inside a Flow while
  // the active one changes.
  auto use = [&](Flow* f) {
    std::lock_guard lk(activeMu);
    active = f;
  };

  std::printf("event size: %zu bytes\n", EventPayload(1, NowNs()).size());
  // Warm-up: connections, the bridge's link and the daemon's caches.
  for (auto& m : modes) {
    Flow& f = flows[m.name];
    use(&f);
    // Warm-up uses 200 events with window 1. Any mode with zero arrivals aborts the benchmark
    // through main's catch.
    auto r = f.Run(publisherFor(m), 200, 1);
    if (r.received == 0) throw std::runtime_error(m.name + ": nothing arrived in the warm-up");
  }

  std::vector<double> cpuPer10k, loadRss;
  for (int round = 0; round < opt.rounds; ++round) {
    for (auto& m : modes) {
      Flow& f = flows[m.name];
      use(&f);
      // Each round runs a window-1 latency pass and then the windowed throughput pass, both on the
      // same Flow.
      m.latency.push_back(f.Run(publisherFor(m), opt.latencyMessages, 1));
      // Only the corvane path goes through the daemon. The daemon's CPU and memory are sampled for
      // every mode, but only that path's figures are kept.
      bool daemonMode = m.publisher == &localPub;
      ProcStats before = ReadProcStats(pid);
      // The sampler lives exactly as long as the throughput run, so its peak covers that run only.
      RssSampler sampler(pid);
      auto r = f.Run(publisherFor(m), opt.messages, opt.window);
      long peak = sampler.Peak();
      ProcStats after = ReadProcStats(pid);
      m.throughput.push_back(r);
      if (daemonMode && r.received > 0) {
        // Converts the tick delta to seconds and scales it per 10k received. Example: 2.5 s of CPU
        // for 50,000 received gives 0.5 s.
        double cpu = static_cast<double>(after.cpuTicks - before.cpuTicks) / TicksPerSecond();
        cpuPer10k.push_back(cpu * 10000.0 / static_cast<double>(r.received));
        loadRss.push_back(static_cast<double>(peak));
      }
      std::printf(
          "round %d %-17s window 1: p50 %.0f us p99 %.0f us | window %llu: %.0f msg/s "
          "p50 %.0f us p99 %.0f us lost %llu\n",
          round + 1, m.name.c_str(), m.latency.back().p50us, m.latency.back().p99us,
          static_cast<unsigned long long>(opt.window), r.perSecond, r.p50us, r.p99us,
          static_cast<unsigned long long>(r.lost));
      std::fflush(stdout);
    }
  }
  // Detaches the subscriber so that late arrivals touch no Flow.
  use(nullptr);
  ProcStats afterLoad = ReadProcStats(pid);

  // 20 remote sessions, opened the way the cloud opens them: session commands under the site.
  Endpoint cloudCmd(rig.CloudClient("bench-sessions"), nullptr);
  cloudCmd.Connect();
  std::atomic<int> reports{0};
  auto routerOpts = rig.CloudClient("bench-router");
  // Each message on this command topic counts as one session report, whatever its content.
  routerOpts.subscriptions = {std::string(kSiteId) + "/pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1"};
  Endpoint router(routerOpts, [&](const std::string&, const std::string&) { reports++; });
  router.Connect();
  for (int i = 0; i < 20; ++i) {
    auto start =
        StrMapMessage("cmd.session.start", "corvane",
                      {{"client-id", "bench-app-" + std::to_string(i)}, {"token", "bench-token"}});
    cloudCmd.PublishWait(std::string(kSiteId) + "/" + kBridgeCmd, start);
  }
  // Waits up to 20 s for 20 reports, then another 3 s before the roughly 3 s median sample, so the
  // timeout does not stop the measurement.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (reports < 20 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(3s);
  ProcStats sessions = MedianStats(pid);

  std::printf("\n== summary (median of %d rounds; latency in microseconds) ==\n", opt.rounds);
  std::printf("%-17s | %10s %8s %8s | %10s %8s %8s | %6s\n", "path", "w1 msg/s", "w1 p50", "w1 p99",
              "wN msg/s", "wN p50", "wN p99", "lost");
  for (auto& m : modes) {
    // The pointer to member selects which Result field is taken as the median across rounds.
    auto med = [](const std::vector<Flow::Result>& v, double Flow::Result::*f) {
      std::vector<double> x;
      for (const auto& r : v) x.push_back(r.*f);
      return Median(x);
    };
    // Losses are summed over all rounds, not taken as a median.
    uint64_t lost = 0;
    for (const auto& r : m.throughput) lost += r.lost;
    std::printf("%-17s | %10.0f %8.0f %8.0f | %10.0f %8.0f %8.0f | %6llu\n", m.name.c_str(),
                med(m.latency, &Flow::Result::perSecond), med(m.latency, &Flow::Result::p50us),
                med(m.latency, &Flow::Result::p99us), med(m.throughput, &Flow::Result::perSecond),
                med(m.throughput, &Flow::Result::p50us), med(m.throughput, &Flow::Result::p99us),
                static_cast<unsigned long long>(lost));
  }
  std::printf("window N = %llu, %llu messages per throughput run, %llu per latency run\n",
              static_cast<unsigned long long>(opt.window),
              static_cast<unsigned long long>(opt.messages),
              static_cast<unsigned long long>(opt.latencyMessages));
  std::printf("corvane CPU per 10k forwarded: %.2f s (median)\n", Median(cpuPer10k));
  std::printf(
      "corvane VmRSS idle %ld kB | under load %.0f kB (peak, median of rounds) | "
      "20 sessions %ld kB (%d session reports)\n",
      idle.rssKb, Median(loadRss), sessions.rssKb, reports.load());
  std::printf("corvane VmHWM idle %ld kB | after load %ld kB | 20 sessions %ld kB\n", idle.hwmKb,
              afterLoad.hwmKb, sessions.hwmKb);
  std::fflush(stdout);
  // The exit code also reflects the daemon's own exit status.
  int status = rig.daemon.Stop();
  return status == 0 ? 0 : 1;
}

}  // namespace

// atoi and strtoull yield 0 for non-numeric text, so such values fail the zero checks and print
// the usage line, returning 2.
int main(int argc, char** argv) {
  Options opt;
  std::string rounds = "3", messages = "10000", latency = "1000", window = "16";
  bool ok = ReadOptions(argc, argv,
                        {{"corvane", &opt.corvane},
                         {"rounds", &rounds},
                         {"messages", &messages},
                         {"latency-messages", &latency},
                         {"window", &window}});
  opt.rounds = std::atoi(rounds.c_str());
  opt.messages = std::strtoull(messages.c_str(), nullptr, 10);
  opt.latencyMessages = std::strtoull(latency.c_str(), nullptr, 10);
  opt.window = std::strtoull(window.c_str(), nullptr, 10);
  if (!ok || opt.corvane.empty() || opt.rounds <= 0 || opt.messages == 0 ||
      opt.latencyMessages == 0 || opt.window == 0) {
    std::fprintf(stderr,
                 "usage: forward_bench --corvane PATH [--rounds N] [--messages N] "
                 "[--latency-messages N] [--window N]\n");
    return 2;
  }
  // Any exception from Run, including a failed warm-up, is reported and ends the process with exit
  // code 1.
  try {
    return Run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "forward_bench: %s\n", e.what());
    return 1;
  }
}
