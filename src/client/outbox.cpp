#include "client/outbox.hpp"

#include <algorithm>

namespace corvane::client {

namespace {

// The library's user context carries the sequence number; on a 32-bit hub only its low half,
// which is enough to tell apart the at most `window` unconfirmed messages.
void* Context(uint64_t seq) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(seq));
}

Error LibraryError(int rc) {
  return Error(mqtt::exception(rc).what());
}

}  // namespace

void Outbox::SetLimits(ForwardLimits limits) {
  size_t dropped = 0;
  std::function<void(size_t)> overflow;
  {
    std::lock_guard lk(mu_);
    limits_ = limits;
    if (limits_.window < 1) limits_.window = 1;
    dropped = trim();
    if (dropped) overflow = hooks_.overflow;
  }
  if (overflow) overflow(dropped);
  pump();
}

void Outbox::SetHooks(Hooks hooks) {
  std::lock_guard lk(mu_);
  hooks_ = std::move(hooks);
}

void Outbox::Push(std::string topic, std::string payload) {
  const size_t bytes = topic.size() + payload.size();
  size_t dropped = 0;
  std::function<void(size_t)> overflow;
  {
    std::lock_guard lk(mu_);
    Item it;
    it.seq = nextSeq_++;
    it.msg = mqtt::message::create(std::move(topic), std::move(payload), 1, false);
    it.bytes = bytes;
    bytes_ += bytes;
    waiting_.push_back(std::move(it));
    dropped = trim();
    if (dropped) overflow = hooks_.overflow;
  }
  if (overflow) overflow(dropped);
  pump();
}

size_t Outbox::trim() {
  size_t dropped = 0;
  // The message just queued stays even when the unconfirmed ones alone fill the bounds.
  while (waiting_.size() > 1 && (waiting_.size() + unconfirmed_.size() > limits_.maxMessages ||
                                 bytes_ > limits_.maxBytes)) {
    bytes_ -= waiting_.front().bytes;
    waiting_.pop_front();
    ++dropped;
  }
  return dropped;
}

void Outbox::Attach(mqtt::async_client* conn) {
  std::lock_guard lk(mu_);
  conn_ = conn;
  linkUp_ = false;
  ++linkEvents_;
}

void Outbox::Detach(const mqtt::async_client* conn) {
  std::unique_lock lk(mu_);
  if (conn != conn_) return;
  conn_ = nullptr;
  linkUp_ = false;
  ++linkEvents_;
  idle_.wait(lk, [&] { return !publishing_; });
  // The connection object goes away: nothing of it will be confirmed any more.
  while (!unconfirmed_.empty()) {
    requeue(std::move(unconfirmed_.back()));
    unconfirmed_.pop_back();
  }
  stale_ = 0;
  probing_ = false;
}

void Outbox::OnConnected(const mqtt::async_client* conn) {
  {
    std::lock_guard lk(mu_);
    if (conn != conn_ || conn == nullptr) return;
    linkUp_ = true;
    ++linkEvents_;
  }
  pump();
}

void Outbox::OnConnectionLost(const mqtt::async_client* conn) {
  std::lock_guard lk(mu_);
  if (conn != conn_ || conn == nullptr) return;
  linkUp_ = false;
  ++linkEvents_;
  // Whatever is unconfirmed now is settled by the library later: confirmed after it sends it
  // again on a kept session, or failed. Nothing newer goes out before that.
  ++epoch_;
  stale_ = unconfirmed_.size();
}

size_t Outbox::Clear() {
  std::lock_guard lk(mu_);
  size_t n = waiting_.size() + unconfirmed_.size();
  waiting_.clear();
  unconfirmed_.clear();
  bytes_ = 0;
  stale_ = 0;
  probing_ = false;
  return n;
}

size_t Outbox::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

size_t Outbox::Unconfirmed() const {
  std::lock_guard lk(mu_);
  return unconfirmed_.size();
}

