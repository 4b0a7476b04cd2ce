#pragma once
// MemoryClient: an in-memory ClientIntf for the I/O-free tests of the exchange and the sessions.
// It records what is published and subscribed and delivers messages the way a broker client
// does (handlers whose filter matches, else the out queue). Real brokers prove the wiring
// elsewhere.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client_intf.hpp"
#include "utils/host.hpp"

namespace corvane::testing {

struct Published {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool wait = false;  // also true for Forward: a confirmed QoS 1 publish
};

class MemoryClient : public client::ClientIntf {
 public:
  explicit MemoryClient(std::string name = "memory")
      : name_(std::move(name)), events_(std::make_shared<client::BrokerEventChan>(10)) {}

  std::shared_ptr<client::BrokerEventChan> GetSystemEventChannel() override {
    std::lock_guard lk(mu_);
    return events_;
  }
  // What Connect does to the event queue: a new one, the old one closed.
  std::shared_ptr<client::BrokerEventChan> RenewEventChannel() {
    std::lock_guard lk(mu_);
    events_->close();
    events_ = std::make_shared<client::BrokerEventChan>(10);
    return events_;
  }
  bool IsConfigured() const override { return true; }
  bool IsConnected() const override { return true; }

  Status Publish(const std::string& topic, std::string_view payload, uint8_t qos,
                 bool wait) override {
    waitIfHeld(holdPublish_);
    std::lock_guard lk(mu_);
    for (const auto& f : failPublish_)
      if (RouteIncludesTopic(f, topic)) return Fail("publish timeout");
    published_.push_back({topic, std::string(payload), qos, wait});
    cv_.notify_all();
    return {};
  }
  // Forwarded messages are published at once, in order (no window, no link to lose).
  Status Forward(std::string topic, std::string payload) override {
    client::ForwardFailedFn failed;
    {
      std::lock_guard lk(mu_);
      bool refused = false;
      for (const auto& f : failPublish_)
        if (RouteIncludesTopic(f, topic)) refused = true;
      if (!refused) {
        published_.push_back({std::move(topic), std::move(payload), 1, true});
        cv_.notify_all();
        return {};
      }
      failed = forwardFailed_;
    }
    if (failed) failed(topic, Error("publish timeout"));
    return {};
  }
  void SetForwarding(client::ForwardLimits limits, client::ForwardFailedFn onFailed) override {
    std::lock_guard lk(mu_);
    limits_ = limits;
    forwardFailed_ = std::move(onFailed);
  }
  client::ForwardLimits Limits() const {
    std::lock_guard lk(mu_);
    return limits_;
  }
  void SetDiagnostics(std::shared_ptr<metrics::Diagnostics>) override {}
  void SetDropCounters(std::shared_ptr<metrics::Diagnostics>) override {}
  void SetOutChannel(std::shared_ptr<client::BrokerMessageChan> ch) override {
    std::lock_guard lk(mu_);
    out_ = std::move(ch);
  }
  Status Subscribe(const std::string& topic, uint8_t qos) override {
    return SubscribeWithMsgHandler(topic, qos, nullptr);
  }
  Status SubscribeWithMsgHandler(const std::string& topic, uint8_t qos,
                                 client::MessageHandler handler) override {
    waitIfHeld(holdSubscribe_);
    std::lock_guard lk(mu_);
    log_.push_back("sub " + topic);
    for (const auto& f : failSubscribe_)
      if (RouteIncludesTopic(f, topic)) return Fail("subscribe refused");
    subs_[topic] = qos;
    if (handler)
      handlers_[topic] = std::move(handler);
    else
      handlers_.erase(topic);
    return {};
  }
  Status Unsubscribe(const std::string& topic) override {
    std::lock_guard lk(mu_);
    log_.push_back("unsub " + topic);
    subs_.erase(topic);
    handlers_.erase(topic);
    return {};
  }
  Status Connect() override { return {}; }
  Status Disconnect() override { return {}; }
  Status Reconnect(int64_t) override { return {}; }
  bool WaitForConnection(int) override { return true; }
  const std::string& Name() const override { return name_; }

