#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/tempdir.hpp"

namespace corvane {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The daemon switches from standard error to its log file after the configuration loads, while
// the bus threads already log: the switch must not pull the logger from under them, and every
// line after it must reach the file with the new level applied.
TEST(Log, SwitchingOutputWhileOtherThreadsLog) {
  testing::TempDir dir;
  testing::LogCapture cap;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      while (!stop) spdlog::info("<test> writer {} line", t);
    });
  for (int i = 0; i < 50; ++i)
    logging::SetupLog(dir.path() + "/corvane-" + std::to_string(i % 2) + ".log", "info");
  stop = true;
  writers.clear();

  logging::SetupLog(dir.path() + "/final.log", "warn");
  spdlog::info("<test> below the level");
  spdlog::warn("<test> after the switch");
  spdlog::default_logger()->flush();
  std::string text = ReadAll(dir.path() + "/final.log");
  EXPECT_NE(text.find("<test> after the switch"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the level"), std::string::npos) << text;
  EXPECT_EQ(text.find("writer"), std::string::npos) << text;
  // Capture sinks stay attached across switches.
  EXPECT_TRUE(cap.Contains("<test> after the switch"));
  logging::SetupLog("", "debug");
}

}  // namespace
}  // namespace corvane
