/*
 * Starts external programs for tests with fork and exec, never through a shell. ForkExec and
 * RunCommandCapture build argv, and for the latter an environment, before forking. In the child
 * they set a parent-death signal, send standard output and error to files, point standard input at
 * /dev/null, and exec. WaitStatus reaps a child and turns its status into an exit code, or -1. The
 * Run functions wait for their child at once, while ChildProcess keeps a long-lived child's pid in
 * pid_ until Running or Terminate reaps it and sets pid_ back to -1.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/tempdir.hpp"

extern char** environ;

namespace corvane::testing {

namespace {

// Everything the child needs is prepared before fork: only async-signal-safe calls after it.
int ForkExec(const std::vector<std::string>& argv, const std::string& output_path, bool append,
             bool die_with_parent) {
  // The pointers point into argv's own strings, so argv must stay alive until exec. The const_cast
  // only fits execvp's signature.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // An empty path sends both output streams to /dev/null.
  const char* out = output_path.empty() ? "/dev/null" : output_path.c_str();
  // O_APPEND lets a respawned ChildProcess keep adding to one log, and O_TRUNC gives RunCommand a
  // fresh file. O_CLOEXEC closes the opened descriptor at exec, but the dup2 copies on 1 and 2
  // stay open.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  // Read before fork so the child can tell whether the parent died between fork and prctl.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (die_with_parent) {
      // PR_SET_PDEATHSIG only covers deaths after this call. If the parent already ended, the
      // child has been reparented and getppid differs, so it exits instead of outliving the test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
    }
    int fd = open(out, flags, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // A child that reads standard input gets end of file instead of blocking on the test's
    // terminal.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execvp(args[0], args.data());
    // Reached only when exec fails. 127 is the usual "could not run" status, and _exit skips
    // atexit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  return pid;
}

int WaitStatus(int pid) {
  int st = 0;
  // Retries when a signal interrupts the wait. Any other error gives -1, and so does a child ended
  // by a signal (WIFEXITED false).
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int RunCommand(const std::vector<std::string>& argv, const std::string& output_path) {
  if (argv.empty()) return -1;
  // The output file is truncated, and the child dies with the parent.
  return WaitStatus(ForkExec(argv, output_path, false, true));
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  // Ours replace inherited variables of the same name (getenv takes the first one).
  for (char** e = environ; *e; ++e) {
    // Names are compared by the text up to and including '='. With env {"TZ=UTC"}, an inherited
    // "TZ=GMT" has prefix "TZ=" and is dropped, while "TZX=1" has prefix "TZX=" and is kept.
    std::string_view cur(*e);
    bool replaced = false;
    for (const auto& o : env)
      if (cur.substr(0, cur.find('=') + 1) == o.substr(0, o.find('=') + 1)) replaced = true;
    if (!replaced) out.emplace_back(*e);
  }
  // The given variables come last, in their own order, after the inherited ones that survive.
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

int RunCommandCapture(const std::vector<std::string>& argv, const std::string& stdout_path,
                      const std::string& stderr_path, const std::vector<std::string>& env) {
  if (argv.empty()) return -1;
  // envStrings owns the text that envp points into, so it must live until execvpe.
  std::vector<std::string> envStrings = EnvironmentWith(env);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_TRUNC;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Unlike RunCommand, the two streams go to separate files here, and the parent-death check is
    // unconditional.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // Both files are truncated. If one cannot be opened, that stream stays as inherited from the
    // test.
    int out = open(stdout_path.c_str(), flags, 0600);
    int err = open(stderr_path.c_str(), flags, 0600);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // Searches PATH like execvp, but the new program gets envp instead of this process's
    // environment.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return WaitStatus(pid);
}

void RunCommandOrThrow(const std::vector<std::string>& argv) {
  // mkstemp fills in the six X's in place, so tmpl must be a writable array. Only the name is
  // kept: the descriptor is closed, and RunCommand reopens the file with O_TRUNC.
  char tmpl[] = "/tmp/corvane-cmd-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  // If no temporary file could be made, the output is discarded and the failure text is empty.
  std::string out = fd >= 0 ? tmpl : "";
  int rc = RunCommand(argv, out);
  std::string text = out.empty() ? "" : ReadFileText(out);
  // The file is removed before any throw, so a failing command leaves nothing in /tmp.
  if (!out.empty()) unlink(out.c_str());
  if (rc != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    // The message has the status, each argument followed by a space, and everything the command
    // printed.
    throw std::runtime_error("command failed (" + std::to_string(rc) + "): " + cmd + "\n" + text);
  }
}

ChildProcess::~ChildProcess() {
  Terminate();
}

void ChildProcess::Spawn(const std::vector<std::string>& argv, const std::string& output_path) {
  // Spawning again stops the previous child first, so one object holds at most one pid.
  Terminate();
  pid_ = ForkExec(argv, output_path, true, true);
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // WNOHANG makes waitpid return 0 while the child runs. Any other result, a reaped child or an
  // error, forgets the pid.
  int r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // SIGCONT comes first so a child stopped by SIGSTOP can run again and act on SIGTERM.
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + grace;
  // Polls every 10 ms until the grace period ends, up to about 300 checks with the default 3000
  // ms.
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    int r = waitpid(pid_, &st, WNOHANG);
    // A failing waitpid, for instance when the pid is no longer our child, also ends the wait,
    // since there is nothing left to reap.
    if (r == pid_ || r < 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL cannot be caught, so the blocking wait that follows returns and reaps the child.
  kill(pid_, SIGKILL);
  WaitStatus(pid_);
  pid_ = -1;
}

}  // namespace corvane::testing
