// The man pages: valid roff, and every option and subcommand the binaries accept is described.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane {
namespace {

using testing::ReadFileText;

// Pages are read from the source tree, so the checks apply to the files as they stand in the
// repository.
const std::string kManDir = std::string(CORVANE_SOURCE_DIR) + "/packaging/man/";

// Runs argv with a fixed UTF-8 C locale and returns its standard output followed by its standard
// error. Callers then see usage text or warnings whichever stream carries them; both streams pass
// through files in a temporary directory.
std::string Output(const std::vector<std::string>& argv) {
  testing::TempDir io{"corvane-man"};
  testing::RunCommandCapture(argv, io.File("out"), io.File("err"), {"LC_ALL=C.UTF-8"});
  return ReadFileText(io.File("out")) + ReadFileText(io.File("err"));
}

// The page's text as a reader sees the names: roff's "\-" is a plain dash.
std::string PageText(const std::string& page) {
  std::string text = ReadFileText(kManDir + page), out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Skipping the backslash and keeping the dash on the next pass turns "\-\-config" into
    // "--config", the form the usage text uses.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') continue;
    out += text[i];
  }
  return out;
}

// "-c", "--config", "status", ... from a usage text: option names at the start of an indented
// line, and the names listed under "Subcommands:".
std::set<std::string> NamesInUsage(const std::string& usage) {
  std::set<std::string> names;
  bool subcommands = false;
  size_t at = 0;
  while (at < usage.size()) {
    size_t end = usage.find('\n', at);
    if (end == std::string::npos) end = usage.size();
    std::string line = usage.substr(at, end - at);
    at = end + 1;
    // Any unindented line ends the previous section; only a heading starting with "Subcommands:"
    // switches subcommand collection on.
    if (!line.starts_with("  ")) {
      subcommands = line.starts_with("Subcommands:");
      continue;
    }
    // Takes the first word after the two-space indent. When no blank follows, find_first_of
    // returns npos, the length wraps to a huge value, and substr takes the rest of the line.
    std::string first = line.substr(2, line.find_first_of(" \t", 2) - 2);
    if (first.starts_with("-")) {
      // Splits comma-joined aliases: "-c,--config" gives "-c" at p=0 and "--config" at p=3, then
      // p=12 exceeds the size and ends the loop.
      for (size_t p = 0; p <= first.size();) {
        size_t comma = first.find(',', p);
        if (comma == std::string::npos) comma = first.size();
        names.insert(first.substr(p, comma - p));
        p = comma + 1;
      }
    } else if (subcommands && !first.empty()) {
      names.insert(first);
    }
  }
  // Help flags are removed, so the pages are not required to mention them.
  names.erase("-h");
  names.erase("--help");
  return names;
}

TEST(ManPages, AreValidRoff) {
  for (const char* page : {"corvane.8", "corvane-ctl.1"}) {
    // -ww turns on all groff warnings and -z discards the formatted output, so any captured text
    // is a diagnostic.
    std::string warnings = Output({"groff", "-man", "-ww", "-z", "-Tutf8", kManDir + page});
    EXPECT_EQ(warnings, "") << page;
  }
}

TEST(ManPages, DescribeEveryOptionAndSubcommand) {
  const std::string daemonPage = PageText("corvane.8");
  auto daemonNames = NamesInUsage(Output({CORVANE_BIN, "-h"}));
  // Fails if parsing found nothing, which would otherwise let the loop below pass without checking
  // a single name.
  EXPECT_TRUE(daemonNames.contains("-check")) << "usage not parsed";
  // A plain substring search: a name counts as described if it appears anywhere in the page text.
  for (const auto& name : daemonNames) EXPECT_NE(daemonPage.find(name), std::string::npos) << name;

  const std::string ctlPage = PageText("corvane-ctl.1");
  std::set<std::string> ctlNames;
  // Each help lists only its own level, so the top-level help and three subcommand helps are
  // merged into one set.
  for (const std::vector<std::string>& help : {std::vector<std::string>{CORVANE_CTL, "--help"},
                                               {CORVANE_CTL, "routes", "--help"},
                                               {CORVANE_CTL, "routes", "delete", "--help"},
                                               {CORVANE_CTL, "raw", "--help"}}) {
    auto names = NamesInUsage(Output(help));
    ctlNames.insert(names.begin(), names.end());
  }
  for (const char* expected : {"status", "routes", "add", "delete", "--group", "raw", "--val-t",
                               "--timeout", "log-level", "report-now"})
    EXPECT_TRUE(ctlNames.contains(expected)) << "usage not parsed: " << expected;
  for (const auto& name : ctlNames) EXPECT_NE(ctlPage.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace corvane
