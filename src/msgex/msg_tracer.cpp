/*
 * Tracks cloud requests that want a compressed response, keyed by uid. RegisterCloudToLocalMsg
 * records a request and points it at the plain "j1" form of its response topic.
 * RegisterLocalToCloudMsg matches a local response by correlation id, returns the original topic
 * and forgets the entry. SweepExpired drops entries older than maxAge.
 */
#include "msgex/msg_tracer.hpp"

#include <spdlog/spdlog.h>

#include "zelk/address.hpp"

namespace corvane::msgex {

bool MsgTracer::RegisterCloudToLocalMsg(std::string_view topic, zelk::ZelkMessage& m,
                                        Clock::time_point now) {
  // Without a uid the response could never be matched, and an empty corid must never match.
  if (m.ResponseToTopic.empty() || m.UID.empty()) return false;
  auto addr = zelk::NewAddressFromString(m.ResponseToTopic);
  if (!addr || addr->MsgType != "rsp" || addr->PayloadType != "j1c1") return false;
  spdlog::debug("<trc> request-response transaction . Request topic:{} , responsetopic: {}", topic,
                m.ResponseToTopic);
  addr->PayloadType = "j1";
  std::string localResponse = addr->Serialize();
  {
    // A full table sweeps expired entries first, and a uid already present may always replace its
    // entry. Example: with 1000 live entries a new uid is refused and its message left untouched.
    if (syncTransactions.size() >= kMaxTracedRequests && !syncTransactions.contains(m.UID)) {
      SweepExpired(now);
      if (syncTransactions.size() >= kMaxTracedRequests) {
        // Once per run of refusals: a flood must not flood the log as well.
        if (!refusing_)
          spdlog::warn("<trc> Too many traced requests ({}) . New requests are not traced",
                       kMaxTracedRequests);
        refusing_ = true;
        spdlog::debug("<trc> Request is not traced , request topic:{}", topic);
        return false;
      }
    }
    // Any accepted request ends a run of refusals, so the next overflow warns again.
    refusing_ = false;
    syncTransactions[m.UID] =
        SyncTransaction{std::string(topic), m.ResponseToTopic, localResponse, "j1c1", m.UID, now};
  }
  m.ResponseToTopic = std::move(localResponse);
  return true;
}

std::pair<std::string, std::string> MsgTracer::RegisterLocalToCloudMsg(std::string_view,
                                                                       const zelk::ZelkMessage& r) {
  if (r.CorrelationID.empty()) return {};
  auto it = syncTransactions.find(r.CorrelationID);
  if (it == syncTransactions.end()) return {};
  spdlog::debug(
      "<trc> transaction request-response match , sending response to topic = {} , type = {} ",
      it->second.ResponseTopic, it->second.ResponsePayloadType);
  std::pair<std::string, std::string> out{std::move(it->second.ResponseTopic), "j1c1"};
  syncTransactions.erase(it);
  return out;
}

void MsgTracer::SweepExpired(Clock::time_point now) {
  for (auto it = syncTransactions.begin(); it != syncTransactions.end();) {
    // The comparison is strict, so an entry exactly maxAge old survives until the next sweep.
    if (it->second.StartTime + timings_.maxAge < now) {
      spdlog::debug("<trc> deleting old transaction");
      it = syncTransactions.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace corvane::msgex
