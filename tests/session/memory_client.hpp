#pragma once
// MemoryClient: an in-memory ClientIntf for the I/O-free tests of the exchange and the sessions.
// It lives on an EventLoop as the real clients do: received messages, connection events and watch
// reports reach their handlers on the loop, and operations that wait for the broker refuse to run
// there. It records what is published, forwarded and fanned out, and what is subscribed, and
// delivers messages the way a broker client does (handlers whose filter matches, else the sink).
// Real brokers prove the wiring elsewhere.
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_intf.hpp"
#include "utils/event_loop.hpp"
#include "utils/host.hpp"

namespace corvane::testing {

struct Published {
  enum class Via { kPublish, kForward, kFanOut };
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  Via via = Via::kPublish;
  bool wait = false;      // Publish: waited for the confirmation
  bool priority = false;  // Forward
  bool watched = false;   // Forward
};

class MemoryClient : public client::ClientIntf {
 public:
  MemoryClient(EventLoop& loop, std::string name = "memory")
      : loop_(loop), name_(std::move(name)) {}

  void SetEventHandler(client::EventHandler h) override {
    std::deque<client::BrokerEvent> held;
    {
      std::lock_guard lk(mu_);
      events_ = h;
      if (h) held.swap(heldEvents_);
    }
    if (h && !held.empty())
      onLoop([h, held = std::move(held)] {
        for (const auto& e : held) h(e);
      });
  }
  // A connection event, handed to the handler on the loop; held (ten at most, the oldest
  // dropped) while there is none, as the real client does.
  void SendEvent(client::BrokerEvent ev) {
    client::EventHandler h;
    {
      std::lock_guard lk(mu_);
      h = events_;
      if (!h) {
        if (heldEvents_.size() >= 10) heldEvents_.pop_front();
        heldEvents_.push_back(std::move(ev));
        return;
      }
    }
    onLoop([h, ev = std::move(ev)] { h(ev); });
  }

  bool IsConfigured() const override { return true; }
  bool IsConnected() const override { return true; }

  Status Publish(const std::string& topic, std::string_view payload, uint8_t qos,
                 bool wait) override {
    if (wait && loop_.InLoop()) return Fail(kOnLoop);
    // A slow broker holds the caller, never the loop.
    if (!loop_.InLoop()) waitIfHeld(holdPublish_);
    std::lock_guard lk(mu_);
    if (failing(topic)) return Fail("publish timeout");
    record({topic, std::string(payload), qos, Published::Via::kPublish, wait});
    return {};
  }

  // Forwarded messages are written and confirmed at once, in order, unless forwarding is held
  // (a link that is down); watched ones are reported on the loop as the real client does.
  Status Forward(std::string_view topic, std::string_view payload, bool priority,
                 bool watched) override {
    Published p{std::string(topic),
                std::string(payload),
                1,
                Published::Via::kForward,
                false,
                priority,
                watched};
    bool refused = false;
    client::ForwardFailedFn failed;
    {
      std::lock_guard lk(mu_);
      refused = failing(p.topic);
      failed = forwardFailed_;
      if (!refused && holdForwards_) {
        heldForwards_.push_back(std::move(p));
        return {};
      }
    }
    if (refused) {
      // Given up later, as a message whose publish keeps failing is.
      if (failed) onLoop([failed, t = p.topic] { failed(t, Error("publish timeout")); });
      return {};
    }
    std::vector<Published> one;
    one.push_back(std::move(p));
    write(std::move(one));
    return {};
  }
  // While held, forwarded messages wait as behind a lost link: neither recorded nor reported.
  // Released, they are written in order (and watched ones reported) on the loop.
  void HoldForwards(bool on) {
    loop_.Call([&] {
      std::vector<Published> released;
      {
        std::lock_guard lk(mu_);
        holdForwards_ = on;
        if (!on) released.assign(heldForwards_.begin(), heldForwards_.end());
        if (!on) heldForwards_.clear();
      }
      write(std::move(released));
    });
  }
  size_t HeldForwards() const {
    std::lock_guard lk(mu_);
    return heldForwards_.size();
  }
  void SetWatchHandler(client::WatchHandler h) override {
    std::lock_guard lk(mu_);
    watch_ = std::move(h);
  }
  // Refused (as an oversized message is) while publishes to its topic fail.
  bool FanOut(std::string_view topic, std::string_view payload, uint8_t qos) override {
    std::lock_guard lk(mu_);
    if (failing(topic)) return false;
    record({std::string(topic), std::string(payload), qos, Published::Via::kFanOut});
    return true;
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
  void SetMessageSink(client::MessageHandler sink) override {
    std::lock_guard lk(mu_);
    sink_ = std::move(sink);
  }

  Status Subscribe(const std::string& topic, uint8_t qos) override {
    return SubscribeWithMsgHandler(topic, qos, nullptr);
  }
  Status SubscribeWithMsgHandler(const std::string& topic, uint8_t qos,
                                 client::MessageHandler handler) override {
    if (loop_.InLoop()) return Fail(kOnLoop);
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
    if (loop_.InLoop()) return Fail(kOnLoop);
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

  // A message from the "broker", handled on the loop before this returns, as the real client
  // dispatches it: to the handler of every matching filter that has one, and to the sink when a
  // matching filter has none (or no handler matches at all).
  void Deliver(const std::string& topic, const std::string& payload) {
    loop_.Call([&] {
      std::vector<client::MessageHandler> hs;
      client::MessageHandler sink;
      bool toSink = false;
      {
        std::lock_guard lk(mu_);
        for (const auto& [f, q] : subs_) {
          if (!RouteIncludesTopic(f, topic)) continue;
          if (auto h = handlers_.find(f); h != handlers_.end())
            hs.push_back(h->second);
          else
            toSink = true;
        }
        sink = sink_;
      }
      const client::MessageView view{topic, payload};
      for (auto& h : hs) h(view);
      if ((hs.empty() || toSink) && sink) sink(view);
    });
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
  static constexpr const char* kOnLoop = "a waiting broker operation was called on the event loop";

  // Runs `fn` on the loop: at once when already there.
  void onLoop(EventLoop::Task fn) {
    if (loop_.InLoop())
      fn();
    else
      loop_.Post(std::move(fn));
  }
  bool failing(std::string_view topic) const {  // mu_ held
    for (const auto& f : failPublish_)
      if (RouteIncludesTopic(f, std::string(topic))) return true;
    return false;
  }
  void record(Published p) {  // mu_ held
    published_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Records forwarded messages; watched ones are reported written, then confirmed, on the loop
  // in the order they were written.
  void write(std::vector<Published> ps) {
    client::WatchHandler w;
    std::vector<std::string> watched;
    {
      std::lock_guard lk(mu_);
      w = watch_;
      for (auto& p : ps) {
        if (p.watched) watched.push_back(p.topic);
        record(std::move(p));
      }
    }
    if (!w || watched.empty()) return;
    onLoop([w, watched = std::move(watched)] {
      for (const auto& t : watched) {
        w(client::WatchEvent::kWritten, t);
        w(client::WatchEvent::kConfirmed, t);
      }
    });
  }

  EventLoop& loop_;
  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  client::EventHandler events_;
  std::deque<client::BrokerEvent> heldEvents_;
  client::WatchHandler watch_;
  client::MessageHandler sink_;
  std::vector<Published> published_;
  bool holdForwards_ = false;
  std::deque<Published> heldForwards_;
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
