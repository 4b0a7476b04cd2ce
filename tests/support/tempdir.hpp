#pragma once
// Test helpers for private temp dirs and loopback ports.
// Thread-safety: TempDir is owned by one test; the free functions are safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

namespace corvane::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(std::string_view name) const;
  // Writes `content` into path()/name (mode 0600) and returns the full path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago (bind to port 0, close).
int FreeLoopbackPort();

// True once a TCP connection to 127.0.0.1:port succeeds within `timeout`.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout);

}  // namespace corvane::testing
