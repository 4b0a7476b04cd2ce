#pragma once
// Child processes for test fixtures (openssl, mosquitto). No shell is involved: argv is passed
// as is. Thread-safety: a ChildProcess is owned by one fixture.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace corvane::testing {

// Runs argv[0] (looked up in PATH) and waits. Returns the exit status (-1 when it could not
// run or was killed). stdout+stderr go to `output_path`, or are discarded when it is empty.
int RunCommand(const std::vector<std::string>& argv, const std::string& output_path = {});

// Our environment with `env` ("NAME=value") added, replacing variables of the same name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& env);

// Runs argv[0] and waits, with its standard output and standard error in two files and `env`
// ("NAME=value") over our environment. Returns the exit status (-1 when it could not run or was
// killed).
int RunCommandCapture(const std::vector<std::string>& argv, const std::string& stdout_path,
                      const std::string& stderr_path, const std::vector<std::string>& env = {});

// Like RunCommand, but throws std::runtime_error (with the output) unless the status is 0.
void RunCommandOrThrow(const std::vector<std::string>& argv);

// A started child. It gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), so
// a crashed test leaves no broker behind: start it from a thread that outlives it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // stdout+stderr are appended to `output_path`.
  void Spawn(const std::vector<std::string>& argv, const std::string& output_path);
  bool Running();
  int pid() const { return pid_; }
  void Signal(int sig);
  // SIGTERM (after SIGCONT), then SIGKILL when it has not ended within `grace`.
  void Terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  std::atomic<int> pid_{-1};  // Signal may come from another thread
};

}  // namespace corvane::testing
