/*
 * Starts the daemon under test as a child process, watches its exit and its log, writes a loopback
 * configuration for it, and picks typed messages off an MQTT peer. A Daemon keeps pid_ and
 * status_. Start forks and execs the child; WaitExit reaps it and records its status. Signal and
 * the destructor act only while no status is recorded, and a recorded status lets Start run a new
 * child. WaitForText and NextZelk poll until a deadline.
 */
#include "e2e/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::e2e {

Daemon::~Daemon() {
  // Only a child whose exit WaitExit never recorded is killed and reaped, so no daemon outlives
  // its test.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void Daemon::Start(const std::vector<std::string>& argv, const std::string& logPath,
                   const std::vector<std::string>& env) {
  // The prefix is 22 characters, so the size check requires a non-empty value after the '='.
  const bool hubRoot = std::ranges::any_of(env, [](const std::string& e) {
    return e.starts_with("CORVANE_TEST_HUB_ROOT=") && e.size() > 22;
  });
  if (!hubRoot) throw std::invalid_argument("the daemon needs a CORVANE_TEST_HUB_ROOT");
  if (pid_ > 0 && !status_) throw std::logic_error("the daemon is still running");
  // Clearing the old status makes WaitExit, Signal and the destructor apply to the new child.
  status_.reset();
  std::vector<std::string> envStrings = testing::EnvironmentWith(env);
  // These pointers point into argv and envStrings, which stay alive in the child until execve
  // replaces it.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG only covers a parent that dies after the call. If the parent has already
    // died, getppid differs and the child exits instead.
    if (::getppid() != parent) ::_exit(127);
    // The log is opened for appending, so a restarted daemon writes after the earlier run;
    // WaitForText's `from` offset skips that earlier text. If the open fails, the child keeps the
    // test's standard output and error.
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

void Daemon::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by a signal is recorded as -1.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    // With a zero timeout the loop still calls waitpid once, which Running relies on.
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool Daemon::Running() {
  return pid_ > 0 && !WaitExit(std::chrono::milliseconds(0));
}

bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout, size_t from) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string all = testing::ReadFileText(path);
    // Only text at or after `from` counts. For example, with from = 900 taken before a restart, an
    // earlier RUNNING line at offset 400 does not match.
    if (all.size() > from && all.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

nlohmann::json LoopbackConfig(const LoopbackHub& hub) {
  auto state = [&](const char* name) { return hub.stateDir + "/" + name; };
  return {{"Brokers",
           {{{"Name", "local"},
             {"Host", "127.0.0.1"},
             {"Port", hub.localPort},
             {"Username", hub.localUser},
             {"Password", hub.localPassword},
             {"ClientId", "corvane-e2e"},
             {"CleanSession", true}},
            {{"Name", "awsiot"},
             {"Host", "127.0.0.1"},
             {"Port", hub.cloudPort},
             {"CertDir", hub.certDir},
             {"CleanSession", true}}}},
          {"LogLevel", hub.logLevel},
          {"CloudTopicPrefix", hub.prefix},
          {"SiteType", hub.siteType},
          {"HubId", hub.hubId},
          {"BackendVersion", 2},
          {"HubIdPath", state("hub_id")},
          {"SiteIdPath", state("site.data")},
          {"EnvName", "prod"},
          {"HubRegistrationUrlV2", hub.registrationUrl},
          {"SiteStructApiUrl", "https://127.0.0.1:1/graph/"},
          {"HprEndpoint", "https://127.0.0.1:1/hubs"},
          {"HprInterval", -1},
          {"PublicKeyStorePath", state("keys.json")},
          {"FixedSiteStructureSynced", true},
          {"InternetConnectionChecker",
           {{"Network", "tcp"}, {"Address", "127.0.0.1:1"}, {"Timeout", "1s"}}}};
}

std::optional<zelk::ZelkMessage> NextZelk(testing::MqttPeer& peer, const std::string& topic,
                                          const std::string& type,
                                          std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    auto m = peer.NextOn(topic, left);
    if (!m) return std::nullopt;
    auto parsed = zelk::NewMessageFromBytes(m->payload);
    // Messages of another type on the topic are skipped, and the deadline covers all of them
    // together.
    if (parsed.ok() && parsed.msg->Type == type) return std::move(parsed.msg);
  }
}

}  // namespace corvane::e2e
