/*
 * Acts as the hub's core service on a test broker. A request on the command topic is parsed, its
 * component list recorded, and an answer published on the requester's response topic. Notify
 * publishes events on the core's event topic. The mutex guards the site, the answer function, the
 * silent flag and the get log, which the test thread and the peer's message thread share. Answers
 * come from the SetAnswer function when one is set, otherwise from the fixture entries for the
 * requested components.
 */
#include "site_fake_core.hpp"

#include <fstream>
#include <sstream>

#include "zelk/message.hpp"

namespace corvane::testing {

FakeCoreService::FakeCoreService(const MosquittoBroker& broker, nlohmann::json site)
    : site_(std::move(site)), peer_(broker) {
  // The handler is set before subscribing, so no request can arrive without it.
  peer_.OnMessage([this](const PeerMessage& m) { OnRequest(m); });
  peer_.Subscribe("pt:j1/mt:cmd/rt:app/rn:morvex/ad:1");
}

nlohmann::json FakeCoreService::LoadFixture(const std::string& name) {
  // A missing fixture gives an empty stream, and parsing empty text throws.
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

void FakeCoreService::SetAnswer(std::function<nlohmann::json(const std::vector<std::string>&)> fn) {
  std::lock_guard lk(mu_);
  answer_ = std::move(fn);
}

void FakeCoreService::SetSite(nlohmann::json site) {
  std::lock_guard lk(mu_);
  site_ = std::move(site);
}

void FakeCoreService::SetSilent(bool silent) {
  std::lock_guard lk(mu_);
  silent_ = silent;
}

std::vector<std::vector<std::string>> FakeCoreService::Gets() const {
  std::lock_guard lk(mu_);
  return gets_;
}

void FakeCoreService::OnRequest(const PeerMessage& m) {
  auto parsed = zelk::NewMessageFromBytes(m.payload);
  // Anything that is not a parseable request message is ignored without an answer.
  if (!parsed.ok() || parsed.msg->Type != "cmd.pd7.request") return;
  const zelk::ZelkMessage& req = *parsed.msg;
  // Parsing without exceptions turns bad text into a discarded value instead of a throw.
  auto val = nlohmann::json::parse(req.ValueObj, nullptr, false);
  if (val.is_discarded() || val.value("cmd", "") != "get") return;
  std::vector<std::string> comps;
  // Without a components list the request is recorded as an empty list and gets an empty "param".
  if (val.contains("param") && val["param"].contains("components")) {
    comps = val["param"]["components"].get<std::vector<std::string>>();
  }
  nlohmann::json answer;
  {
    std::lock_guard lk(mu_);
    // Recorded before the silent check, so unanswered requests still show in Gets().
    gets_.push_back(comps);
    if (silent_) return;
    if (answer_) {
      answer = answer_(comps);
    } else {
      nlohmann::json param = nlohmann::json::object();
      for (const auto& c : comps) {
        // Components the site lacks are left out of "param"; e.g. after erasing "area", a request
        // for it returns no "area" key.
        if (site_.contains(c)) param[c] = site_[c];
      }
      answer = {{"cmd", "get"}, {"success", true}, {"errors", nullptr}, {"param", param}};
    }
  }
  // Built outside the lock; the request is passed along so the response refers to it.
  auto resp = zelk::NewMessage("evt.pd7.response", "morvex", "object", zelk::ObjectValue(answer),
                               std::nullopt, std::nullopt, &req);
  // Sent to whatever response topic the request named.
  peer_.Publish(req.ResponseToTopic, resp.SerializeToJson().value());
}

void FakeCoreService::Notify(const nlohmann::json& val) {
  auto msg = zelk::NewMessage("evt.pd7.notify", "morvex", "object", zelk::ObjectValue(val));
  peer_.Publish("pt:j1/mt:evt/rt:app/rn:morvex/ad:1", msg.SerializeToJson().value());
}

}  // namespace corvane::testing