  // A message from the "broker", dispatched as the real client does: to the handler of every
  // matching filter that has one, and to the out queue when a matching filter has none (or no
  // handler matches at all).
  void Deliver(const std::string& topic, std::string payload) {
    std::vector<client::MessageHandler> hs;
    bool toOut = false;
    std::shared_ptr<client::BrokerMessageChan> out;
    {
      std::lock_guard lk(mu_);
      for (const auto& [f, q] : subs_) {
        if (!RouteIncludesTopic(f, topic)) continue;
        if (auto h = handlers_.find(f); h != handlers_.end())
          hs.push_back(h->second);
        else
          toOut = true;
      }
      out = out_;
    }
    client::BrokerMessage m{topic, std::move(payload), 0, false};
    if ((hs.empty() || toOut) && out) out->try_send(m);
    for (auto& h : hs) h(m);
  }

  void FailPublishTo(std::string filter) {
    std::lock_guard lk(mu_);
    failPublish_.push_back(std::move(filter));
  }
  void StopFailingPublishes() {
    std::lock_guard lk(mu_);
    failPublish_.clear();
  }
  // A slow broker: while held, Publish (or the subscribes) wait until released.
  void HoldPublishes(bool on) { hold(holdPublish_, on); }
  void HoldSubscribes(bool on) { hold(holdSubscribe_, on); }
  // Waits until a call is waiting in a hold.
  bool WaitForHeldCall(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lk(holdMu_);
    return holdCv_.wait_for(lk, timeout, [&] { return held_ > 0; });
  }
  void FailSubscribeTo(std::string filter) {
    std::lock_guard lk(mu_);
    failSubscribe_.push_back(std::move(filter));
  }

  std::vector<Published> Publications() const {
    std::lock_guard lk(mu_);
    return published_;
  }
  std::vector<Published> PublicationsTo(const std::string& filter) const {
    std::lock_guard lk(mu_);
    std::vector<Published> out;
    for (const auto& p : published_)
      if (RouteIncludesTopic(filter, p.topic)) out.push_back(p);
    return out;
  }
  // Waits until `n` publications match `filter`.
  bool WaitForPublications(const std::string& filter, size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
      size_t k = 0;
      for (const auto& p : published_) k += RouteIncludesTopic(filter, p.topic) ? 1 : 0;
      return k >= n;
    });
  }
  void ClearPublications() {
    std::lock_guard lk(mu_);
    published_.clear();
  }
  std::map<std::string, uint8_t> Subscriptions() const {
    std::lock_guard lk(mu_);
    return subs_;
  }
  // "sub <topic>" / "unsub <topic>" in call order.
  std::vector<std::string> SubscriptionLog() const {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<client::BrokerEventChan> events_;
  std::shared_ptr<client::BrokerMessageChan> out_;
  std::vector<Published> published_;
  std::map<std::string, uint8_t> subs_;
  std::map<std::string, client::MessageHandler> handlers_;
  std::vector<std::string> log_;
  std::vector<std::string> failPublish_;
  std::vector<std::string> failSubscribe_;
  client::ForwardLimits limits_;
  client::ForwardFailedFn forwardFailed_;

  void hold(bool& flag, bool on) {
    {
      std::lock_guard lk(holdMu_);
      flag = on;
    }
    holdCv_.notify_all();
  }
  void waitIfHeld(const bool& flag) {
    std::unique_lock lk(holdMu_);
    if (!flag) return;
    ++held_;
    holdCv_.notify_all();
    holdCv_.wait(lk, [&] { return !flag; });
    --held_;
  }
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  bool holdPublish_ = false;    // guarded by holdMu_
  bool holdSubscribe_ = false;  // guarded by holdMu_
  int held_ = 0;                // guarded by holdMu_
};

}  // namespace corvane::testing
