#include "utils/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

// Standard error moved to a file for the length of a test, with JOURNAL_STREAM set or unset.
class StderrToFile {
 public:
  StderrToFile(const std::string& path, std::optional<std::string> journalStream) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    if (const char* old = std::getenv("JOURNAL_STREAM")) oldStream_ = old;
    struct stat st {};
    ::fstat(2, &st);
    if (journalStream && *journalStream == "this file")
      journalStream = fmt::format("{}:{}", st.st_dev, st.st_ino);
    if (journalStream)
      ::setenv("JOURNAL_STREAM", journalStream->c_str(), 1);
    else
      ::unsetenv("JOURNAL_STREAM");
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    if (oldStream_)
      ::setenv("JOURNAL_STREAM", oldStream_->c_str(), 1);
    else
      ::unsetenv("JOURNAL_STREAM");
  }

 private:
  int saved_ = -1;
  std::optional<std::string> oldStream_;
};

// Under systemd with no log file, the journal reads standard error: each line carries its
// priority, so `journalctl -p err` finds the errors, and no colour codes. Elsewhere, and when
// standard error is no longer the stream systemd connected, the lines keep their usual form.
TEST(Log, StandardErrorFollowsTheJournalFormatOnlyWhenItIsTheJournal) {
  struct Case {
    const char* name;
    std::optional<std::string> stream;  // "this file": the redirected standard error's own id
    bool journal;
  } cases[] = {
      {"journal stream", "this file", true},
      {"another stream", "1:1", false},
      {"not a stream id", "journal", false},
      {"outside systemd", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    {
      StderrToFile redirect(dir.File("stderr"), c.stream);
      EXPECT_EQ(logging::StderrIsJournal(), c.journal);
      logging::SetupLog("", "debug");
      spdlog::debug("<test> d");
      spdlog::info("<test> i");
      spdlog::warn("<test> w");
      spdlog::error("<test> e\nsecond line");
      spdlog::critical("<test> c");
      spdlog::default_logger()->flush();
    }
    logging::SetupLog("", "debug");
    const std::string text = ReadAll(dir.File("stderr"));
    if (c.journal) {
      EXPECT_EQ(text,
                "<7><test> d\n<6><test> i\n<4><test> w\n<3><test> e\n<3>second line\n"
                "<2><test> c\n");
    } else {
      EXPECT_NE(text.find("\x1b["), std::string::npos) << text;
      EXPECT_NE(text.find("<test> e"), std::string::npos) << text;
      EXPECT_EQ(text.find("<3>"), std::string::npos) << text;
    }
  }
}

// Text from peers must not start log lines of its own nor fill the log.
TEST(Log, PrintableEscapesLineBreaksAndCutsShort) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"cmd.corvane.get_diagnostics", 200, "cmd.corvane.get_diagnostics"},
      {"a\nb\rc\td\\e", 200, "a\\nb\\rc\\td\\\\e"},
      {std::string("nul\0x\x1b[31m\x7f", 11), 200, "nul\\x00x\\x1b[31m\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", 200, "caf\xc3\xa9 \xe2\x82\xac"},       // UTF-8 stays
      {"nel\xc2\x85 ls\xe2\x80\xa8", 200, "nel\\u0085 ls\\u2028"},         // line breaks elsewhere
      {"bad\xff\xc3(\xed\xa0\x80", 200, "bad\\xff\\xc3(\\xed\\xa0\\x80"},  // not UTF-8
      {"abcdefgh", 5, "abcde...(8 bytes)"},
      {"ab\xc3\xa9", 3, "ab...(4 bytes)"},  // never half a character
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::Printable(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace corvane
