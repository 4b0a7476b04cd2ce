// BaseClient: the publish path and the receive path (library callbacks, the handler and dispatch
// threads).
#include <spdlog/spdlog.h>

#include "client/base_client.hpp"
#include "client/topic_check.hpp"
#include "metrics/diagnostics.hpp"
#include "utils/host.hpp"

namespace corvane::client {

namespace {
constexpr size_t kMaxPayload = 128000;  // the cloud broker's limit, in decimal thousands
}  // namespace

// ---- publish ---------------------------------------------------------------------------------

Status BaseClient::Publish(const std::string& topic, std::string_view payload, uint8_t qos,
                           bool wait) {
  // The size check runs before the topic and connection checks, so an oversized payload is refused
  // even with the link down; exactly 128000 bytes still passes, 128001 fails.
  if (checkPayloadSize_ && payload.size() > kMaxPayload)
    return Fail("msg exceeded AWS msg size limit of 128KB");
  if (auto ok = CheckTopicName(topic); !ok) return ok;
  auto conn = current();
  if (!conn) return Fail("client is not connected");
  // The publish time is stamped before the attempt, so it moves on even when publish then throws.
  lastPublishOperationTime_ = NowRep();

  mqtt::delivery_token_ptr tok;
  std::optional<Error> err;
  try {
    tok = conn->publish(topic, payload.data(), payload.size(), qos, false);
    kept_.Keep(tok);
  } catch (const std::exception& e) {
    err = mqttlink::ErrorOf(e);
  }
  std::shared_ptr<metrics::Diagnostics> diag;
  {
    std::lock_guard lk(mu_);
    diag = diagnostics_;
  }
  // Bytes and one message are counted even when publish threw, because err is checked only after
  // the counters; the record is copied under mu_ and updated outside the lock.
  if (diag) {
    diag->MqttTxBytes += payload.size();
    diag->MqttTxMsg += 1;
  }
  if (err) return Fail(*err);
  // Without wait, success means only that publish accepted the message, not that the broker
  // confirmed it.
  if (!wait) return {};
  try {
    // A false result means publishTimeout passed without confirmation; control falls through to
    // the log and "publish timeout", while an exception from the token gives the library's error
    // instead.
    if (tok->wait_for(timings_.publishTimeout)) return {};
  } catch (const std::exception& e) {
    return Fail(mqttlink::ErrorOf(e));
  }
  spdlog::error("<{}> Publish operation timed out", name_);
  return Fail("publish timeout");
}

// The same size and topic checks as Publish, but no connection is needed: the message is handed to
// outbox_ whatever the link state.
Status BaseClient::Forward(std::string topic, std::string payload) {
  if (checkPayloadSize_ && payload.size() > kMaxPayload)
    return Fail("msg exceeded AWS msg size limit of 128KB");
  if (auto ok = CheckTopicName(topic); !ok) return ok;
  outbox_.Push(std::move(topic), std::move(payload));
  return {};
}

// ---- library callbacks and our threads --------------------------------------------------------

void BaseClient::post(uint64_t gen, std::function<void()> job) {
  // try_send never blocks the library's callback thread; when the queue is full the job is lost
  // with only a log line.
  if (!jobs_->try_send({gen, std::move(job)}))
    spdlog::error("<{}> Connection handler queue is full; the event is dropped", name_);
}

void BaseClient::handlerLoop(std::stop_token st) {
  // The loop ends when recv yields an empty item.
  while (auto item = jobs_->recv(st)) {
    {
      std::lock_guard lk(mu_);
      // Events of a connection object that was replaced or released.
      if (item->first != generation_) continue;
    }
    // A throwing job is logged and the loop carries on with the next one.
    try {
      item->second();
    } catch (const std::exception& e) {
      spdlog::error("<{}> connection handler CRASHED with error : {}", name_, e.what());
    } catch (...) {
      spdlog::error("<{}> connection handler CRASHED with error : unknown", name_);
    }
  }
}

void BaseClient::onMessageReceived(uint64_t gen, const mqtt::const_message_ptr& msg) {
  if (!msg) return;
  std::shared_ptr<metrics::Diagnostics> diag;
  std::shared_ptr<BrokerMessageChan> out;
  {
    std::lock_guard lk(mu_);
    // A message from a replaced connection is discarded before any counter is touched.
    if (gen != generation_) return;
    diag = diagnostics_;
    out = outChannel_;
  }
  const std::string& topic = msg->get_topic();
  spdlog::debug("<{}> New msg from topic:{}", name_, topic);
  const std::string& payload = msg->get_payload_ref().str();
  // A limit of 0 turns the check off; with a limit of 1048576, a 2 MB payload is counted as
  // oversized and dropped before the Rx counters and routing.
  if (size_t limit = receiveLimit_.load(); limit > 0 && payload.size() > limit) {
    if (auto d = dropCounters()) d->MsgOversizeDropped += 1;
    oversizeDrops_.Dropped();
    return;
  }
  if (diag) {
    diag->MqttRxBytes += payload.size();
    diag->MqttRxMsg += 1;
  }

  std::vector<MessageHandler> handlers;
  bool toOut = false;
  {
    std::lock_guard lk(registryMu_);
    // Every matching filter with a handler contributes, so one message can reach several handlers.
    for (const auto& [filter, e] : subscribed_)
      if (e.handler && RouteIncludesTopic(filter, topic)) handlers.push_back(e.handler);
    // A message no handler takes goes to the out queue: only a shared one needs the out
    // queue's filters matched (this runs for every message).
    if (!handlers.empty()) {
      for (const auto& [filter, e] : subscribed_) {
        if (!e.handler && RouteIncludesTopic(filter, topic)) {
          toOut = true;
          break;
        }
      }
    }
  }
  // Received messages always carry QoS 0 and IsFromHPR false here.
  BrokerMessage bm{topic, payload, 0, false};
  // With no handler the message goes to the out queue even if no handler-less filter matches it.
  if (handlers.empty()) {
    sendOut(out, std::move(bm));
    return;
  }
  // A copy goes out here because bm is moved into the dispatch item next.
  if (toOut) sendOut(out, bm);
  // A full dispatch queue drops the whole message, counted once however many handlers it had.
  if (!dispatch_->try_send(Dispatch{std::move(bm), std::move(handlers)})) {
    if (auto d = dropCounters()) d->MsgQueueDropped += 1;
    inboundDrops_.Dropped();
  }
}

void BaseClient::sendOut(const std::shared_ptr<BrokerMessageChan>& ch, BrokerMessage msg) {
  // The oldest goes when the queue is over its bound: the newest news matters most.
  size_t dropped = ch ? ch->send_evict(std::move(msg)) : 1;
  if (dropped == 0) return;
  if (auto d = dropCounters()) d->MsgQueueDropped += dropped;
  inboundDrops_.Dropped(dropped);
}

void BaseClient::dispatchLoop(std::stop_token st) {
  while (auto d = dispatch_->recv(st)) {
    // Handlers run in registry order; one that throws is logged and the rest still run.
    for (const auto& h : d->handlers) {
      try {
        h(d->msg);
      } catch (const std::exception& e) {
        spdlog::error("<{}> onMessage CRASHED with error : {}", name_, e.what());
      } catch (...) {
        spdlog::error("<{}> onMessage CRASHED with error : unknown", name_);
      }
    }
  }
}

}  // namespace corvane::client
