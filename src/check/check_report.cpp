/*
 * Collects check results and renders them. Ok, Warn and Fail append one line each in call order,
 * so the report lists checks as they ran. Count, Passed and Startable are computed from those
 * lines on every call. Startable only weighs errors whose name is in BlocksStart's fixed list, so
 * an error under any other name leaves a report startable even though it is not passed. FormatText
 * and FormatJson render the same lines.
 */
#include "check/check_report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zelk/json_write.hpp"

namespace corvane::check {

std::string_view VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Warning:
      return "warning";
    case Verdict::Error:
      return "error";
  }
  // Reached only for a value outside the enum, such as a cast integer; it is shown as an error.
  return "error";
}

void CheckReport::Ok(std::string name, std::string detail) {
  lines.push_back({Verdict::Ok, std::move(name), std::move(detail)});
}
void CheckReport::Warn(std::string name, std::string detail) {
  lines.push_back({Verdict::Warning, std::move(name), std::move(detail)});
}
void CheckReport::Fail(std::string name, std::string detail) {
  lines.push_back({Verdict::Error, std::move(name), std::move(detail)});
}

// The match is exact and case-sensitive, so these names must equal the names the checks report
// under. Renaming a check changes whether its error blocks the start.
bool BlocksStart(std::string_view check) {
  for (std::string_view name :
       {"config", "broker local", "broker awsiot", "backend", "identity", "hub id", "site id"})
    if (check == name) return true;
  return false;
}

bool CheckReport::Startable() const {
  // True for an empty report and for one whose only errors come from non-blocking checks.
  return std::none_of(lines.begin(), lines.end(), [](const CheckLine& l) {
    return l.verdict == Verdict::Error && BlocksStart(l.name);
  });
}

int CheckReport::Count(Verdict v) const {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [v](const CheckLine& l) { return l.verdict == v; }));
}

namespace {

std::string Plural(int n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

}  // namespace

// "{:<8}" pads the verdict name to eight columns so the check names line up. In preStart mode a
// failing report gets a suffix: one certificate error gives "fails the check: 1 error, 0 warnings
// (none stops corvane from starting)".
std::string FormatText(const CheckReport& report, bool preStart) {
  std::string out;
  for (const auto& l : report.lines) {
    if (preStart && l.verdict == Verdict::Ok) continue;
    out += fmt::format("{:<8}{}: {}\n", VerdictName(l.verdict), l.name, l.detail);
  }
  out += fmt::format("{} {}: {}, {}{}\n", report.configPath,
                     report.Passed() ? "passes the check" : "fails the check",
                     Plural(report.Count(Verdict::Error), "error"),
                     Plural(report.Count(Verdict::Warning), "warning"),
                     !preStart || report.Passed() ? ""
                     : report.Startable()         ? " (none stops corvane from starting)"
                                                  : " (corvane is not started)");
  return out;
}

Result<std::string> FormatJson(const CheckReport& r) {
  zelk::JsonWriter w(1024);
  // Fields are written in a fixed order; the summary values are computed again from the lines
  // here, not stored.
  w.BeginObject()
      .Field("config", r.configPath)
      .Field("ok", r.Passed())
      .Field("errors", r.Count(Verdict::Error))
      .Field("warnings", r.Count(Verdict::Warning))
      .Field("startable", r.Startable())
      .Field("backendVersion", r.backendVersion)
      .Field("hubId", r.hubId)
      .Field("siteId", r.siteId)
      .Field("env", r.env)
      .Key("routes")
      .BeginObject()
      .Field("table", r.routeTable)
      .Field("builtIn", r.builtInRoutes)
      .Field("user", r.userRoutes)
      .EndObject()
      .Key("certificateNotAfter");
  // The key is always present, as null when no certificate date was read.
  if (r.certificateNotAfter)
    w.String(*r.certificateNotAfter);
  else
    w.Null();
  w.Key("checks").BeginArray();
  for (const auto& l : r.lines) {
    w.BeginObject()
        .Field("status", VerdictName(l.verdict))
        .Field("check", l.name)
        .Field("detail", l.detail)
        .EndObject();
  }
  w.EndArray().EndObject();
  // Errors from the writer reach the caller through the Result instead of yielding partial JSON.
  return std::move(w).Finish();
}

}  // namespace corvane::check
