#pragma once
// Captures log lines for assertions: LogCapture cap; ...; EXPECT_TRUE(cap.Contains("<msgex> ..."));

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace corvane::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Message texts (without timestamp and level) seen so far.
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view part) const;
  size_t Count(std::string_view part) const;
  // Waits until a line containing `part` is seen.
  bool WaitFor(std::string_view part,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  // Lines with their level name first: "warning <msgex> ...".
  std::vector<std::string> LinesWithLevel() const;
  void Clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace corvane::testing
