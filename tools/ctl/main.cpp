// corvane-ctl: asks a running corvane through the hub's local broker, with the bridge's own
// command API, and prints the answers for people (or as JSON for tools).

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "app/routes.hpp"
#include "bridge_client.hpp"
#include "metrics/diagnostics.hpp"
#include "utils/duration.hpp"
#include "utils/host.hpp"
#include "utils/log.hpp"
#include "views.hpp"
#include "zelk/json_write.hpp"
#include "zelk/message.hpp"

namespace {

using namespace corvane;
using ctl::BridgeClient;

// Default configuration path. BrokerFrom reads the file only when -c was given or no broker option
// was set.
constexpr const char* kPackagedConfig = "/etc/corvane/config.json";
// Exit status for a wrong argument. Used both for a CLI11 parse error that did not ask for help or
// the version and for a UsageError caught in main.
constexpr int kUsage = 2;

// An error worth a line on standard error and exit status 1; with --json also an object on
// standard output, with the command and corvane's answer when there are.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
  // Used when the failure belongs to a command. With --json, main prints the command type and
  // corvane's answer, if there is one, next to the error text.
  Failure(const std::string& what, std::string cmd, std::optional<zelk::ZelkMessage> reply)
      : std::runtime_error(what), command(std::move(cmd)), answer(std::move(reply)) {}
  std::string command;
  std::optional<zelk::ZelkMessage> answer;
};
// A wrong argument: exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Filled in by CLI11 in main. The two durations stay text until main checks them with
// ParseDuration, before any connection is made.
struct Options {
  std::string config = kPackagedConfig;
  std::string timeout = "5s";
  std::string restartTimeout = "1m";
  bool json = false;
  bool verbose = false;
  // The broker, as mosquitto_sub takes it; each one set replaces the configuration's value.
  std::string host;
  // 0 means unset: CLI11 accepts only 1 to 65535 here, so 0 can only be the default.
  int port = 0;
  std::string username;
  std::string password;
};

// Kept only when the configuration is skipped and no option names the host or port. For example,
// `-u bob` alone connects to localhost:1883 as bob with an empty password.
constexpr const char* kDefaultHost = "localhost";
constexpr int kDefaultPort = 1883;

// The local broker: from the options alone when they name it and no -c was given (the
// configuration is readable by root and corvane only), else from the configuration with the
// options over it.
ctl::BrokerAddress BrokerFrom(const Options& o, bool configGiven) {
  // Any non-empty text or a nonzero port counts as naming the broker, including a value that came
  // from a CORVANE_CTL_ environment variable.
  const bool optionsGiven =
      !o.host.empty() || o.port != 0 || !o.username.empty() || !o.password.empty();
  ctl::BrokerAddress b{kDefaultHost, kDefaultPort, "", ""};
  // The configuration is skipped only when broker options are set and -c is absent. With -c
  // present, its broker is read and the options still override it.
  if (configGiven || !optionsGiven) {
    app::Lifecycle lifecycle;
    app::Config config(o.config, lifecycle);
    if (auto st = config.LoadFile(); !st)
      throw Failure(fmt::format("can't load {}: {}", o.config, st.error().text()));
    // The broker entry named by app::kLocalBroker; a configuration without it ends the command
    // with status 1.
    auto local = config.Broker(app::kLocalBroker);
    if (!local) throw Failure(o.config + " has no broker named \"local\"");
    b = {local->Host, local->Port, local->Username, local->Password};
  }
  // Each option overrides one field on its own, so `-p 1884` keeps the configured host and
  // credentials.
  if (!o.host.empty()) b.host = o.host;
  if (o.port != 0) b.port = o.port;
  if (!o.username.empty()) b.username = o.username;
  if (!o.password.empty()) b.password = o.password;
  return b;
}

// Unwraps a Result or throws a Failure carrying only the error text (no command), so main exits
// with status 1.
template <class T>
T Must(Result<T> r) {
  if (!r) throw Failure(r.error().text());
  return std::move(*r);
}

