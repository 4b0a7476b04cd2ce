// BaseClient: subscribing, unsubscribing, and the registry subscribed again after a connection.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "client/base_client.hpp"
#include "client/topic_check.hpp"

namespace corvane::client {

namespace {

// A refused single subscription surfaces as return code 128 (SUBACK 0x80).
Error SubscribeError(const mqtt::exception& e) {
  // A refusal gets a fixed text; any other library error passes through unchanged.
  if (mqttlink::IsRefusal(e)) return Error("subscription refused by the broker");
  return mqttlink::ErrorOf(e);
}

}  // namespace

Status BaseClient::Subscribe(const std::string& topic, uint8_t qos) {
  // A null handler makes the entry a handler-less one, whose messages onMessageReceived sends to
  // the out queue.
  return subscribe(topic, qos, nullptr);
}

Status BaseClient::SubscribeWithMsgHandler(const std::string& topic, uint8_t qos,
                                           MessageHandler handler) {
  return subscribe(topic, qos, std::move(handler));
}

Status BaseClient::subscribe(const std::string& topic, uint8_t qos, MessageHandler handler) {
  spdlog::debug("<{}> Client subscribing to topic: {}", name_, topic);
  auto conn = current();
  // The connection is checked before the filter, so a disconnected client reports "not connected"
  // even for a bad filter.
  if (!conn) {
    spdlog::debug("<{}> CLIENT IS NIL", name_);
    return Fail("client is not connected");
  }
  if (auto ok = CheckTopicFilter(topic); !ok) return ok;
  if (qos > 2) return Fail(fmt::format("invalid qos {}", qos));
  lastSubscribeOperationTime_ = NowRep();

  // The handler is in place before the SUBACK, so a retained message that follows it at once
  // reaches the right handler; re-subscriptions use confirmed entries only.
  std::optional<Entry> previous;
  {
    std::lock_guard lk(registryMu_);
    if (auto it = subscribed_.find(topic); it != subscribed_.end()) previous = it->second;
    // The new entry stays confirmed only if the one it replaces was; a brand-new topic is
    // unconfirmed until the SUBACK, so a concurrent re-subscription skips it.
    subscribed_[topic] = Entry{qos, handler, previous && previous->confirmed};
  }
  // restore reads previous by reference, putting back the old entry with its handler and QoS, or
  // erasing a topic that was new.
  auto restore = [&] {
    std::lock_guard lk(registryMu_);
    if (previous)
      subscribed_[topic] = *previous;
    else
      subscribed_.erase(topic);
  };
  try {
    auto tok = conn->subscribe(topic, qos);
    kept_.Keep(tok);
    // On time-out the registry is rolled back just like on an error, so the topic is not
    // subscribed again after a reconnection.
    if (!tok->wait_for(timings_.subscribeTimeout)) {
      restore();
      return Fail("subscribe timed out");
    }
  } catch (const mqtt::exception& e) {
    restore();
    Error err = SubscribeError(e);
    spdlog::error("<{}> Can't subscribe. Error: {}", name_, err);
    return Fail(err);
  } catch (const std::exception& e) {
    restore();
    Error err = mqttlink::ErrorOf(e);
    spdlog::error("<{}> Can't subscribe. Error: {}", name_, err);
    return Fail(err);
  }
  std::lock_guard lk(registryMu_);
  // Only here does the entry become confirmed, with the requested QoS and the handler moved in.
  subscribed_[topic] = Entry{qos, std::move(handler), true};
  return {};
}

Status BaseClient::Unsubscribe(const std::string& topic) {
  spdlog::debug("<{}> Client unsubscribing from topic: {}", name_, topic);
  auto conn = current();
  if (!conn) return Fail("client is not connected");
  if (auto ok = CheckTopicFilter(topic); !ok) return ok;
  try {
    auto tok = conn->unsubscribe(topic);
    kept_.Keep(tok);
    // On time-out or error the registry entry is left in place, so a confirmed topic is still
    // subscribed again after the next connection.
    if (!tok->wait_for(timings_.subscribeTimeout)) return Fail("unsubscribe timed out");
  } catch (const std::exception& e) {
    return Fail(mqttlink::ErrorOf(e));
  }
  std::lock_guard lk(registryMu_);
  // Erasing the entry also drops its handler; later messages on that topic fall to the out queue.
  subscribed_.erase(topic);
  return {};
}

// ---- re-subscription --------------------------------------------------------------------------

Status BaseClient::SubscribeOnConnect() {
  // subscribeMultiple runs through resubscriber_ with the token of stop_, which it checks while
  // waiting for the broker.
  return resubscriber_.Run([this](std::stop_token st) { return subscribeMultiple(st); },
                           stop_.get_token());
}

void BaseClient::CancelSubscription() {
  resubscriber_.Cancel();
}

Status BaseClient::subscribeMultiple(std::stop_token st) {
  // Every re-subscription asks for QoS 1, whatever the registry holds.
  std::vector<std::string> topics;
  {
    std::lock_guard lk(registryMu_);
    // Entries still waiting for their first SUBACK are left out.
    for (const auto& [topic, e] : subscribed_)
      if (e.confirmed) topics.push_back(topic);
  }
  if (topics.empty()) {
    spdlog::info("<{}> Sub OnConnect: no topics to subscribe", name_);
    return {};
  }
  spdlog::info("<{}> Sub OnConnect: client subscribing to {} topics", name_, topics.size());
  lastSubscribeOperationTime_ = NowRep();

  auto fail = [&](const Error& err) {
    spdlog::error("<{}> Subscribe error: {}", name_, err);
    return Fail(Error::Wrap("subscription error: ", err));
  };
  auto conn = current();
  if (!conn) return fail(Error("client is not connected"));
  std::vector<std::pair<std::string, int>> asked;
  // An entry registered with QoS 2, for example, is asked for at QoS 1.
  for (const auto& t : topics) asked.emplace_back(t, 1);
  mqttlink::ManySubscribed got;
  try {
    got = mqttlink::SubscribeMany(*conn, kept_, asked, timings_.resubscribeTimeout, st,
                                  timings_.stopCheckStep);
  } catch (const std::exception& e) {
    return fail(mqttlink::ErrorOf(e));
  }
  // An incomplete result means either a stop request, reported as kResubscribeStopped, or the
  // resubscribeTimeout passing.
  if (!got.completed) {
    if (st.stop_requested()) return Fail(mqttlink::kResubscribeStopped);
    spdlog::error("<{}> Subscribe operation timed out", name_);
    return Fail("subscribe operation timed out");
  }
  // A topic the broker refuses is not kept: retrying it would never end.
  if (!got.refused.empty()) {
    std::vector<std::string> refused;
    {
      std::lock_guard lk(registryMu_);
      // Refused topics leave the registry with their handlers; the call fails even when the others
      // were granted, and those stay subscribed.
      for (const auto& [t, code] : got.refused) {
        subscribed_.erase(t);
        refused.push_back(t);
      }
    }
    return fail(
        Error(fmt::format("subscription refused by the broker: {}", fmt::join(refused, ", "))));
  }
  // The count is of topics asked for, which here all were granted.
  spdlog::info("<{}> Successfully subscribed to {} topics", name_, topics.size());
  return {};
}

}  // namespace corvane::client
