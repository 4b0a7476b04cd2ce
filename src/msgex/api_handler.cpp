// The bridge's command API: commands on its command topic from the local bus or the cloud.
#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "msgex/exchange.hpp"
#include "utils/host.hpp"
#include "utils/log.hpp"
#include "utils/record.hpp"
#include "utils/task.hpp"
#include "zelk/json_write.hpp"

namespace corvane::msgex {
namespace api {

// The value a command reads before its handler runs.
enum class Reads { kNothing, kString, kStrMap, kInt };

// Holds the one value a command reads before its handler runs. Only the member that the command's
// Reads names is filled; the others keep their defaults (empty text, empty map, 0).
struct CommandValue {
  std::string text;
  zelk::StrMap map;
  int64_t number = 0;
};

}  // namespace api

namespace {

using api::CommandValue;
using api::Reads;

// On success the value is moved into `into` and an empty (successful) Status is returned. On
// failure `into` is left as it was and the accessor's error is passed on.
template <class T>
Status readInto(Result<T> got, T& into) {
  if (!got) return Fail(got.error());
  into = std::move(*got);
  return {};
}

// Reads what `reads` names into `out`. A value of another type stops the command: logged,
// unless the command ignores it quietly, and the accessor's error returned for the caller.
Status readCommandValue(const zelk::ZelkMessage& msg, Reads reads, bool quiet, CommandValue& out) {
  // A default Status is a success, so kNothing leaves it that way and the handler runs with an
  // empty CommandValue.
  Status read;
  switch (reads) {
    case Reads::kNothing:
      break;
    case Reads::kString:
      read = readInto(msg.GetStringValue(), out.text);
      break;
    case Reads::kStrMap:
      read = readInto(msg.GetStrMapValue(), out.map);
      break;
    case Reads::kInt:
      read = readInto(msg.GetIntValue(), out.number);
      break;
  }
  // `quiet` only silences the log line; the error is still returned, so the caller refuses the
  // command either way. For example, cmd.log.set_level carrying an int is refused without an error
  // line.
  if (!read && !quiet) {
    spdlog::error("<msgex> Api Handler error . Unsupported payload type . Error: {}",
                  read.error().text());
  }
  return read;
}

// Publish parameters for session fan-out.
struct SessionConfig {
  // Values above 2 pass the record read and are refused afterwards in cmdSessionConfig.
  uint8_t Qos = 0;
  bool Sync = false;
};
// Maps the JSON keys "qos" and "sync" to the two members for record::Read, which finds the
// description through the Tag<SessionConfig> overload.
constexpr auto JsonFields(record::Tag<SessionConfig>) {
  return record::Describe("SessionConfig", record::Field("qos", &SessionConfig::Qos),
                          record::Field("sync", &SessionConfig::Sync));
}

// A missing key and an empty value both give "", so callers that need to know a key is present
// check contains() first, as cmdSessionStart does.
std::string mapValue(const zelk::StrMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A command's raw object value: JSON text holding an array or an object.
Result<nlohmann::json> commandJson(const zelk::ZelkMessage& msg, bool wantArray,
                                   const char* notParsed, const char* wrongKind) {
  // An empty ValueObj fails before parsing, with the same text a JSON parser reports for empty
  // input.
  if (msg.ValueObj.empty()) return Fail("unexpected end of JSON input");
  // With exceptions turned off, bad JSON yields a discarded value instead of throwing, which the
  // next line checks.
  auto j = nlohmann::json::parse(msg.ValueObj, nullptr, false);
  if (j.is_discarded()) return Fail(notParsed);
  // wantArray picks the required kind: route lists need an array, session config and config
  // updates need an object. For example, "{}" with wantArray true fails with wrongKind.
  if (wantArray ? !j.is_array() : !j.is_object()) return Fail(wrongKind);
  return j;
}

// A message type from outside as it may appear in a log line or a report.
std::string shownType(std::string_view type) {
  // Caps the type by passing 128 to logging::Printable, so a long or binary type cannot flood a
  // log line or a reply.
  return logging::Printable(type, 128);
}

// Writes the routes as one JSON array, one WriteRoute per route. Finish consumes the writer and
// can fail; the caller then sends no report.
Result<std::string> routesJson(const RouteList& routes) {
  zelk::JsonWriter w;
  w.BeginArray();
  for (const auto& r : routes) app::WriteRoute(w, r);
  w.EndArray();
  return std::move(w).Finish();
}

}  // namespace

// Built afresh for every command in runCommand. `msg` is a reference into the job, so a context
// must not outlive the job it came from.
struct MessageExchange::ApiContext {
  const zelk::ZelkMessage& msg;
  bool fromLocal;
  // Set in runCommand: "<hubId>/<event topic>", or "<siteId>/<resp_to>" when the asker named a
  // reply topic.
  std::string cloudReplyTopic;
  // Where a reply to a local asker goes: its "resp_to", else the bridge's event topic.
  std::string localReplyTopic;
  Peers peers;
  CommandValue value;
};

// One row of the dispatch table. A row with no `run` only logs its note; the two rows marked
// alsoLocal are also passed to the local bus by apiHandler's caller.
struct ApiCommand {
  std::string_view type;
  void (MessageExchange::*run)(const MessageExchange::ApiContext&) = nullptr;
  Reads reads = Reads::kNothing;
  bool quietOnWrongType = false;
  // From the cloud, the message is also published on the local bus.
  bool alsoLocal = false;
  // Logged (info) for commands that only take note.
  const char* note = nullptr;
};

// Linear search over a static table built on first use. It returns a pointer that stays valid for
// the program's life, or nullptr for unknown types; if a type appeared twice, the first row would
// win.
const ApiCommand* FindCommand(std::string_view type) {
  using X = MessageExchange;
  static const ApiCommand kCommands[] = {
      {.type = "cmd.site.sync", .run = &X::cmdSiteSync, .reads = Reads::kString},
      {.type = "cmd.session.start", .run = &X::cmdSessionStart, .reads = Reads::kStrMap},
      {.type = "cmd.session.stop", .run = &X::cmdSessionStop, .reads = Reads::kStrMap},
      {.type = "cmd.session.config", .run = &X::cmdSessionConfig},
      {.type = "cmd.site.migrate", .run = &X::cmdMigrateSite},
      {.type = "cmd.hub.add_to_site", .run = &X::cmdAddToSite, .reads = Reads::kStrMap},
      {.type = "cmd.hub.remove_from_site", .run = &X::cmdRemoveFromSite, .reads = Reads::kStrMap},
      {.type = "cmd.auth.set_client_key", .run = &X::cmdSetClientKey},
      {.type = "evt.hub_auth.jwt_report",
       .alsoLocal = true,
       .note = "Auth token update event. The operation skipped"},
      {.type = "cmd.log.set_level",
       .run = &X::cmdSetLogLevel,
       .reads = Reads::kString,
       .quietOnWrongType = true},
      {.type = "cmd.corvane.add_routes", .run = &X::cmdAddRoutes},
      {.type = "cmd.corvane.delete_routes", .run = &X::cmdDeleteRoutes},
      {.type = "cmd.corvane.update_config", .run = &X::cmdUpdateConfig},
      {.type = "cmd.corvane.drop_user_routes", .run = &X::cmdDropUserRoutes},
      {.type = "cmd.corvane.get_routes_report", .run = &X::cmdRoutesReport},
      {.type = "cmd.corvane.get_diagnostics", .run = &X::cmdDiagnostics},
      {.type = "cmd.corvane.get_auth_token", .run = &X::cmdAuthToken},
      {.type = "cmd.corvane.update_hpr_interval",
       .run = &X::cmdUpdateHprInterval,
       .reads = Reads::kInt,
       .quietOnWrongType = true},
      {.type = "cmd.corvane.send_hpr_report", .run = &X::cmdSendHpr},
      {.type = "cmd.hub.start_cloud_registration",
       .note = "Request to initiate hub registration process"},
      {.type = "cmd.hub.commit_cloud_registration",
       .alsoLocal = true,
       .note = "------- The hub was successfully registered in the cloud----------"},
  };
  // The match is exact and case-sensitive.
  for (const auto& cmd : kCommands)
    if (cmd.type == type) return &cmd;
  return nullptr;
}

// True only for the rows marked alsoLocal; unknown types give false.
bool AlsoPublishedLocally(std::string_view type) {
  const auto* cmd = FindCommand(type);
  return cmd && cmd->alsoLocal;
}

// A str-map report with op, op_status "error" and op_error, from "corvane". The request is passed
// as the last argument, as every reply built against an incoming message is.
zelk::ZelkMessage ErrorReport(const zelk::ZelkMessage& request, std::string_view op,
                              std::string_view error) {
  return zelk::NewStrMapMessage(
      kErrorReportType, "corvane",
      {{"op", std::string(op)}, {"op_status", "error"}, {"op_error", std::string(error)}},
      std::nullopt, std::nullopt, &request);
}

// Parses the payload, runs the command synchronously, and returns whether the caller should also
// publish it locally. A payload that does not parse returns false and gets no reply, since no
// reply topic can be read from it.
bool MessageExchange::apiHandler(std::string_view payload, bool fromLocal) {
  auto parsed = zelk::NewMessageFromBytes(payload);
  if (!parsed.ok()) {
    // The parse result may carry no error; a generic one is logged then.
    Error err = parsed.error ? *parsed.error : Error("unsupported payload format");
    spdlog::error("<msgex> Api Handler error . Unsupported payload format . Error: {}", err.text());
    return false;
  }
  const ApiCommand* cmd = FindCommand(parsed.msg->Type);
  // Unknown types are passed on with a null cmd, so the warning and the refusal for them happen in
  // runCommand only.
  runCommand(ApiJob{std::move(*parsed.msg), cmd, fromLocal, payload.size()});
  // Depends on the table alone, not on whether the command succeeded.
  return cmd && cmd->alsoLocal;
}

void MessageExchange::runCommand(const ApiJob& job) {
  const zelk::ZelkMessage& msg = job.msg;
  // apiMu_ lets only one command run at a time, replies included. Slow work (the hub token fetch,
  // the hub report send) is moved onto tasks of its own so the lock is not held through it.
  std::lock_guard api(apiMu_);
  // peers() is read once, so every step of one command sees the same set of peers.
  ApiContext c{msg, job.fromLocal, {}, {}, peers(), {}};
  // For example, with hub "h1" and no resp_to, a cloud reply goes to "h1/" plus kEventTopic. With
  // site "s1" and resp_to "a/b", it goes to "s1/a/b".
  c.cloudReplyTopic = msg.ResponseToTopic.empty()
                          ? fmt::format("{}/{}", c.peers.hubId, kEventTopic)
                          : fmt::format("{}/{}", c.peers.siteId, msg.ResponseToTopic);
  // Local replies use resp_to unprefixed, since the local bus needs no hub or site level.
  c.localReplyTopic = msg.ResponseToTopic.empty() ? std::string(kEventTopic) : msg.ResponseToTopic;
  // The one place for types without a command: they are ignored, with one line per interval
  // (the type comes from outside: it is logged cut short and escaped, and only here).
  const ApiCommand* cmd = job.cmd;
  if (!cmd) {
    ++unknownIgnored_;
    const auto now = loop_.Now();
    // The first unknown type is always logged. After that, at most one line goes out per
    // dropWarningEvery, and its count covers every type ignored since the last line; std::exchange
    // resets the count to 0.
    if (!unknownLoggedAt_ || now - *unknownLoggedAt_ >= timings_.dropWarningEvery) {
      unknownLoggedAt_ = now;
      spdlog::warn("<msgex> Unknown command type \"{}\", the command is ignored ({} ignored)",
                   shownType(msg.Type), std::exchange(unknownIgnored_, 0));
    }
    // The refusal's op is the shortened, escaped type rather than the raw one, and it only goes
    // out when the asker named a reply topic.
    guarded("Api Handler", [&] { refuse(c, shownType(msg.Type), "unknown command"); });
    return;
  }
  spdlog::info("<msgex> API cmd cmd = {} ", cmd->type);
  guarded("Api Handler", [&] {
    if (cmd->note) spdlog::info("{}", cmd->note);
    // Note-only rows stop here, before any value is read, so their payload type is never checked.
    if (!cmd->run) return;
    // A value of the wrong type refuses the command with the accessor's error text, and the
    // handler is not run.
    if (Status read = readCommandValue(msg, cmd->reads, cmd->quietOnWrongType, c.value); !read) {
      refuse(c, read.error().text());
      return;
    }
    (this->*cmd->run)(c);
  });
}

// The op reported defaults to the message's own type.
void MessageExchange::refuse(const ApiContext& c, std::string_view error) {
  refuse(c, c.msg.Type, error);
}

void MessageExchange::refuse(const ApiContext& c, std::string_view op, std::string_view error) {
  // Only an asker that named its reply topic hears of it: the event topic is not one's own.
  if (c.msg.ResponseToTopic.empty()) return;
  // Goes through reply(), so a cloud asker gets the report on cloudReplyTopic and a local asker
  // gets it on resp_to.
  reply(c, c.msg.ResponseToTopic, ErrorReport(c.msg, op, error));
}

void MessageExchange::reply(const ApiContext& c, const std::string& localTopic,
                            const zelk::ZelkMessage& msg) {
  // If serialization fails, it is logged and nothing is sent to anyone.
  auto bytes = msg.SerializeToJson();
  if (!bytes) {
    spdlog::error("<msgex> Can't serialize zelk message . Err :{}", bytes.error().text());
    return;
  }
  // The bus the command came in on decides where the reply goes. A missing peer for that side
  // means nothing is sent.
  if (c.fromLocal) {
    if (c.peers.local) (void)c.peers.local->Publish(localTopic, *bytes, 1, false);
  } else if (c.peers.cloud) {
    (void)c.peers.cloud->Publish(c.cloudReplyTopic, *bytes, 1, false);
  }
}

// Requires a running site structure. It then asks for fresh public keys for every active session
// before handing the string value to SiteSync. A key failure is logged for that session and stops
// neither the loop nor the sync.
void MessageExchange::cmdSiteSync(const ApiContext& c) {
  const std::string& value = c.value.text;
  if (!c.peers.siteStruct || !c.peers.siteStruct->IsRunning()) {
    spdlog::debug("<msgex> Site struct is not initialized {}", logging::Printable(value));
    refuse(c, "the site structure is not running");
    return;
  }
  if (c.peers.sessions) {
    for (const auto& s : c.peers.sessions->Sessions()) {
      spdlog::info("<msgex> Sync client public keys for active session");
      // A missing key store counts as a failure for each session in turn.
      Status st = c.peers.keys ? c.peers.keys->RequestKeyFromRemoteClient(s)
                               : Status(Fail("key store is not initialized"));
      if (!st)
        spdlog::error("<msgex> Key exchange process failed for active session . Error :{}",
                      st.error().text());
      else
        spdlog::info("<msgex> Key updated for active session");
    }
  }
  c.peers.siteStruct->SiteSync(value);
}

// token and client-id are required. username and device-id are optional and are only used to
// decide whether the user's key must be fetched.
void MessageExchange::cmdSessionStart(const ApiContext& c) {
  const zelk::StrMap& m = c.value.map;
  if (!m.contains("token") || !m.contains("client-id")) {
    spdlog::error("<msgex> Incorrect start session params ");
    refuse(c, "client-id and token are required");
    return;
  }
  // Counted once the parameters pass, before the session manager is checked, so refused starts are
  // counted too.
  diagnostics->TotalStartedSessions += 1;
  const std::string clientId = mapValue(m, "client-id");
  if (!c.peers.sessions) {
    spdlog::error("<msgex> Session manager is not initialized");
    refuse(c, "the session manager is not running");
    return;
  }
  // Optional keys that are absent come through mapValue as empty strings.
  c.peers.sessions->StartSession(clientId, mapValue(m, "token"), mapValue(m, "username"),
                                 mapValue(m, "device-id"), mapValue(m, "compression"));
  // StartSession reports no outcome here, so a refusal is detected by the session being absent
  // right afterwards.
  if (!c.peers.sessions->GetSession(clientId)) {
    refuse(c, "the session is refused: too many active sessions");
    return;
  }
  // Without both username and device-id there is no key to look up, and the command ends quietly.
  if (!m.contains("username") || !m.contains("device-id")) return;
  const std::string user = mapValue(m, "username");
  const std::string device = mapValue(m, "device-id");
  if (!c.peers.keys) {
    spdlog::info("<msgex> Key store is not initialized.");
    return;
  }
  // The user already has a key on that device, so no key exchange is needed.
  if (c.peers.keys->PublicKeyStore().CheckIfUserHasKey(user, device)) return;
  spdlog::debug("<msgex> Key doesn't exist.Requesting");
  auto st = c.peers.keys->RequestKeyFromRemoteClient(c.peers.sessions->GetSession(clientId));
  if (!st)
    spdlog::error("<msgex> Key exchange process failed . Error :{}", st.error().text());
  else
    spdlog::info("<msgex> Added key for user {} on device {}", logging::Printable(user),
                 logging::Printable(device));
}

// With client-id present but no session manager, nothing happens and no reply is sent.
void MessageExchange::cmdSessionStop(const ApiContext& c) {
  if (!c.value.map.contains("client-id")) {
    spdlog::error("<msgex> Incorrect stop session params ");
    refuse(c, "client-id is required");
  } else if (c.peers.sessions) {
    c.peers.sessions->StopSession(c.value.map.at("client-id"));
  }
}

// The value is a JSON object read into SessionConfig. For example, {"qos":3} reads fine, then is
// refused with "qos 3 is not an MQTT QoS (0, 1 or 2)".
void MessageExchange::cmdSessionConfig(const ApiContext& c) {
  SessionConfig cfg;
  auto j = commandJson(c.msg, false, "session config is not a JSON object",
                       "session config is not a JSON object");
  // A parse or kind error becomes the failed Status, so every error goes through the same
  // log-and-refuse path below.
  Status st = j ? record::Read(*j, cfg, record::ErrorStyle::kRecord) : Status(Fail(j.error()));
  // The MQTT library would refuse every broadcast publish with it.
  if (st && cfg.Qos > 2) st = Fail(fmt::format("qos {} is not an MQTT QoS (0, 1 or 2)", cfg.Qos));
  if (!st) {
    spdlog::error("Incorrect request session config request : {}", st.error().text());
    refuse(c, st.error().text());
  } else if (c.peers.sessions) {
    // Applied only when a session manager exists; without one, a valid config is dropped with no
    // reply.
    c.peers.sessions->SetPublishParameters(cfg.Qos, cfg.Sync);
  }
}

// The command's value is not read; only the event name and the source "apiHandler" are published.
void MessageExchange::cmdMigrateSite(const ApiContext&) {
  spdlog::info("<msgex> Migrating site from Backend V1 to V2");
  app::SystemEvent ev;
  ev.Name = std::string(app::events::kMigrateV1ToV2);
  appLifecycle.PublishEvent(std::move(ev), "apiHandler");
}

void MessageExchange::cmdAddToSite(const ApiContext& c) {
  cmdSiteMembership(c, app::events::kAddToSite, "<msgex> Can add the hub to empty site-id ");
}

void MessageExchange::cmdRemoveFromSite(const ApiContext& c) {
  cmdSiteMembership(c, app::events::kRemoveFromSite,
                    "<msgex> Can remove the hub from empty site-id ");
}

// Shared by add and remove. Once site-id checks out, the whole map, not only site-id, goes to the
// lifecycle with the event.
void MessageExchange::cmdSiteMembership(const ApiContext& c, std::string_view event,
                                        const char* emptyLog) {
  // Sent to the lifecycle as is and later used as a topic level on the cloud.
  if (!app::IsValidSiteId(mapValue(c.value.map, "site-id"))) {
    // Logged for an invalid site-id as well as an empty one, although the log text mentions only
    // empty.
    spdlog::error("{}", emptyLog);
    refuse(c,
           "site-id is empty or not a usable site id (wildcards, \"/\", blanks or control "
           "characters)");
    return;
  }
  app::SystemEvent ev;
  ev.Name = std::string(event);
  appLifecycle.PublishEvent(std::move(ev), "apiHandler", c.value.map);
}

// The whole message goes to the key store, which reads what it needs from it.
void MessageExchange::cmdSetClientKey(const ApiContext& c) {
  Status st = c.peers.keys ? c.peers.keys->RegisterKeyFromRemoteClient(&c.msg)
                           : Status(Fail("key store is not initialized"));
  if (!st) {
    spdlog::error("<msgex> Invalid set_client_key request. Error:{}", st.error().text());
    refuse(c, st.error().text());
  }
}

// Applies the level to spdlog at once, then records the name in the config. A config that is not
// set only loses the persistence.
void MessageExchange::cmdSetLogLevel(const ApiContext& c) {
  const std::string& value = c.value.text;
  auto level = logging::LevelByName(value);
  // A name LevelByName does not know, for example "verbose", is refused with the accepted names;
  // the echoed value is cut by passing 64.
  if (!level) {
    spdlog::error("<msgex> Unsupported log level = {}", logging::Printable(value));
    refuse(c, fmt::format("unsupported log level \"{}\" (panic, fatal, error, warn, warning, "
                          "info, debug or trace)",
                          logging::Printable(value, 64)));
    return;
  }
  spdlog::set_level(*level);
  if (c.peers.config) {
    // Stored exactly as given, so "warning" stays "warning" in the file.
    c.peers.config->Update([&](app::ConfigData& d) { d.LogLevel = value; });
    // Coalesced: a client that sends levels in a loop must not rewrite the file each time.
    (void)c.peers.config->SaveCoalesced();
  }
  spdlog::info("<msgex> Log level was updated to = {}", value);
}

void MessageExchange::cmdAddRoutes(const ApiContext& c) {
  cmdRoutes(c, true);
}

void MessageExchange::cmdDeleteRoutes(const ApiContext& c) {
  cmdRoutes(c, false);
}

// The value is a JSON array of routes. A parse error is reported only to an asker with resp_to,
// while the outcome of applying the routes is always reported on localReplyTopic (resp_to, else
// the event topic).
void MessageExchange::cmdRoutes(const ApiContext& c, bool add) {
  // Builds the op report: op "add_routes" or "remove_routes", with op_error empty on success.
  auto report = [&](const Status& st) {
    zelk::StrMap value{{"op", add ? "add_routes" : "remove_routes"},
                       {"op_status", st ? "ok" : "error"},
                       {"op_error", st ? std::string() : st.error().text()}};
    return zelk::NewStrMapMessage(
        add ? "evt.corvane.add_routes_report" : "evt.corvane.remove_routes_report", "corvane",
        std::move(value), std::nullopt, std::nullopt, &c.msg);
  };
  auto j = commandJson(c.msg, true, "invalid JSON in route list", "route list is not a JSON array");
  auto routes = j ? app::RoutesFromJson(*j) : Result<std::vector<app::Route>>(Fail(j.error()));
  if (!routes) {
    const std::string err = logging::Printable(routes.error().text());
    if (add)
      spdlog::error("Incompatible add_routes request {}", err);
    else
      spdlog::error("<msgex> Incompatible delete_routes request {}", err);
    // An asker that named its reply topic learns why; nobody else hears of it.
    if (!c.msg.ResponseToTopic.empty())
      reply(c, c.msg.ResponseToTopic, report(Fail(routes.error())));
    return;
  }
  // Adding moves the parsed list in; deleting only reads it.
  Status st = add ? AddUserRoutes(std::move(*routes)) : DeleteUserRoutes(*routes);
  reply(c, c.localReplyTopic, report(st));
}

// If the routes cannot be written as JSON, the command ends with no reply and no log line.
void MessageExchange::cmdRoutesReport(const ApiContext& c) {
  auto json = routesJson(*registry_.Routes());
  if (!json) return;
  auto rsp = zelk::NewObjectMessage("evt.corvane.routes_report", "corvane",
                                    zelk::ObjectValue::FromJsonText(std::move(*json)), std::nullopt,
                                    std::nullopt, &c.msg);
  reply(c, c.localReplyTopic, rsp);
}

// Decodes, applies, saves and restarts, replying before the restart. A local reply goes to the
// event topic even when resp_to is set; a cloud reply goes to cloudReplyTopic.
void MessageExchange::cmdUpdateConfig(const ApiContext& c) {
  spdlog::warn("Config update request from {}", logging::Printable(c.msg.Source));
  app::ConfigData req;
  auto j = commandJson(c.msg, false, "config update is not a JSON object",
                       "config update is not a JSON object");
  // `outcome` keeps the first error: a decode error stands even if ApplyUpdate fails too, and Save
  // runs only when decode and apply both succeeded.
  Status outcome = j ? app::DecodeConfig(*j, req) : Status(Fail(j.error()));
  if (!outcome) spdlog::error("Incompatible config update request {}", outcome.error().text());
  if (!c.peers.config) {
    outcome = Fail("configuration is not set");
  } else if (Status applied = c.peers.config->ApplyUpdate(req); !applied) {
    spdlog::error("Incompatible config update request {}", applied.error().text());
    if (outcome) outcome = applied;
  } else if (outcome) {
    outcome = c.peers.config->Save();
  }
  auto rsp = zelk::NewStringMessage("evt.corvane.config_updated", "corvane",
                                    outcome ? std::string("ok") : outcome.error().text(),
                                    std::nullopt, std::nullopt, &c.msg);
  // The reply is sent before restart(), so the asker hears "ok" before the process exits.
  reply(c, std::string(kEventTopic), rsp);
  if (!outcome) return;
  // Restarts only when every step succeeded; any error leaves the bridge running.
  restart();
}

// Keeps only the routes marked IsDefault, saves them, then restarts; the restart happens even when
// no config is set.
void MessageExchange::cmdDropUserRoutes(const ApiContext& c) {
  spdlog::warn("Dropping all user configured routes and restarting CV");
  if (c.peers.config) {
    std::vector<app::Route> defaults;
    const auto heldRoutes = c.peers.config->Routes();  // the loop must own the snapshot it walks
    for (const auto& r : *heldRoutes)
      if (r.IsDefault) defaults.push_back(r);
    c.peers.config->SetRoutes(std::move(defaults));
    (void)c.peers.config->SaveUserRoutes();
  }
  restart();
}

// Flushes pending coalesced saves, waits restartDelay, then exits with code 0 through exitFn_.
void MessageExchange::restart() {
  // What commands changed a moment ago and a coalesced save holds back goes to the files first.
  if (auto config = peers().config) (void)config->FlushSaves();
  spdlog::warn("Restarting Corvane");
  // The pause is given stop_'s token, so a stop request can end the wait.
  loop_.clock().Pause(stop_.get_token(), timings_.restartDelay);
  exitFn_(0);
}

// Refreshes the record from the session manager and the config, then reports the whole record as a
// JSON object on localReplyTopic.
void MessageExchange::cmdDiagnostics(const ApiContext& c) {
  std::vector<metrics::SessionResponse> sessions;
  if (c.peers.sessions) sessions = c.peers.sessions->SessionReports();
  // Without a session manager, the count becomes 0 and the session list is cleared.
  diagnostics->SetActiveSessions(static_cast<int>(sessions.size()));
  if (c.peers.config) {
    auto d = c.peers.config->Snapshot();
    diagnostics->SetEnv(d.EnvName);
    diagnostics->SetHubId(d.HubId);
    // The site id reported is the config's CloudTopicPrefix.
    diagnostics->SetSiteId(d.CloudTopicPrefix);
  }
  diagnostics->SetSessions(std::move(sessions));
  auto json = diagnostics->ToJson();
  if (!json) {
    spdlog::error("<msgex> Can't serialize zelk message . Err :{}", json.error().text());
    return;
  }
  auto rsp = zelk::NewObjectMessage("evt.corvane.diagnostics_report", "corvane",
                                    zelk::ObjectValue::FromJsonText(std::move(*json)), std::nullopt,
                                    std::nullopt, &c.msg);
  reply(c, c.localReplyTopic, rsp);
}

// A topic leaves the hub if it has a remote mapping, any non-empty cloud rule, or falls under a
// default session route used for fan-out.
bool MessageExchange::leavesHub(const std::string& localTopic) const {
  if (!registry_.getRemoteTopic(localTopic).empty()) return true;
  for (const auto& rule : registry_.getCloudRuleTopics(localTopic))
    if (!rule.empty()) return true;
  for (const auto& r : session::SessionManager::GetDefaultRoutes())
    if (RouteIncludesTopic(r.Topic, localTopic)) return true;
  return false;
}

void MessageExchange::cmdAuthToken(const ApiContext& c) {
  // The hub's token never leaves the hub through this command: not to a cloud asker, and not to
  // a reply topic that forwarding or session fan-out would carry to the cloud.
  if (!c.fromLocal) {
    refuse(c, "the hub token is given to local askers only");
    return;
  }
  const std::string& replyTo = c.msg.ResponseToTopic;
  // An empty replyTo passes this check; such an asker can still start a fetch but is never
  // answered.
  if (!replyTo.empty() && leavesHub(replyTo)) {
    // Not even an error report goes there.
    spdlog::error("<msgex> Auth token reply topic {} is refused: it would leave the hub",
                  logging::Printable(replyTo));
    return;
  }
  // The cached token is used when present. Otherwise a fetch is started if a hub auth client
  // exists.
  std::string token = c.peers.config ? c.peers.config->AuthToken() : std::string();
  if (token.empty() && hAuthClient) {
    // The fetch waits for the cloud's answer, which this exchange itself brings down: it runs on
    // a task of its own, and every asker is answered when it ends. An asker is kept as its reply
    // topic and uid only, once, and only so many are kept.
    std::lock_guard lk(tasksMu_);
    // Askers without resp_to are not queued, since there is nowhere to send their answer.
    if (!replyTo.empty()) {
      // The same reply topic and uid are queued only once, so a repeated request does not take a
      // second place.
      const bool known = std::any_of(tokenAskers_.begin(), tokenAskers_.end(), [&](const auto& a) {
        return a.replyTo == replyTo && a.uid == c.msg.UID;
      });
      // Each asker costs its topic plus its uid against kMaxTokenAskerBytes.
      const size_t bytes = replyTo.size() + c.msg.UID.size();
      if (known) {
        spdlog::debug("<msgex> Auth token asker is already waiting");
      } else if (tokenAskers_.size() >= kMaxTokenAskers ||
                 tokenAskerBytes_ + bytes > kMaxTokenAskerBytes) {
        spdlog::warn("<msgex> Too many auth token askers are waiting , the request is refused");
        refuse(c, "too many askers are waiting for the hub token");
      } else {
        tokenAskers_.push_back({replyTo, c.msg.UID, c.peers.local});
        tokenAskerBytes_ += bytes;
      }
    }
    // Only one fetch runs at a time. Later askers wait in the queue and are answered when the
    // running task finishes.
    if (authRunning_) return;
    // authRunning_ is cleared before the old task answers its askers, so this join can wait for
    // those publishes to finish.
    if (authTask_.joinable()) authTask_.join();  // a finished one
    authRunning_ = true;
    authTask_ = std::jthread([this] { authTokenTask(); });
    return;
  }
  // An empty token here means there is no auth client. An asker with resp_to still gets a report,
  // with an empty token.
  if (token.empty()) spdlog::error("<msgex> Auth client is not initialized");
  if (replyTo.empty()) return;
  auto rsp = zelk::NewStringMessage("evt.corvane.auth_token_report", "corvane", token, std::nullopt,
                                    std::nullopt, &c.msg);
  reply(c, replyTo, rsp);
}

// Fetches the token off the API lock. On success it caches the token in the config, then answers
// every queued asker. After a failure or an exception, the askers still get a report, with an
// empty token.
void MessageExchange::authTokenTask() {
  std::string token;
  try {
    if (auto got = hAuthClient->GetHubAuthToken()) {
      token = std::move(*got);
    } else {
      spdlog::error("<msgex> Can't get hub auth token . Err:{}", got.error().text());
    }
  } catch (const std::exception& e) {
    spdlog::error("<msgex> Hub auth token fetch CRASHED with error : {}", e.what());
  }
  if (!token.empty()) {
    if (auto config = peers().config) config->SetAuthToken(token);
  }
  std::vector<TokenAsker> askers;
  {
    std::lock_guard lk(tasksMu_);
    // Taking the queue under the lock means askers who arrive afterwards are kept for a new task
    // and not lost.
    askers = std::exchange(tokenAskers_, {});
    tokenAskerBytes_ = 0;
    authRunning_ = false;
  }
  for (const auto& a : askers) {
    // Askers that had no local peer when they asked are dropped without an answer.
    if (!a.local) continue;
    auto rsp = zelk::NewStringMessage("evt.corvane.auth_token_report", "corvane", token);
    // There is no request message here, so the asker's stored uid is set as the correlation id by
    // hand.
    rsp.CorrelationID = a.uid;
    if (auto bytes = rsp.SerializeToJson()) (void)a.local->Publish(a.replyTo, *bytes, 1, false);
  }
}

// The interval goes to the service even when out of range, and the service logs its own refusal.
// Only the refusal to the asker is sent from here; its text states the range UsableHprInterval
// accepts.
void MessageExchange::cmdUpdateHprInterval(const ApiContext& c) {
  if (!c.peers.hpr) {
    spdlog::debug("<msgex> Report service is not initialized");
    refuse(c, "the hub report service is not running");
    return;
  }
  // The service refuses it too (and logs why); the asker hears of it here.
  c.peers.hpr->UpdateHprInterval(c.value.number);
  if (!app::UsableHprInterval(c.value.number))
    refuse(c, fmt::format("interval {} is out of range (-1, or 1 to {} s)", c.value.number,
                          app::kMaxHprInterval));
}

// Sends the hub report on an async task. The future is kept in hprSends_ because the future
// std::async returns would otherwise block this thread in its destructor until the send ended.
void MessageExchange::cmdSendHpr(const ApiContext& c) {
  if (!c.peers.hpr) {
    spdlog::debug("<msgex> Report service is not initialized");
    refuse(c, "the hub report service is not running");
    return;
  }
  std::lock_guard lk(tasksMu_);
  // Only finished sends are pruned, so erasing them never blocks; running ones stay in the list.
  std::erase_if(hprSends_, [](std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // The report service is captured by value. Exceptions are caught inside, so the future never
  // holds one.
  hprSends_.push_back(std::async(std::launch::async, [hpr = c.peers.hpr] {
    try {
      (void)hpr->SendHprToCloud();
    } catch (...) {
      spdlog::error("<msgex> Hub report send CRASHED");
    }
  }));
}

}  // namespace corvane::msgex