// The path comes from the arguments, so an unreadable file is a usage error (status 2), not a
// Failure.
std::string ReadText(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) throw UsageError(text.error().text());
  return std::move(*text);
}

// A route file: a JSON array of routes, or a user-routes file ({"Routes": [...]}).
std::vector<app::Route> ReadRoutesFile(const std::string& path) {
  // Parsing with exceptions off: invalid JSON yields a discarded value instead of throwing.
  auto j = nlohmann::json::parse(ReadText(path), nullptr, false);
  if (j.is_discarded()) throw UsageError(path + " is not JSON");
  // An object is dumped back to text and decoded with DecodeUserRoutes, so the user-routes
  // format's own checks apply. Anything else, scalars included, goes to RoutesFromJson, which
  // reports its own error.
  if (j.is_object()) {
    auto decoded = app::DecodeUserRoutes(j.dump());
    if (!decoded) throw UsageError(fmt::format("{}: {}", path, decoded.error().text()));
    return decoded->Routes;
  }
  auto routes = app::RoutesFromJson(j);
  if (!routes) throw UsageError(fmt::format("{}: {}", path, routes.error().text()));
  return *routes;
}

// Serializes routes with app::WriteRoute into the JSON array text that the add and delete commands
// carry as their object value.
std::string RoutesJson(const std::vector<app::Route>& routes) {
  zelk::JsonWriter w;
  w.BeginArray();
  for (const auto& r : routes) app::WriteRoute(w, r);
  w.EndArray();
  return Must(std::move(w).Finish());
}

std::string Serialized(const zelk::ZelkMessage& m) {
  return Must(m.SerializeToJson());
}

// The hub's cloud token is a secret: its answer is shown with the value hidden.
zelk::ZelkMessage Shown(zelk::ZelkMessage m) {
  if (m.Type == "evt.corvane.auth_token_report") {
    const auto* token = std::get_if<std::string>(&m.Value);
    m.Value = fmt::format("(hidden, {} characters)", token ? token->size() : 0);
  }
  return m;
}

// The error an answer reports: an error report, a route operation that failed, or a
// configuration update that was not applied.
std::optional<std::string> AnswerError(const zelk::ZelkMessage& m) {
  // config_updated carries a string: "ok" means applied, any other string is the error text, and a
  // non-string value is reported as an unexpected answer.
  if (m.Type == "evt.corvane.config_updated") {
    const auto* v = std::get_if<std::string>(&m.Value);
    if (v == nullptr) return "unexpected answer " + m.Type;
    if (*v != "ok") return *v;
    return std::nullopt;
  }
  // Other answers are inspected only when their value is a string map. An error report without one
  // still counts as an error, with the text "error".
  const auto* map = std::get_if<zelk::StrMap>(&m.Value);
  const bool report = m.Type == ctl::kErrorReport;
  if (map == nullptr) {
    if (report) return std::string("error");
    return std::nullopt;
  }
  auto status = map->find("op_status");
  // For anything but an error report, only an op_status of "error" counts; a missing op_status
  // means no error.
  if (!report && (status == map->end() || status->second != "error")) return std::nullopt;
  auto err = map->find("op_error");
  // A missing or empty op_error falls back to the word "error".
  return err == map->end() || err->second.empty() ? std::string("error") : err->second;
}

// Ends the command with status 1 when corvane's answer reports an error.
void ThrowIfRefused(const std::string& type, const std::optional<zelk::ZelkMessage>& answer) {
  // A command that draws no answer is not refused.
  if (!answer) return;
  if (auto err = AnswerError(*answer))
    throw Failure(fmt::format("corvane refused {}: {}", type, *err), type, answer);
}

