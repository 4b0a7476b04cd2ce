/*
 * Turns corvane's diagnostics JSON and its route table into aligned text for people. Small lenient
 * readers turn a missing key or a wrong type into empty text, 0 or "never", so an answer with
 * fields absent still prints. StatusView writes one padded name-value row per subject and, when
 * sessions exist, a session table. RoutesView first sizes the prefix and topic columns to their
 * longest values, then writes one numbered row per route and a summary line.
 */
#include "views.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/duration.hpp"
#include "utils/timefmt.hpp"

namespace corvane::ctl {

namespace {

// Along with empty text, this value shows as "never".
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Returns a shared static null for non-objects and missing keys, so lookups chain without checks,
// as in Member(d, "SiteStruct") followed by Number on the result.
const nlohmann::json& Member(const nlohmann::json& j, const char* key) {
  static const nlohmann::json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// Numbers and booleans come back as their JSON text, for example true → "true"; objects, arrays
// and null give "".
std::string Text(const nlohmann::json& j, const char* key) {
  const auto& v = Member(j, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number() || v.is_boolean()) return v.dump();
  return "";
}

// Integers only: a float, string or missing value gives 0.
long long Number(const nlohmann::json& j, const char* key) {
  const auto& v = Member(j, key);
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
  return 0;
}

// Whole seconds in the hub's zone, as its log lines show times.
std::string When(const nlohmann::json& j, const char* key) {
  // Text that does not parse as RFC 3339 is shown unchanged.
  std::string t = Text(j, key);
  if (t.empty() || t == kZeroTime) return "never";
  auto parsed = ParseRfc3339(t);
  return parsed ? FormatRfc3339(*parsed) : t;
}

// Pads the name to 12 columns so the values line up.
std::string Row(std::string_view name, std::string_view value) {
  return fmt::format("{:<12} {}\n", name, value);
}

// Adds an "s" for any count but 1: Count(1, "error") → "1 error", Count(0, "error") → "0 errors".
std::string Count(long long n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

}  // namespace

std::string StatusView(const nlohmann::json& d) {
  std::string out;
  out += Row("state", Text(d, "AppState"));
  std::string conn = Text(d, "ConnectionState");
  out += Row("cloud", fmt::format("{}; connected {}, disconnected {}, {}",
                                  conn.empty() ? "no event yet" : conn, When(d, "LastConnectedAt"),
                                  When(d, "LastDisconnectedAt"),
                                  Count(Number(d, "ReconnectCounter"), "disconnection")));
  out += Row("backend", fmt::format("{}, env {}", Number(d, "BackendVersion"), Text(d, "Env")));
  out += Row("hub", Text(d, "HubId"));
  std::string site = Text(d, "SiteId");
  out += Row("site", site.empty() ? "(not paired)" : site);
  out += Row("version", fmt::format("{}, started {}", Text(d, "Version"), When(d, "StartTime")));
  out += Row("sent", fmt::format("{}, {} bytes", Count(Number(d, "MqttTxMsg"), "message"),
                                 Number(d, "MqttTxBytes")));
  out += Row("received", fmt::format("{}, {} bytes", Count(Number(d, "MqttRxMsg"), "message"),
                                     Number(d, "MqttRxBytes")));
  out += Row("dropped",
             fmt::format("{}; queues full {}, oversized {}, expired {}",
                         Count(Number(d, "MsgDropped"), "message"), Number(d, "MsgQueueDropped"),
                         Number(d, "MsgOversizeDropped"), Number(d, "MsgExpired")));
  out += Row("spool", fmt::format("{} bytes held on disk", Number(d, "SpoolBytes")));
  const auto& sync = Member(d, "SiteStruct");
  std::string syncText =
      fmt::format("{}, {}, last {}, longest {}", Count(Number(sync, "UpdatesCnt"), "update"),
                  Count(Number(sync, "ErrorsCnt"), "error"), When(sync, "LastUpdatedAt"),
                  FormatDuration(std::chrono::nanoseconds(Number(sync, "MaxUpdateTime"))));
  if (std::string err = Text(sync, "LastError"); !err.empty())
    syncText += fmt::format("; last error {}: {}", When(sync, "LastErrorAt"), err);
  out += Row("site sync", syncText);
  const auto& sessions = Member(d, "Sessions");
  out += Row("sessions", fmt::format("{} open, {} started", Number(d, "ActiveSessions"),
                                     Number(d, "TotalStartedSessions")));
  // The table appears only for a non-empty array. ACTIVE shows IsActive as "true" or "false"
  // through Text.
  if (sessions.is_array() && !sessions.empty()) {
    out += fmt::format("  {:<20} {:<20} {:<7} {:<26} {}\n", "USER", "DEVICE", "ACTIVE", "STARTED",
                       "LAST KEEP-ALIVE");
    for (const auto& s : sessions) {
      out +=
          fmt::format("  {:<20} {:<20} {:<7} {:<26} {}\n", Text(s, "Username"), Text(s, "DeviceId"),
                      Text(s, "IsActive"), When(s, "StartTime"), When(s, "LastKeepAliveMsg"));
    }
  }
  return out;
}

std::string RoutesView(const std::vector<app::Route>& routes) {
  // Columns start at their header widths, so a short value never squeezes a header out of line.
  size_t prefixWidth = std::string_view("CLOUD PREFIX").size();
  size_t topicWidth = std::string_view("TOPIC").size();
  for (const auto& r : routes) {
    prefixWidth = std::max(prefixWidth, r.RemotePrefix.size());
    topicWidth = std::max(topicWidth, r.Topic.size());
  }
  std::string out = fmt::format("{:>3}  {:<14}  {:<{}}  {:<{}}  {}\n", "#", "TYPE", "CLOUD PREFIX",
                                prefixWidth, "TOPIC", topicWidth, "NOTES");
  // Counts the non-default routes for the summary line; default routes get no "user" note.
  int user = 0;
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& r = routes[i];
    std::vector<std::string> notes;
    if (!r.IsDefault) {
      ++user;
      notes.push_back(r.Group.empty() ? "user" : "user, group " + r.Group);
      if (!r.AddedAt.empty()) notes.push_back("added " + r.AddedAt);
    }
    if (!r.ReplaceTopic.empty()) notes.push_back("sent as " + r.ReplaceTopic);
    if (r.BasicIngestion) notes.push_back("rule " + r.TargetRuleName);
    // Rows are numbered from 1; notes are joined with "; " and left empty when there are none.
    out += fmt::format("{:>3}  {:<14}  {:<{}}  {:<{}}  {}\n", i + 1, r.TypeName, r.RemotePrefix,
                       prefixWidth, r.Topic, topicWidth, fmt::join(notes, "; "));
  }
  out += fmt::format("{} routes, {} of them user routes\n", routes.size(), user);
  return out;
}

}  // namespace corvane::ctl
