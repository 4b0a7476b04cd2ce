#pragma once
// The real corvane binary as a child process for end-to-end tests: its configuration, its
// certificate directory and its log, all in a temp dir.
// Thread-safety: owned by one test.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::e2e {

class Daemon {
 public:
  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts `argv` with output (stdout + stderr) appended to `logPath`; the environment is ours
  // plus `env` ("NAME=value").
  void Start(const std::vector<std::string>& argv, const std::string& logPath,
             const std::vector<std::string>& env);
  void Signal(int sig);
  // Exit status once it has ended within `timeout` (-1 when killed by a signal).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// True once the file holds `text` (after `from` bytes).
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20), size_t from = 0);

}  // namespace corvane::e2e