// Sends `cmd` and waits for its answer; an error report instead ends the command with status 1.
zelk::ZelkMessage Asked(BridgeClient& client, zelk::ZelkMessage cmd) {
  // Copied because cmd is moved into Ask and the type is still needed for the error message.
  const std::string type = cmd.Type;
  auto answer = Must(client.Ask(std::move(cmd)));
  // Only an error report fails here. A route report whose op_status is "error" is returned, so the
  // route commands can read it with OpStatus and report each route.
  if (answer.Type == ctl::kErrorReport) ThrowIfRefused(type, answer);
  return answer;
}

// With --json the serialized answer goes on one line. Otherwise it is parsed again and indented by
// two spaces, or printed unchanged if it does not parse.
void PrintAnswer(const zelk::ZelkMessage& m, bool json) {
  std::string text = Serialized(Shown(m));
  if (json) {
    std::printf("%s\n", text.c_str());
    return;
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  std::printf("%s\n", j.is_discarded() ? text.c_str() : j.dump(2).c_str());
}

// The answer's object value as JSON. A value type other than "object", or a ValueObj that does not
// parse, ends the command with status 1.
nlohmann::json ObjectValue(const zelk::ZelkMessage& m) {
  auto j = nlohmann::json::parse(m.ValueObj, nullptr, false);
  if (m.ValueType != "object" || j.is_discarded())
    throw Failure(fmt::format("unexpected answer {} with a {} value", m.Type, m.ValueType));
  return j;
}

// The whole table as corvane reports it, default routes included; callers filter on IsDefault
// themselves.
std::vector<app::Route> RouteList(BridgeClient& client) {
  auto answer =
      Asked(client, zelk::NewStringMessage("cmd.corvane.get_routes_report", "corvane", ""));
  auto routes = app::RoutesFromJson(ObjectValue(answer));
  if (!routes) throw Failure("unexpected route report: " + routes.error().text());
  return *routes;
}

// "ok", or the operation's error from a route operation report.
std::string OpStatus(const zelk::ZelkMessage& report) {
  // Stricter than AnswerError: anything but op_status "ok" is a failure, including a missing
  // op_status, which yields the op_error text or "error".
  auto m = report.GetStrMapValue();
  if (!m) throw Failure(fmt::format("unexpected answer {}: {}", report.Type, m.error().text()));
  auto status = m->find("op_status");
  if (status != m->end() && status->second == "ok") return "ok";
  auto err = m->find("op_error");
  return err == m->end() || err->second.empty() ? "error" : err->second;
}

// Only topic and group identify a route here, so an added route counts as present even if corvane
// stored it with other fields.
bool SameRoute(const app::Route& a, const app::Route& b) {
  return a.Topic == b.Topic && a.Group == b.Group;
}

int CmdStatus(BridgeClient& client, const Options& o) {
  auto answer = Asked(client, zelk::NewStringMessage(ctl::kDiagnosticsCommand, "corvane", ""));
  if (o.json) {
    PrintAnswer(answer, true);
  } else {
    std::fputs(ctl::StatusView(ObjectValue(answer)).c_str(), stdout);
  }
  return 0;
}

// With --json the report is printed undecoded. The text view decodes it through RouteList so
// RoutesView gets typed routes.
int CmdRoutes(BridgeClient& client, const Options& o) {
  if (o.json) {
    PrintAnswer(
        Asked(client, zelk::NewStringMessage("cmd.corvane.get_routes_report", "corvane", "")),
        true);
  } else {
    std::fputs(ctl::RoutesView(RouteList(client)).c_str(), stdout);
  }
  return 0;
}

// The JSON object of a route operation for --json: the command, "ok" or the error, what became
// of each route or group, and corvane's report.
std::string RouteOpJson(const std::string& command, const std::string& status,
                        const std::function<void(zelk::JsonWriter&)>& body,
                        const zelk::ZelkMessage& report) {
  zelk::JsonWriter w;
  // op_status is normalized to "ok" or "error"; the full status text goes into its own "error"
  // field.
  w.BeginObject().Field("command", command).Field("op_status", status == "ok" ? "ok" : "error");
  if (status != "ok") w.Field("error", status);
  // The command-specific fields go between the status and the answer.
  body(w);
  w.Key("answer").Raw(Serialized(report));
  w.EndObject();
  return Must(std::move(w).Finish());
}

int CmdRoutesAdd(BridgeClient& client, const Options& o, const std::vector<app::Route>& routes) {
  const std::string type = "cmd.corvane.add_routes";
  auto report = Asked(
      client,
      zelk::NewObjectMessage(type, "corvane", zelk::ObjectValue::FromJsonText(RoutesJson(routes))));
  // The table read after the add, not the report alone, decides each outcome. A route is active
  // only if a non-default route with the same topic and group is in it.
  const std::string status = OpStatus(report);
  const auto table = RouteList(client);
  // What was not added, and why as far as can be told here.
  auto why = [&](const app::Route& r) -> std::string {
    if (!r.TypeName.empty() && app::RouteTypeOf(r.TypeName) == app::kRouteInert)
      return fmt::format("unknown route type \"{}\"", r.TypeName);
    // Checks every route in the table, defaults included, with RouteIncludesTopic.
    const bool covered = std::any_of(table.begin(), table.end(), [&](const app::Route& t) {
      return RouteIncludesTopic(t.Topic, r.Topic);
    });
    // Example: report "ok", route missing, nothing covers it → the cover message. Report
    // "duplicate group", nothing covers it → "duplicate group".
    if (covered || status == "ok") return "not added, an existing route covers the topic";
    return status;
  };
  struct Outcome {
    // Points into the caller's routes vector, which outlives outcomes.
    const app::Route* route;
    bool active;
    std::string reason;
  };
  std::vector<Outcome> outcomes;
  for (const auto& r : routes) {
    bool active = std::any_of(table.begin(), table.end(),
                              [&](const app::Route& t) { return !t.IsDefault && SameRoute(t, r); });
    outcomes.push_back({&r, active, active ? std::string() : why(r)});
  }
  // main rejects a file with no routes, so this never sees an empty list and vacuously passes.
  const bool allActive =
      std::all_of(outcomes.begin(), outcomes.end(), [](const Outcome& x) { return x.active; });
  if (o.json) {
    // Writes one array, "active" or "refused". Refused entries also carry TypeName and the reason.
    auto list = [&](zelk::JsonWriter& w, bool active) {
      w.Key(active ? "active" : "refused").BeginArray();
      for (const auto& x : outcomes) {
        if (x.active != active) continue;
        w.BeginObject().Field("Topic", x.route->Topic).Field("Group", x.route->Group);
        if (!active) w.Field("TypeName", x.route->TypeName).Field("reason", x.reason);
        w.EndObject();
      }
      w.EndArray();
    };
    std::printf("%s\n", RouteOpJson(
                            type, status,
                            [&](zelk::JsonWriter& w) {
                              list(w, true);
                              list(w, false);
                            },
                            report)
                            .c_str());
  } else {
    std::string lines;
    for (const auto& x : outcomes) {
      // An existing route covering the topic is the one skip that is not the route's fault.
      const bool covered = x.reason == "not added, an existing route covers the topic";
      // The first field is padded to 8 columns. For example: `  refused  a/b (group g): unknown
      // route type "x"`.
      lines += fmt::format("  {:<8} {} (group {}){}\n",
                           x.active  ? "active"
                           : covered ? "missing"
                                     : "refused",
                           x.route->Topic, x.route->Group, x.active ? "" : ": " + x.reason);
    }
    std::printf("add routes: %s\n%s", status.c_str(), lines.c_str());
  }
  // Status 1 when the report is not "ok" or any route is missing from the table, even if corvane
  // answered "ok".
  return status == "ok" && allActive ? 0 : 1;
}

int CmdRoutesDelete(BridgeClient& client, const Options& o, const std::set<std::string>& groups) {
  // Counts user routes per requested group. Default routes and other groups are ignored; a group
  // with no routes gets no key, which the lookups below read as 0.
  auto count = [&](const std::vector<app::Route>& table) {
    std::map<std::string, int> n;
    for (const auto& r : table)
      if (!r.IsDefault && groups.contains(r.Group)) ++n[r.Group];
    return n;
  };
  // Counted before the delete so the number removed can be derived as before minus after.
  const auto before = count(RouteList(client));
  // Each entry names only a group; every other route field keeps its default.
  std::vector<app::Route> entries;
  for (const auto& g : groups) {
    app::Route r;
    r.Group = g;
    entries.push_back(r);
  }
  auto report =
      Asked(client, zelk::NewObjectMessage("cmd.corvane.delete_routes", "corvane",
                                           zelk::ObjectValue::FromJsonText(RoutesJson(entries))));
  const std::string status = OpStatus(report);
  auto after = count(RouteList(client));
  int left = 0;
  std::string lines;
  for (const auto& g : groups) {
    // Example: group g has 3 before and 1 after → "1 of 3 routes still there", left rises to 1,
    // exit status 1.
    int was = before.contains(g) ? before.at(g) : 0;
    int still = after.contains(g) ? after.at(g) : 0;
    left += still;
    if (still > 0)
      lines += fmt::format("  group {}: {} of {} routes still there\n", g, still, was);
    else
      lines += fmt::format("  group {}: {} route{} removed\n", g, was, was == 1 ? "" : "s");
  }
  if (o.json) {
    std::printf("%s\n", RouteOpJson(
                            "cmd.corvane.delete_routes", status,
                            [&](zelk::JsonWriter& w) {
                              w.Key("groups").BeginArray();
                              for (const auto& g : groups) {
                                int was = before.contains(g) ? before.at(g) : 0;
                                int still = after.contains(g) ? after.at(g) : 0;
                                w.BeginObject()
                                    .Field("group", g)
                                    .Key("removed")
                                    .Int(was - still)
                                    .Key("left")
                                    .Int(still)
                                    .EndObject();
                              }
                              w.EndArray();
                            },
                            report)
                            .c_str());
  } else {
    std::printf("delete routes: %s\n%s", status.c_str(), lines.c_str());
  }
  // Status 0 only when the report is "ok" and no requested group has a user route left.
  return status == "ok" && left == 0 ? 0 : 1;
}

// For commands whose success is that corvane took them. Without --json the human text is printed;
// with it, an object with command, taken, and optionally restarted and the event.
void PrintTaken(const Options& o, const std::string& type, const std::string& human,
                const zelk::ZelkMessage* event = nullptr, bool restarted = false) {
  if (!o.json) {
    std::printf("%s\n", human.c_str());
    return;
  }
  zelk::JsonWriter w;
  w.BeginObject().Field("command", type).Field("taken", true);
  if (restarted) w.Field("restarted", true);
  if (event != nullptr) w.Key("event").Raw(Serialized(*event));
  w.EndObject();
  std::printf("%s\n", Must(std::move(w).Finish()).c_str());
}

int CmdLogLevel(BridgeClient& client, const Options& o, const std::string& level) {
  // Tell may come back without an answer. When one does come, a refusal in it ends the command
  // with status 1.
  auto outcome = Must(client.Tell(zelk::NewStringMessage("cmd.log.set_level", "corvane", level)));
  ThrowIfRefused("cmd.log.set_level", outcome.answer);
  PrintTaken(o, "cmd.log.set_level",
             fmt::format("log level set to {} (and kept in the configuration)", level));
  return 0;
}

int CmdReportNow(BridgeClient& client, const Options& o) {
  const std::string type = "cmd.corvane.send_hpr_report";
  auto outcome = Must(client.Tell(zelk::NewStringMessage(type, "corvane", "")));
  ThrowIfRefused(type, outcome.answer);
  // The daemon announces each report it builds on its event topic before sending it.
  auto event = client.WaitForEvent("evt.corvane.hpr_report");
  // The --json error object carries the command but no answer.
  if (!event)
    throw Failure(fmt::format("corvane took {} but built no hub report within {} (its log says "
                              "why, for instance no hub token yet)",
                              type, FormatDuration(client.timeout())),
                  type, std::nullopt);
  PrintTaken(o, type, "hub report built and being sent", &*event);
  return 0;
}

// A command that restarts corvane by design (dropping the user routes): done once a corvane that
// started after it answers, within `restartWait` (a restart, the reconnection to the cloud
// included, outlasts a short time-out).
int CmdRestarting(BridgeClient& client, const Options& o, zelk::ZelkMessage cmd,
                  std::chrono::milliseconds restartWait) {
  const std::string type = cmd.Type;
  // Reads the current StartTime first; TellRestart uses it to tell the restarted corvane from the
  // one running now.
  auto before =
      ObjectValue(Asked(client, zelk::NewStringMessage(ctl::kDiagnosticsCommand, "corvane", "")));
  const std::string startTime = before.value("StartTime", "");
  // Without it the old and the new daemon cannot be told apart, so the command is not sent.
  if (startTime.empty()) throw Failure("unexpected diagnostics answer without a StartTime");
  auto refused = Must(client.TellRestart(std::move(cmd), startTime, restartWait));
  ThrowIfRefused(type, refused);
  PrintTaken(o, type, fmt::format("corvane took {} and has restarted", type), nullptr, true);
  return 0;
}

// A command of any type. The value type follows the JSON unless --val-t names one (str_map,
// int_array, ...); the daemon's own parser checks that the two fit.
zelk::ZelkMessage RawCommand(const std::string& type, const std::string& valueText,
                             std::string valueType) {
  // No value text leaves value as JSON null, which infers val_t "null".
  nlohmann::json value;
  if (!valueText.empty()) {
    value = nlohmann::json::parse(valueText, nullptr, false);
    if (value.is_discarded()) throw UsageError("the value is not JSON: " + valueText);
  }
  // Example inference: "3" → int, "3.5" → float, "true" → bool, "[1,2]" or {"a":1} → object.
  // is_number_float is checked first because is_number also holds for floats.
  if (valueType.empty()) {
    if (value.is_string())
      valueType = "string";
    else if (value.is_boolean())
      valueType = "bool";
    else if (value.is_number_float())
      valueType = "float";
    else if (value.is_number())
      valueType = "int";
    else if (value.is_structured())
      valueType = "object";
    else
      valueType = "null";
  }
  // Type and source come from NewMessage; only Value and ValueObj are taken from the parsed probe
  // below.
  zelk::ZelkMessage m = zelk::NewMessage(type, "corvane", valueType, {});
  const std::string probe =
      nlohmann::json{{"type", type}, {"val_t", valueType}, {"val", value}}.dump();
  auto parsed = zelk::NewMessageFromBytes(probe);
  if (!parsed.ok())
    throw UsageError(fmt::format("the value does not fit val_t {}: {}", valueType,
                                 parsed.error ? parsed.error->text() : "unreadable"));
  m.Value = std::move(parsed.msg->Value);
  m.ValueObj = std::move(parsed.msg->ValueObj);
  return m;
}

int CmdRaw(BridgeClient& client, const Options& o, zelk::ZelkMessage cmd,
           std::chrono::milliseconds restartWait) {
  const std::string type = cmd.Type;
  // Dropping user routes restarts corvane, so even a raw send goes through the restart wait.
  if (type == "cmd.corvane.drop_user_routes")
    return CmdRestarting(client, o, std::move(cmd), restartWait);
  auto outcome = Must(client.Tell(std::move(cmd)));
  ThrowIfRefused(type, outcome.answer);
  // An answer is printed as it is, like any other; a command without an answer gets a note that it
  // was taken.
  if (outcome.answer) {
    PrintAnswer(*outcome.answer, o.json);
  } else {
    PrintTaken(o, type, fmt::format("corvane took {}; it sends no answer to it", type));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  CLI::App app{
      "Asks a running corvane through the hub's local broker. Broker address and credentials "
      "come from the options below or, without them, from corvane's configuration file."};
  // Lets top-level options follow the subcommand, as in `corvane-ctl status --json`.
  app.fallthrough();
  app.require_subcommand(1);
  // -h names the host, as for mosquitto_sub.
  app.set_help_flag("--help", "print this help and exit");
  app.set_version_flag("--version", fmt::format("corvane-ctl {}", metrics::kVersion),
                       "print the version and exit");
  // Kept so main can check count(): only an explicit -c counts, not the captured default.
  auto* configOption = app.add_option("-c,--config", o.config, "corvane's configuration file")
                           ->capture_default_str();
  app.add_option("-h,--host", o.host, "the local broker's host (default: from the configuration)")
      ->envname("CORVANE_CTL_HOST");
  app.add_option("-p,--port", o.port, "the local broker's port")
      ->check(CLI::Range(1, 65535))
      ->envname("CORVANE_CTL_PORT");
  app.add_option("-u,--username", o.username, "the user name on the local broker")
      ->envname("CORVANE_CTL_USERNAME");
  app.add_option("-P,--pw", o.password,
                 "the password on the local broker (CORVANE_CTL_PASSWORD keeps it out of ps)")
      ->envname("CORVANE_CTL_PASSWORD");
  app.add_option("--timeout", o.timeout, "how long to wait for corvane's answer (5s, 1500ms, ...)")
      ->capture_default_str();
  app.add_option("--restart-timeout", o.restartTimeout,
                 "how long to wait for corvane to come back after a command that restarts it")
      ->capture_default_str();
  app.add_flag("--json", o.json, "print corvane's answer as JSON");
  app.add_flag("-v,--verbose", o.verbose, "log the connection's steps on standard error");

  auto* status = app.add_subcommand("status", "state, cloud connection, counters and sessions");
  auto* routes = app.add_subcommand("routes", "the route table; add or delete user routes");
  // At most one of add and delete; neither means listing the table.
  routes->require_subcommand(0, 1);
  std::string addFile, deleteFile;
  std::vector<std::string> deleteGroups;
  auto* routesAdd = routes->add_subcommand("add", "add the user routes of a JSON file");
  routesAdd->add_option("FILE", addFile, "a JSON array of routes, or a user_routes.json")
      ->required();
  auto* routesDelete =
      routes->add_subcommand("delete", "delete the user route groups named in a JSON file");
  // Optional here; main requires a FILE or at least one --group.
  routesDelete->add_option("FILE", deleteFile, "routes whose groups are deleted");
  routesDelete->add_option("-g,--group", deleteGroups, "a group to delete (repeatable)");
  std::string level;
  auto* logLevel = app.add_subcommand("log-level", "change corvane's log level at once");
  logLevel->add_option("LEVEL", level, "panic, fatal, error, warn, info, debug or trace")
      ->required();
  auto* reportNow = app.add_subcommand("report-now", "send a hub report now");
  std::string rawType, rawValue, rawValueType;
  auto* raw = app.add_subcommand("raw", "send any command and print its answer");
  raw->add_option("TYPE", rawType, "message type, for instance cmd.corvane.get_diagnostics")
      ->required();
  raw->add_option("JSON", rawValue, "the value, as JSON");
  raw->add_option("--val-t", rawValueType, "value type (default: from the JSON)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints help, the version or the error. Help and version return 0; every other parse
    // error becomes status 2.
    return app.exit(e) == 0 ? 0 : kUsage;
  }

  logging::SetupLog("", o.verbose ? "debug" : "error");
  // Without -v logging is switched off entirely, so standard error carries only this tool's own
  // messages.
  if (!o.verbose) spdlog::set_level(spdlog::level::off);

  try {
    // Arguments first: a mistake should not wait for the broker.
    auto timeout = ParseDuration(o.timeout);
    // Rejects text ParseDuration cannot read as well as zero or negative durations.
    if (!timeout || timeout->count() <= 0)
      throw UsageError("--timeout wants a positive duration such as 5s, not " + o.timeout);
    auto restartWait = ParseDuration(o.restartTimeout);
    if (!restartWait || restartWait->count() <= 0)
      throw UsageError("--restart-timeout wants a positive duration such as 1m, not " +
                       o.restartTimeout);
    std::vector<app::Route> addRoutes;
    // A set removes repeated --group values; groups named in the file are merged into it below.
    std::set<std::string> groups(deleteGroups.begin(), deleteGroups.end());
    std::optional<zelk::ZelkMessage> rawCmd;
    if (routesAdd->parsed()) {
      addRoutes = ReadRoutesFile(addFile);
      // A file that parses but holds no routes, or a route lacking a Topic or Group, is refused
      // before connecting.
      if (addRoutes.empty()) throw UsageError(addFile + " holds no route");
      for (const auto& r : addRoutes)
        if (r.Topic.empty() || r.Group.empty())
          throw UsageError(addFile + ": every route needs a Topic and a Group");
    } else if (routesDelete->parsed()) {
      if (!deleteFile.empty())
        for (const auto& r : ReadRoutesFile(deleteFile)) {
          if (r.Group.empty()) throw UsageError(deleteFile + ": every route needs a Group");
          groups.insert(r.Group);
        }
      if (groups.empty()) throw UsageError("routes delete needs a FILE or --group");
    } else if (logLevel->parsed() && !logging::LevelByName(level)) {
      throw UsageError("unknown log level " + level +
                       " (panic, fatal, error, warn, warning, info, debug, trace)");
    } else if (raw->parsed()) {
      rawCmd = RawCommand(rawType, rawValue, rawValueType);
    }

    // The configuration is used as described at BrokerFrom. The time-out is converted to
    // milliseconds for the client.
    BridgeClient client(BrokerFrom(o, configOption->count() > 0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(*timeout));
    if (auto st = client.Connect(); !st) throw Failure(st.error().text());

    // The order matters: add and delete are tested before routes, because routes->parsed() also
    // holds when one of its subcommands was parsed.
    if (status->parsed()) return CmdStatus(client, o);
    if (routesAdd->parsed()) return CmdRoutesAdd(client, o, addRoutes);
    if (routesDelete->parsed()) return CmdRoutesDelete(client, o, groups);
    if (routes->parsed()) return CmdRoutes(client, o);
    if (logLevel->parsed()) return CmdLogLevel(client, o, level);
    if (reportNow->parsed()) return CmdReportNow(client, o);
    // Exactly one subcommand is required, so reaching this line means raw was parsed and rawCmd
    // was set above.
    return CmdRaw(client, o, std::move(*rawCmd),
                  std::chrono::duration_cast<std::chrono::milliseconds>(*restartWait));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "corvane-ctl: %s\n", e.what());
    return kUsage;
  } catch (const Failure& e) {
    std::fprintf(stderr, "corvane-ctl: %s\n", e.what());
    // A Failure also prints a JSON object with the command when known, the error, and the answer
    // with the token hidden. A part that fails to serialize is left out.
    if (o.json) {
      zelk::JsonWriter w;
      w.BeginObject();
      if (!e.command.empty()) w.Field("command", e.command);
      w.Field("error", std::string(e.what()));
      if (e.answer) {
        if (auto text = Shown(*e.answer).SerializeToJson()) w.Key("answer").Raw(*text);
      }
      w.EndObject();
      if (auto text = std::move(w).Finish()) std::printf("%s\n", text->c_str());
    }
    return 1;
  }
}
