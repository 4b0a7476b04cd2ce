#pragma once
// Shared pieces of the site-structure tests: a cloud GraphQL fake with a scripted state and a
// compact view of the requests it received.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_https.hpp"

namespace corvane::testing {

// Cloud ids per list ("devices", "things", "Room", "Area"); mutations succeed.
inline std::function<HttpResponse(const HttpRequest&)> CloudState(
    std::map<std::string, std::vector<std::string>> ids) {
  return [ids](const HttpRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    std::string q = body.is_object() ? body.value("query", "") : "";
    if (q.starts_with("mutation")) return HttpResponse{.status = 200, .body = R"({"data":{}})"};
    std::string key = q.find("devices") != std::string::npos      ? "devices"
                      : q.find("things") != std::string::npos     ? "things"
                      : q.find("type: Room") != std::string::npos ? "Room"
                                                                  : "Area";
    nlohmann::json list = nlohmann::json::array();
    auto it = ids.find(key);
    if (it != ids.end()) {
      for (const auto& id : it->second) list.push_back({{"id", id}});
    }
    std::string member = (key == "Room" || key == "Area") ? "locations" : key;
    nlohmann::json ans = {{"data", {{"site", {{"id", "site-1"}, {member, list}}}}}};
    return HttpResponse{.status = 200, .body = ans.dump()};
  };
}

// "addDevice", "deleteLocation", ... for mutations; "q:devices", "q:Room", ... for queries.
inline std::string OpName(const HttpRequest& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  std::string q = body.is_object() ? body.value("query", "") : "";
  if (q.starts_with("mutation")) {
    auto b = q.find("{\n  ");
    auto e = q.find('(', b);
    return q.substr(b + 4, e - b - 4);
  }
  if (q.find("devices") != std::string::npos) return "q:devices";
  if (q.find("things") != std::string::npos) return "q:things";
  if (q.find("type: Room") != std::string::npos) return "q:Room";
  return "q:Area";
}

inline std::vector<std::string> Ops(const FakeHttpsServer& srv, size_t from = 0) {
  std::vector<std::string> out;
  auto reqs = srv.Requests();
  for (size_t i = from; i < reqs.size(); ++i) out.push_back(OpName(reqs[i]));
  return out;
}

// Run-length form: "q:devices deleteDevice addDevice*40 ...".
inline std::string Runs(const std::vector<std::string>& ops) {
  std::string out;
  for (size_t i = 0; i < ops.size();) {
    size_t j = i;
    while (j < ops.size() && ops[j] == ops[i]) ++j;
    if (!out.empty()) out += ' ';
    out += ops[i];
    if (j - i > 1) out += "*" + std::to_string(j - i);
    i = j;
  }
  return out;
}

// Waits until `n` requests have arrived and no further one for `quiet`.
inline bool WaitSettled(const FakeHttpsServer& srv, size_t n,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(300)) {
  if (!srv.WaitForRequests(n, std::chrono::seconds(20))) return false;
  size_t seen = srv.RequestCount();
  for (;;) {
    std::this_thread::sleep_for(quiet);
    size_t now = srv.RequestCount();
    if (now == seen) return true;
    seen = now;
  }
}

}  // namespace corvane::testing
