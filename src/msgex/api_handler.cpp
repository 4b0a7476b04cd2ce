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

struct MessageExchange::ApiContext {
  const zelk::ZelkMessage& msg;
  bool fromLocal;
  std::string cloudReplyTopic;
  Peers peers;
};

namespace {

std::string mapValue(const zelk::StrMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

Result<std::vector<app::Route>> decodeRoutes(const zelk::ZelkMessage& msg) {
  if (msg.ValueObj.empty()) return Fail("unexpected end of JSON input");
  auto j = nlohmann::json::parse(msg.ValueObj, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON in route list");
  if (!j.is_array()) return Fail("route list is not a JSON array");
  return app::RoutesFromJson(j);
}

// The value of "cmd.session.config".
struct SessionConfigValue {
  uint8_t qos = 0;
  bool sync = false;
};

constexpr auto JsonFields(record::Tag<SessionConfigValue>) {
  return record::Describe("SessionConfig", record::Field("qos", &SessionConfigValue::qos),
                          record::Field("sync", &SessionConfigValue::sync));
}

Result<std::string> routesJson(const RouteList& routes) {
  zelk::JsonWriter w;
  w.BeginArray();
  for (const auto& r : routes) app::WriteRoute(w, r);
  w.EndArray();
  return std::move(w).Finish();
}

}  // namespace

bool AlsoPublishedLocally(std::string_view type) {
  return type == "evt.hub_auth.jwt_report" || type == "cmd.hub.commit_cloud_registration";
}

bool MessageExchange::apiHandler(const std::string&, std::string_view payload, uint8_t, bool,
                                 bool fromLocal) {
  auto parsed = zelk::NewMessageFromBytes(payload);
  if (!parsed.ok()) {
    Error err = parsed.error ? *parsed.error : Error("unsupported payload format");
    spdlog::error("<msgex> Api Handler error . Unsupported payload format . Error: {}", err.text());
    return false;
  }
  const zelk::ZelkMessage& msg = *parsed.msg;
  std::lock_guard api(apiMu_);
  ApiContext c{msg, fromLocal, {}, peers()};
  c.cloudReplyTopic = msg.ResponseToTopic.empty()
                          ? fmt::format("{}/{}", c.peers.hubId, kEventTopic)
                          : fmt::format("{}/{}", c.peers.siteId, msg.ResponseToTopic);
  spdlog::info("<msgex> API cmd cmd = {} ", msg.Type);
  const std::string& t = msg.Type;
  const std::string respOrEvent =
      msg.ResponseToTopic.empty() ? std::string(kEventTopic) : msg.ResponseToTopic;

  try {
    if (t == "cmd.site.sync") {
      cmdSiteSync(c);
    } else if (t == "cmd.session.start") {
      cmdSessionStart(c);
    } else if (t == "cmd.session.stop") {
      auto m = msg.GetStrMapValue();
      if (!m) {
        spdlog::error("<msgex> Api Handler error . Unsupported payload type . Error: {}",
                      m.error().text());
      } else if (!m->contains("client-id")) {
        spdlog::error("<msgex> Incorrect stop session params ");
      } else if (c.peers.sessions) {
        c.peers.sessions->StopSession(m->at("client-id"));
      }
    } else if (t == "cmd.session.config") {
      SessionConfigValue cfg;
      auto j = nlohmann::json::parse(msg.ValueObj, nullptr, false);
      std::string err;
      if (msg.ValueObj.empty()) {
        err = "unexpected end of JSON input";
      } else if (j.is_discarded() || !j.is_object()) {
        err = "session config is not a JSON object";
      } else if (auto st = record::Read(j, cfg, record::ErrorStyle::kRecord); !st) {
        err = st.error().text();
      } else if (cfg.qos > 2) {
        // The MQTT library would refuse every broadcast publish with it.
        err = fmt::format("qos {} is not an MQTT QoS (0, 1 or 2)", cfg.qos);
      }
      if (!err.empty()) {
        spdlog::error("Incorrect request session config request : {}", err);
      } else if (c.peers.sessions) {
        c.peers.sessions->SetPublishParameters(cfg.qos, cfg.sync);
      }
    } else if (t == "cmd.site.migrate") {
      spdlog::info("<msgex> Migrating site from Backend V1 to V2");
      app::SystemEvent ev;
      ev.Name = std::string(app::events::kMigrateV1ToV2);
      appLifecycle.PublishEvent(std::move(ev), "apiHandler");
    } else if (t == "cmd.hub.add_to_site") {
      cmdSiteMembership(c, app::events::kAddToSite, "<msgex> Can add the hub to empty site-id ");
    } else if (t == "cmd.hub.remove_from_site") {
      cmdSiteMembership(c, app::events::kRemoveFromSite,
                        "<msgex> Can remove the hub from empty site-id ");
    } else if (t == "cmd.auth.set_client_key") {
      Status st = c.peers.keys ? c.peers.keys->RegisterKeyFromRemoteClient(&msg)
                               : Status(Fail("key store is not initialized"));
      if (!st) spdlog::error("<msgex> Invalid set_client_key request. Error:{}", st.error().text());
    } else if (t == "evt.hub_auth.jwt_report") {
      spdlog::info("Auth token update event. The operation skipped");
    } else if (t == "cmd.log.set_level") {
      cmdSetLogLevel(c);
    } else if (t == "cmd.corvane.add_routes") {
      cmdRoutes(c, true);
    } else if (t == "cmd.corvane.delete_routes") {
      cmdRoutes(c, false);
    } else if (t == "cmd.corvane.update_config") {
      cmdUpdateConfig(c);
    } else if (t == "cmd.corvane.drop_user_routes") {
      cmdDropUserRoutes(c);
    } else if (t == "cmd.corvane.get_routes_report") {
      auto json = routesJson(*Routes());
      if (json) {
        auto rsp = zelk::NewObjectMessage("evt.corvane.routes_report", "corvane",
                                          zelk::ObjectValue::FromJsonText(std::move(*json)),
                                          std::nullopt, std::nullopt, &msg);
        reply(c, respOrEvent, rsp);
      }
    } else if (t == "cmd.corvane.get_diagnostics") {
      cmdDiagnostics(c);
    } else if (t == "cmd.corvane.get_auth_token") {
      cmdAuthToken(c);
    } else if (t == "cmd.corvane.update_hpr_interval") {
      if (auto v = msg.GetIntValue()) {
        if (c.peers.hpr)
          c.peers.hpr->UpdateHprInterval(*v);
        else
          spdlog::debug("<msgex> Report service is not initialized");
      }
    } else if (t == "cmd.corvane.send_hpr_report") {
      cmdSendHpr(c);
    } else if (t == "cmd.hub.start_cloud_registration") {
      spdlog::info("Request to initiate hub registration process");
    } else if (t == "cmd.hub.commit_cloud_registration") {
      spdlog::info("------- The hub was successfully registered in the cloud----------");
    }
  } catch (const std::exception& e) {
    spdlog::error("<msgex> Api Handler CRASHED with error : {}", e.what());
  } catch (...) {
    spdlog::error("<msgex> Api Handler CRASHED with error : unknown fault");
  }
  return AlsoPublishedLocally(t);
}

void MessageExchange::reply(const ApiContext& c, const std::string& localTopic,
                            const zelk::ZelkMessage& msg) {
  auto bytes = msg.SerializeToJson();
  if (!bytes) {
    spdlog::error("<msgex> Can't serialize zelk message . Err :{}", bytes.error().text());
    return;
  }
  if (c.fromLocal) {
    if (c.peers.local) (void)c.peers.local->Publish(localTopic, *bytes, 1, false);
  } else if (c.peers.cloud) {
    (void)c.peers.cloud->Publish(c.cloudReplyTopic, *bytes, 1, false);
  }
}

void MessageExchange::cmdSiteSync(const ApiContext& c) {
  auto value = c.msg.GetStringValue();
  if (!value) {
    spdlog::error("<msgex> Api Handler error . Unsupported payload type . Error: {}",
                  value.error().text());
    return;
  }
  if (!c.peers.siteStruct || !c.peers.siteStruct->IsRunning()) {
    spdlog::debug("<msgex> Site struct is not initialized {}", *value);
    return;
  }
  if (c.peers.sessions) {
    for (const auto& s : c.peers.sessions->Sessions()) {
      spdlog::info("<msgex> Sync client public keys for active session");
      Status st = c.peers.keys ? c.peers.keys->RequestKeyFromRemoteClient(s)
                               : Status(Fail("key store is not initialized"));
      if (!st)
        spdlog::error("<msgex> Key exchange process failed for active session . Error :{}",
                      st.error().text());
      else
        spdlog::info("<msgex> Key updated for active session");
    }
  }
  c.peers.siteStruct->SiteSync(*value);
}

void MessageExchange::cmdSessionStart(const ApiContext& c) {
  auto m = c.msg.GetStrMapValue();
  if (!m) {
    spdlog::error("<msgex> Api Handler error . Unsupported payload type . Error: {}",
                  m.error().text());
    return;
  }
  if (!m->contains("token") || !m->contains("client-id")) {
    spdlog::error("<msgex> Incorrect start session params ");
    return;
  }
  diagnostics->TotalStartedSessions += 1;
  const std::string clientId = mapValue(*m, "client-id");
  if (!c.peers.sessions) {
    spdlog::error("<msgex> Session manager is not initialized");
    return;
  }
  c.peers.sessions->StartSession(clientId, mapValue(*m, "token"), mapValue(*m, "username"),
                                 mapValue(*m, "device-id"), mapValue(*m, "compression"));
  if (!m->contains("username") || !m->contains("device-id")) return;
  const std::string user = mapValue(*m, "username");
  const std::string device = mapValue(*m, "device-id");
  if (!c.peers.keys) {
    spdlog::info("<msgex> Key store is not initialized.");
    return;
  }
  if (c.peers.keys->PublicKeyStore().CheckIfUserHasKey(user, device)) return;
  spdlog::debug("<msgex> Key doesn't exist.Requesting");
  auto st = c.peers.keys->RequestKeyFromRemoteClient(c.peers.sessions->GetSession(clientId));
  if (!st)
    spdlog::error("<msgex> Key exchange process failed . Error :{}", st.error().text());
  else
    spdlog::info("<msgex> Added key for user {} on device {}", user, device);
}

void MessageExchange::cmdSiteMembership(const ApiContext& c, std::string_view event,
                                        const char* emptyLog) {
  auto m = c.msg.GetStrMapValue();
  if (!m) {
    spdlog::error("<msgex> Api Handler error . Unsupported payload type . Error: {}",
                  m.error().text());
    return;
  }
  // Sent to the lifecycle as is and later used as a topic level on the cloud.
  if (!app::IsValidSiteId(mapValue(*m, "site-id"))) {
    spdlog::error("{}", emptyLog);
    return;
  }
  app::SystemEvent ev;
  ev.Name = std::string(event);
  appLifecycle.PublishEvent(std::move(ev), "apiHandler", *m);
}

void MessageExchange::cmdSetLogLevel(const ApiContext& c) {
  auto value = c.msg.GetStringValue();
  if (!value) return;
  auto level = logging::LevelByName(*value);
  if (!level) {
    spdlog::error("<msgex> Unsupported log level = {}", *value);
    return;
  }
  spdlog::set_level(*level);
  if (c.peers.config) {
    c.peers.config->Update([&](app::ConfigData& d) { d.LogLevel = *value; });
    (void)c.peers.config->Save();
  }
  spdlog::info("<msgex> Log level was updated to = {}", *value);
}

void MessageExchange::cmdRoutes(const ApiContext& c, bool add) {
  auto routes = decodeRoutes(c.msg);
  if (!routes) {
    if (add)
      spdlog::error("Incompatible add_routes request {}", routes.error().text());
    else
      spdlog::error("<msgex> Incompatible delete_routes request {}", routes.error().text());
    return;
  }
  Status st = add ? AddUserRoutes(std::move(*routes)) : DeleteUserRoutes(*routes);
  zelk::StrMap report{{"op", add ? "add_routes" : "remove_routes"},
                      {"op_status", st ? "ok" : "error"},
                      {"op_error", st ? std::string() : st.error().text()}};
  auto rsp = zelk::NewStrMapMessage(
      add ? "evt.corvane.add_routes_report" : "evt.corvane.remove_routes_report", "corvane",
      std::move(report), std::nullopt, std::nullopt, &c.msg);
  reply(c, c.msg.ResponseToTopic.empty() ? std::string(kEventTopic) : c.msg.ResponseToTopic, rsp);
}

void MessageExchange::cmdUpdateConfig(const ApiContext& c) {
  spdlog::warn("Config update request from {}", c.msg.Source);
  app::ConfigData req;
  Status outcome;
  auto j = nlohmann::json::parse(c.msg.ValueObj, nullptr, false);
  if (c.msg.ValueObj.empty()) {
    outcome = Fail("unexpected end of JSON input");
  } else if (j.is_discarded() || !j.is_object()) {
    outcome = Fail("config update is not a JSON object");
  } else {
    outcome = app::DecodeConfig(j, req);
  }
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
  reply(c, std::string(kEventTopic), rsp);
  if (!outcome) return;
  restart();
}

void MessageExchange::cmdDropUserRoutes(const ApiContext& c) {
  spdlog::warn("Dropping all user configured routes and restarting CV");
  if (c.peers.config) {
    std::vector<app::Route> defaults;
    for (const auto& r : *c.peers.config->Routes())
      if (r.IsDefault) defaults.push_back(r);
    c.peers.config->SetRoutes(std::move(defaults));
    (void)c.peers.config->SaveUserRoutes();
  }
  restart();
}

void MessageExchange::restart() {
  spdlog::warn("Restarting Corvane");
  SleepFor(stop_.get_token(), timings_.restartDelay);
  exitFn_(0);
}

void MessageExchange::cmdDiagnostics(const ApiContext& c) {
  std::vector<metrics::SessionResponse> sessions;
  if (c.peers.sessions) sessions = c.peers.sessions->SessionReports();
  diagnostics->SetActiveSessions(static_cast<int>(sessions.size()));
  if (c.peers.config) {
    auto d = c.peers.config->Snapshot();
    diagnostics->SetEnv(d.EnvName);
    diagnostics->SetHubId(d.HubId);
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
  reply(c, c.msg.ResponseToTopic.empty() ? std::string(kEventTopic) : c.msg.ResponseToTopic, rsp);
}

bool MessageExchange::leavesHub(const std::string& localTopic) const {
  if (!getRemoteTopic(localTopic).empty()) return true;
  for (const auto& rule : getCloudRuleTopics(localTopic))
    if (!rule.empty()) return true;
  for (const auto& r : session::SessionManager::GetDefaultRoutes())
    if (RouteIncludesTopic(r.Topic, localTopic)) return true;
  return false;
}

void MessageExchange::cmdAuthToken(const ApiContext& c) {
  // The hub's token never leaves the hub through this command: not to a cloud asker, and not to
  // a reply topic that forwarding or session fan-out would carry to the cloud.
  if (!c.fromLocal) return;
  const std::string& replyTo = c.msg.ResponseToTopic;
  if (!replyTo.empty() && leavesHub(replyTo)) {
    spdlog::error("<msgex> Auth token reply topic {} is refused: it would leave the hub", replyTo);
    return;
  }
  std::string token = c.peers.config ? c.peers.config->AuthToken() : std::string();
  if (token.empty() && hAuthClient) {
    // The fetch waits for the cloud's answer, which this exchange itself brings down: it runs on
    // a task of its own, and every asker is answered when it ends.
    std::lock_guard lk(tasksMu_);
    tokenAskers_.push_back({c.msg, c.peers.local});
    if (authRunning_) return;
    if (authTask_.joinable()) authTask_.join();  // a finished one
    authRunning_ = true;
    authTask_ = std::jthread([this] { authTokenTask(); });
    return;
  }
  if (token.empty()) spdlog::error("<msgex> Auth client is not initialized");
  if (replyTo.empty()) return;
  auto rsp = zelk::NewStringMessage("evt.corvane.auth_token_report", "corvane", token, std::nullopt,
                                    std::nullopt, &c.msg);
  reply(c, replyTo, rsp);
}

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
    askers = std::exchange(tokenAskers_, {});
    authRunning_ = false;
  }
  for (const auto& a : askers) {
    if (a.request.ResponseToTopic.empty() || !a.local) continue;
    auto rsp = zelk::NewStringMessage("evt.corvane.auth_token_report", "corvane", token,
                                      std::nullopt, std::nullopt, &a.request);
    if (auto bytes = rsp.SerializeToJson())
      (void)a.local->Publish(a.request.ResponseToTopic, *bytes, 1, false);
  }
}

void MessageExchange::cmdSendHpr(const ApiContext& c) {
  if (!c.peers.hpr) {
    spdlog::debug("<msgex> Report service is not initialized");
    return;
  }
  std::lock_guard lk(tasksMu_);
  std::erase_if(hprSends_, [](std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  hprSends_.push_back(std::async(std::launch::async, [hpr = c.peers.hpr] {
    try {
      (void)hpr->SendHprToCloud();
    } catch (...) {
      spdlog::error("<msgex> Hub report send CRASHED");
    }
  }));
}

}  // namespace corvane::msgex
