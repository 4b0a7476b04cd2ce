#pragma once
// The result of `corvane --check`: one verdict per check, in the order they ran, plus the facts
// a tool wants without parsing the text (backend, hub, site, route table, certificate expiry).
// Thread-safety: a plain value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace corvane::check {

enum class Verdict { Ok, Warning, Error };

// "ok", "warning", "error".
std::string_view VerdictName(Verdict v);

struct CheckLine {
  Verdict verdict = Verdict::Ok;
  std::string name;    // what was checked: "config", "broker local", "certificate", ...
  std::string detail;  // never a secret
};

struct CheckReport {
  std::string configPath;
  std::vector<CheckLine> lines;

  // What the daemon would run with; empty or zero when the check did not get that far.
  int backendVersion = 0;
  std::string hubId;
  std::string siteId;
  std::string env;
  std::string routeTable;  // "HUB", "SDU" or "MDU"
  int builtInRoutes = 0;
  int userRoutes = 0;
  std::optional<std::string> certificateNotAfter;  // RFC 3339

  void Ok(std::string name, std::string detail);
  void Warn(std::string name, std::string detail);
  void Fail(std::string name, std::string detail);

  int Count(Verdict v) const;
  bool Passed() const { return Count(Verdict::Error) == 0; }
  // No error that keeps the daemon from starting or from working at all: the configuration,
  // its broker entries, backend and ids. Certificate errors do not count (the daemon registers
  // the hub), nor values the daemon replaces with a default.
  bool Startable() const;
};

// True for the checks whose error keeps the daemon from starting (see Startable).
bool BlocksStart(std::string_view check);

// One line per check ("warning certificate: expires ..."), then a summary line. `preStart`, for
// the check the unit runs before each start, leaves the ok lines out and says whether the errors
// stop the start.
std::string FormatText(const CheckReport& report, bool preStart = false);
// The same as one JSON object.
Result<std::string> FormatJson(const CheckReport& report);

}  // namespace corvane::check
