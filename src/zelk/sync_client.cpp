#include "zelk/sync_client.hpp"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "zelk/uuid.hpp"

namespace corvane::zelk {

namespace {

// Rendezvous between a request's listener and its caller; it holds no message of its own:
// an offer stands only while the listener waits, and a caller that gave up releases it.
class HandOver {
 public:
  // True when the caller took the message within `timeout`.
  bool Offer(std::shared_ptr<const ZelkMessage> m, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (gone_) return false;
    slot_ = std::move(m);
    cv_.notify_all();
    cv_.wait_for(lk, timeout, [&] { return taken_ || gone_; });
    if (!taken_) slot_.reset();
    return taken_;
  }
  // The offered message, or null when none came within `timeout` (the listener is released).
  std::shared_ptr<const ZelkMessage> Take(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return slot_ != nullptr; });
    if (!slot_) {
      gone_ = true;
      cv_.notify_all();
      return nullptr;
    }
    taken_ = true;
    cv_.notify_all();
    return std::move(slot_);
  }
  void Abandon() {
    {
      std::lock_guard lk(mu_);
      gone_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const ZelkMessage> slot_;
  bool taken_ = false;
  bool gone_ = false;
};

}  // namespace

bool ResponseMatch::operator()(const Message& m) const {
  if (!m.Payload) return false;
  const ZelkMessage& p = *m.Payload;
  if (p.Type == type && p.Service == service && m.Topic == topic) return true;
  return !requestUID.empty() && p.CorrelationID == requestUID;
}

SyncClient::SyncClient(std::shared_ptr<MqttTransport> transport, SyncClientTimings timings)
    : transport_(std::move(transport)), timings_(timings) {}

Result<ZelkMessage> SyncClient::SendZelk(const std::string& reqTopic, const ZelkMessage& req,
                                         int64_t timeoutSec) {
  return SendZelkWithTopicResponse(reqTopic, req, "", "", "", timeoutSec, false);
}

Result<ZelkMessage> SyncClient::SendZelkWithTopicResponse(const std::string& reqTopic,
                                                          const ZelkMessage& req,
                                                          const std::string& respTopic,
                                                          const std::string& respService,
                                                          const std::string& respMsgType,
                                                          int64_t timeoutSec, bool autoSubscribe) {
  const auto timeout = timings_.second * std::max<int64_t>(timeoutSec, 0);
  auto ch = std::make_shared<MessageCh>(kRequestQueueCapacity, kMessageQueueBytes);
  const std::string name = NewUuidV4();
  transport_->RegisterChannel(name, ch);

  auto hand = std::make_shared<HandOver>();
  std::jthread listener(
      [ch, hand, timeout, match = ResponseMatch{respTopic, respService, respMsgType, req.UID}] {
        spdlog::debug("<SyncClient> Msg listener is started");
        while (auto m = ch->recv()) {
          if (!match(**m)) continue;
          hand->Offer((*m)->Payload, timeout);
          return;
        }
      });

  // Clean-up on every way out. Only a hold this request took is released: releasing one it
  // never got would take the subscription from under another request on the same topic.
  struct Cleanup {
    SyncClient* self;
    const std::string& name;
    const std::string& respTopic;
    bool holdsSubscription = false;
    std::shared_ptr<MessageCh>& ch;
    std::shared_ptr<HandOver>& hand;
    std::jthread& listener;
    ~Cleanup() {
      if (holdsSubscription) {
        if (auto r = self->transport_->UnsubscribeShared(respTopic); !r)
          spdlog::error("<SyncClient> error unsubscribing from topic:{}", r.error());
      }
      self->transport_->UnregisterChannel(name);
      ch->close();
      hand->Abandon();
      listener.join();
    }
  } cleanup{this, name, respTopic, false, ch, hand, listener};

  if (!respTopic.empty()) {
    // Requests sharing a response topic share one subscription: the first to finish must not
    // cut off the others.
    auto r =
        autoSubscribe ? transport_->SubscribeShared(respTopic) : transport_->Subscribe(respTopic);
    if (!r) {
      spdlog::error("<SyncClient> error subscribing to topic:{}", r.error());
      if (!autoSubscribe) return Fail("subscription failed");
    } else {
      cleanup.holdsSubscription = autoSubscribe;
    }
  }

  if (auto r = transport_->PublishToTopic(reqTopic, req); !r) {
    spdlog::error("<SyncClient> error publishing to topic:{}", r.error());
    return Fail("publishing failed");
  }

  auto resp = hand->Take(timeout);
  if (!resp) {
    spdlog::info("<SyncClient> No response from queue for {}", timeoutSec);
    return Fail("request timed out");
  }
  return *resp;
}

}  // namespace corvane::zelk
