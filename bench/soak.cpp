// Soak run: corvane under mixed traffic for a long time, with remote sessions opening and
// expiring and the brokers restarting every few minutes. Samples the daemon's memory every 10 s
// into a CSV. Runs outside CI: bench/soak wraps it and plots the CSV.
//
//   soak_bench --corvane PATH --duration 3600 --csv soak.csv [--restart-every 240]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "loopback.hpp"

using namespace std::chrono_literals;
using namespace corvane::bench;

namespace {

struct Options {
  std::string corvane;
  std::string csv = "soak.csv";
  int duration = 3600;     // seconds
  int restartEvery = 240;  // seconds between broker restarts (local and cloud take turns)
  int sampleEvery = 10;    // seconds
  int upPerSecond = 20;    // local events going up
  int downPerSecond = 5;   // cloud commands coming down
  int sessionsEvery = 60;  // seconds between session openings
};

int Usage() {
  std::fprintf(
      stderr, "usage: soak_bench --corvane PATH [--duration S] [--csv FILE] [--restart-every S]\n");
  return 2;
}

struct Counters {
  std::atomic<uint64_t> upSent{0}, upRecv{0}, downSent{0}, downRecv{0}, sessionMsgs{0};
};

int Run(const Options& opt) {
  Rig rig;
  rig.StartDaemon(opt.corvane);
  Counters c;

  auto localOpts = rig.LocalClient("soak-local");
  localOpts.subscriptions = {"pt:j1/mt:cmd/rt:dev/#"};
  localOpts.reconnect = true;
  Endpoint local(localOpts, [&](const std::string&, const std::string&) { c.downRecv++; });
  local.Connect();

  auto cloudOpts = rig.CloudClient("soak-cloud");
  const std::string site = kSiteId;
  const std::string router = site + "/pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1";
  cloudOpts.subscriptions = {site + "/pt:j1/mt:evt/#", router};
  cloudOpts.reconnect = true;
  Endpoint cloud(cloudOpts, [&](const std::string& topic, const std::string&) {
    if (topic == router)
      c.sessionMsgs++;
    else
      c.upRecv++;
  });
  cloud.Connect();

  std::atomic<bool> stop{false};
  // Up: device events of a few kinds; down: switch commands. Open loop at fixed rates.
  std::jthread traffic([&] {
    const char* kinds[] = {"evt.alarm.report", "evt.sensor.report", "evt.meter.report"};
    auto next = std::chrono::steady_clock::now();
    uint64_t tick = 0;
    const int perTick = 1;
    const auto period = std::chrono::microseconds(1000000 / opt.upPerSecond);
    while (!stop) {
      for (int i = 0; i < perTick; ++i) {
        if (local.Publish(kEventTopic, EventPayload(tick, NowNs(), kinds[tick % 3]))) c.upSent++;
      }
      if (tick % (opt.upPerSecond / opt.downPerSecond) == 0) {
        auto cmd =
            StrMapMessage("cmd.binary.set", "out_bin_switch", {{"val", tick % 2 ? "1" : "0"}});
        if (cloud.Publish(site + "/" + kCommandTopic, cmd)) c.downSent++;
      }
      ++tick;
      next += period;
      std::this_thread::sleep_until(next);
    }
  });

  std::ofstream csv(opt.csv, std::ios::trunc);
  csv << "elapsed_s,rss_kb,hwm_kb,threads,up_sent,up_recv,down_sent,down_recv,session_msgs,"
         "sessions_opened,broker_restarts,daemon_starts,anon_kb,file_kb\n";
  csv.flush();

  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            start)
        .count();
  };
  long nextSample = 0, nextRestart = opt.restartEvery, nextSessions = 5;
  int sessionsOpened = 0, restarts = 0, daemonStarts = 1;
  while (elapsed() < opt.duration) {
    long now = elapsed();
    if (!rig.daemon.Running()) {
      // The hub's supervisor starts it again; a soak reports how often that was needed.
      std::fprintf(stderr, "soak: corvane ended with status %d at %ld s, starting it again\n",
                   rig.daemon.status(), now);
      rig.RestartDaemon(opt.corvane);
      daemonStarts++;
    }
    if (now >= nextSessions) {
      // Two new sessions a minute: with the 600 s lifetime the table fills up and then sessions
      // expire as new ones arrive.
      for (int i = 0; i < 2; ++i) {
        auto open = StrMapMessage(
            "cmd.session.start", "corvane",
            {{"client-id", "soak-app-" + std::to_string(sessionsOpened)}, {"token", "soak-token"}});
        if (cloud.Publish(site + "/" + kBridgeCmd, open)) sessionsOpened++;
      }
      nextSessions += opt.sessionsEvery;
    }
    if (now >= nextRestart) {
      auto& broker = (restarts % 2 == 0) ? rig.local : *rig.cloud;
      std::fprintf(stderr, "soak: restarting the %s broker at %ld s\n",
                   restarts % 2 == 0 ? "local" : "cloud", now);
      broker.Stop();
      std::this_thread::sleep_for(3s);
      broker.Start();
      restarts++;
      nextRestart += opt.restartEvery;
    }
    if (now >= nextSample) {
      ProcStats s = rig.daemon.Running() ? ReadProcStats(rig.daemon.pid()) : ProcStats{};
      csv << now << ',' << s.rssKb << ',' << s.hwmKb << ',' << s.threads << ',' << c.upSent << ','
          << c.upRecv << ',' << c.downSent << ',' << c.downRecv << ',' << c.sessionMsgs << ','
          << sessionsOpened << ',' << restarts << ',' << daemonStarts << ',' << s.anonKb << ','
          << s.fileKb << '\n';
      csv.flush();
      nextSample += opt.sampleEvery;
    }
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  traffic.join();
  int status = rig.daemon.Stop();
  std::fprintf(stderr, "soak: done; corvane exited with status %d; log kept at %s\n", status,
               rig.log.c_str());
  std::filesystem::copy_file(rig.log, opt.csv + ".corvane.log",
                             std::filesystem::copy_options::overwrite_existing);
  return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::string duration = "3600", restart = "240";
  if (!ReadOptions(argc, argv,
                   {{"corvane", &opt.corvane},
                    {"csv", &opt.csv},
                    {"duration", &duration},
                    {"restart-every", &restart}}))
    return Usage();
  opt.duration = std::atoi(duration.c_str());
  opt.restartEvery = std::atoi(restart.c_str());
  if (opt.corvane.empty() || opt.duration <= 0 || opt.restartEvery <= 0) return Usage();
  try {
    return Run(opt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}
