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
};

// One line per check ("warning certificate: expires ..."), then a summary line.
std::string FormatText(const CheckReport& report);
// The same as one JSON object.
Result<std::string> FormatJson(const CheckReport& report);

}  // namespace corvane::check