bool Outbox::takeUnconfirmed(void* ctx, Item& out) {
  auto it = std::find_if(unconfirmed_.begin(), unconfirmed_.end(),
                         [&](const Item& i) { return Context(i.seq) == ctx; });
  if (it == unconfirmed_.end()) return false;
  out = std::move(*it);
  unconfirmed_.erase(it);
  if (out.epoch < epoch_ && stale_ > 0) --stale_;
  if (probing_ && out.seq == probeSeq_) probing_ = false;
  return true;
}

void Outbox::requeue(Item it) {
  auto pos = std::lower_bound(waiting_.begin(), waiting_.end(), it.seq,
                              [](const Item& i, uint64_t seq) { return i.seq < seq; });
  waiting_.insert(pos, std::move(it));
}

void Outbox::on_success(const mqtt::token& tok) {
  Item done;  // its payload is freed after the lock
  {
    std::lock_guard lk(mu_);
    if (!takeUnconfirmed(tok.get_user_context(), done)) return;
    bytes_ -= done.bytes;
  }
  pump();
}

void Outbox::on_failure(const mqtt::token& tok) {
  // A QoS 1 publish only fails when its link does; it goes back in its place.
  Item failed;
  std::function<void(const std::string&, const Error&)> giveUp;
  {
    std::lock_guard lk(mu_);
    if (!takeUnconfirmed(tok.get_user_context(), failed)) return;
    if (++failed.attempts < kMaxAttempts) {
      requeue(std::move(failed));
    } else {
      bytes_ -= failed.bytes;
      giveUp = hooks_.failed;
    }
  }
  // Only a message given up is read here, and that one was never moved.
  if (giveUp)
    giveUp(failed.msg->get_topic(),  // NOLINT(bugprone-use-after-move)
           LibraryError(tok.get_return_code()));
  pump();
}

bool Outbox::canSend() const {
  if (!conn_ || !linkUp_ || waiting_.empty() || stale_ > 0 || probing_) return false;
  if (unconfirmed_.size() >= limits_.window) return false;
  // A message that failed before goes alone.
  return waiting_.front().attempts == 0 || unconfirmed_.empty();
}

void Outbox::pump() {
  std::unique_lock lk(mu_);
  if (pumping_) {
    again_ = true;
    return;
  }
  pumping_ = true;
  do {
    again_ = false;
    while (canSend()) {
      Item it = std::move(waiting_.front());
      waiting_.pop_front();
      it.epoch = epoch_;
      if (it.attempts > 0) {
        probing_ = true;
        probeSeq_ = it.seq;
      }
      mqtt::const_message_ptr msg = it.msg;
      const uint64_t seq = it.seq;
      const size_t size = msg->get_payload_ref().size();
      const uint64_t events = linkEvents_;
      mqtt::async_client* conn = conn_;
      // In place before the call: its confirmation may arrive before the call returns.
      unconfirmed_.push_back(std::move(it));
      publishing_ = true;
      lk.unlock();

      int rc = 0;
      std::string why;
      try {
        conn->publish(msg, Context(seq), *this);
      } catch (const mqtt::exception& e) {
        rc = e.get_return_code();
        why = e.what();
      } catch (const std::exception& e) {
        rc = MQTTASYNC_FAILURE;
        why = e.what();
      }

      lk.lock();
      publishing_ = false;
      idle_.notify_all();
      if (rc == 0) {
        if (hooks_.published) hooks_.published(size);
        continue;
      }
      Item back;
      if (!takeUnconfirmed(Context(seq), back)) continue;  // detached meanwhile
      if (rc == MQTTASYNC_DISCONNECTED || rc == MQTTASYNC_MAX_BUFFERED_MESSAGES) {
        // Not sent: it waits in its place. A link that came back meanwhile pumps again.
        requeue(std::move(back));
        if (rc == MQTTASYNC_DISCONNECTED && events == linkEvents_) linkUp_ = false;
        break;
      }
      bytes_ -= back.bytes;
      auto failed = hooks_.failed;
      lk.unlock();
      if (failed) failed(back.msg->get_topic(), Error(why));
      lk.lock();
    }
  } while (again_);
  pumping_ = false;
}

}  // namespace corvane::client
