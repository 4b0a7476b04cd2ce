#include "client/outbox.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace corvane::client {

namespace {

constexpr std::chrono::seconds kLongestProbePause{60};

std::chrono::nanoseconds ProbePause(int attempts) {
  if (attempts <= 0) return std::chrono::nanoseconds(0);
  auto pause = std::chrono::seconds(1) * (1 << std::min(attempts, 6));
  return std::min<std::chrono::nanoseconds>(pause, kLongestProbePause);
}

}  // namespace

void Outbox::SetLimits(OutboxLimits limits) {
  limits_ = limits;
  if (limits_.window < 1) limits_.window = 1;
  trim(0);
  trim(1);
}

size_t Outbox::Waiting() const {
  size_t n = 0;
  for (const auto& l : waiting_) n += l.size();
  return n;
}

void Outbox::Push(Lane lane, mqtt::EncodedPublish pub, size_t weight, bool watched) {
  Item it;
  it.watched = watched;
  it.seq = nextSeq_++;
  it.pub = std::move(pub);
  it.weight = weight;
  it.lane = lane;
  const size_t g = Group(lane);
  ++held_[g];
  heldBytes_[g] += weight;
  waiting_[static_cast<size_t>(lane)].push_back(std::move(it));
  trim(g);
}

void Outbox::trim(size_t g) {
  const size_t maxMessages = g == 0 ? limits_.maxMessages : limits_.fanoutMessages;
  const size_t maxBytes = g == 0 ? limits_.maxBytes : limits_.fanoutBytes;
  size_t dropped[kLanes] = {0, 0, 0};
  // Lowest priority first; the message queued last stays when nothing else waits, so a message
  // larger than the bound still gets its turn.
  const Lane order[2][2] = {{Lane::kOrdinary, Lane::kPriority}, {Lane::kFanout, Lane::kFanout}};
  while (held_[g] > maxMessages || heldBytes_[g] > maxBytes) {
    const size_t waiting = g == 0 ? waiting_[0].size() + waiting_[1].size() : waiting_[2].size();
    std::deque<Item>* victim = nullptr;
    for (Lane l : order[g]) {
      auto& q = waiting_[static_cast<size_t>(l)];
      if (q.empty() || (waiting == 1 && q.front().seq == nextSeq_ - 1)) continue;
      victim = &q;
      break;
    }
    if (!victim) break;
    Item& it = victim->front();
    --held_[g];
    heldBytes_[g] -= it.weight;
    ++dropped[static_cast<size_t>(it.lane)];
    // One that a lost link left unconfirmed on a kept session still holds its packet id.
    if (it.id) droppedIds_.push_back(it.id);
    victim->pop_front();
  }
  if (!hooks_.dropped) return;
  for (size_t l = 0; l < kLanes; ++l)
    if (dropped[l]) hooks_.dropped(static_cast<Lane>(l), dropped[l]);
}

Outbox::Item* Outbox::front(bool& isSuspect) {
  for (auto& q : waiting_) {
    if (!q.empty() && q.front().suspect) {
      isSuspect = true;
      return &q.front();
    }
  }
  isSuspect = false;
  for (auto& q : waiting_)
    if (!q.empty()) return &q.front();
  return nullptr;
}

void Outbox::send(Item it, mqtt::PacketSink& sink) {
  // QoS 0 has no id: one taken for it would never come back.
  if (it.id == 0 && it.pub.Qos() > 0) it.id = sink.NewId();
  it.pub.SetPacketId(it.id);
  sink.Send(it.pub.bytes);
  it.sentOrder = nextSent_++;
  if (it.watched && hooks_.written) hooks_.written(it.pub.Topic());
  if (it.pub.Qos() == 0) {
    // Nothing comes back for QoS 0: it is done once written.
    const size_t g = Group(it.lane);
    --held_[g];
    heldBytes_[g] -= it.weight;
    if (hooks_.confirmed) hooks_.confirmed(it.lane, it.weight, it.pub.Topic(), it.watched);
    return;
  }
  inflightBytes_ += it.weight;
  const uint16_t id = it.id;
  inflight_.emplace(id, std::move(it));
}

void Outbox::releaseDroppedIds(mqtt::PacketSink& sink) {
  for (uint16_t id : droppedIds_) sink.ReleaseId(id);
  droppedIds_.clear();
}

std::optional<Clock::SteadyTime> Outbox::Pump(mqtt::PacketSink& sink) {
  releaseDroppedIds(sink);
  if (!sink.IsUp() || probeId_ != 0) return std::nullopt;
  for (;;) {
    bool suspect = false;
    Item* next = front(suspect);
    if (!next) return std::nullopt;
    auto& lane = waiting_[static_cast<size_t>(next->lane)];
    if (suspect) {
      // Alone: it waits for the others to be settled and for its pause.
      if (!inflight_.empty()) return std::nullopt;
      if (auto now = clock_.Now(); now < probeNotBefore_) return probeNotBefore_;
      Item it = std::move(lane.front());
      lane.pop_front();
      it.suspect = false;
      if (it.pub.Qos() > 0 && it.id == 0 && !(it.id = sink.NewId())) {
        lane.push_front(std::move(it));
        return std::nullopt;
      }
      const bool tracked = it.pub.Qos() > 0;
      const uint16_t id = it.id;
      send(std::move(it), sink);
      if (tracked) {
        probeId_ = id;
        return std::nullopt;
      }
      continue;
    }
    if (next->pub.Qos() == 0) {
      // Not held by the window: held back while the socket has not taken the output yet.
      if (sink.Unwritten() > limits_.windowBytes) return std::nullopt;
    } else {
      if (inflight_.size() >= limits_.window) return std::nullopt;
      if (!inflight_.empty() && inflightBytes_ + next->weight > limits_.windowBytes)
        return std::nullopt;
      if (next->id == 0 && !(next->id = sink.NewId())) return std::nullopt;
    }
    Item it = std::move(lane.front());
    lane.pop_front();
    send(std::move(it), sink);
  }
}

bool Outbox::OnAck(uint16_t id, mqtt::PacketSink& sink) {
  auto found = inflight_.find(id);
  if (found == inflight_.end()) return false;
  Item done = std::move(found->second);
  inflight_.erase(found);
  inflightBytes_ -= done.weight;
  sink.ReleaseId(id);
  const size_t g = Group(done.lane);
  --held_[g];
  heldBytes_[g] -= done.weight;
  if (probeId_ == id) probeId_ = 0;
  if (hooks_.confirmed) hooks_.confirmed(done.lane, done.weight, done.pub.Topic(), done.watched);
  return true;
}

bool Outbox::OnLinkLost(mqtt::PacketSink& sink, bool keepIds, bool suspect) {
  releaseDroppedIds(sink);
  const uint16_t probe = std::exchange(probeId_, 0);
  if (inflight_.empty()) return false;
  std::vector<Item> back;
  back.reserve(inflight_.size());
  for (auto& [id, it] : inflight_) back.push_back(std::move(it));
  inflight_.clear();
  inflightBytes_ = 0;
  const bool charged = suspect && probe != 0 && back.size() == 1 && back.front().id == probe;
  // The first one the broker did not confirm is the one to suspect.
  auto first = std::min_element(back.begin(), back.end(), [](const Item& a, const Item& b) {
    return a.sentOrder < b.sentOrder;
  });
  if (charged) ++first->attempts;
  first->suspect = suspect;
  const uint64_t suspectSeq = first->seq;
  for (auto& it : back) {
    // On a kept session the broker may hold it under its id: sent again as a duplicate. A new
    // session knows nothing of it: a new id, no duplicate flag.
    if (keepIds) {
      it.pub.SetDup(true);
    } else {
      sink.ReleaseId(it.id);
      it.id = 0;
      it.pub.SetDup(false);
    }
  }
  std::sort(back.begin(), back.end(), [](const Item& a, const Item& b) { return a.seq > b.seq; });
  for (auto& it : back) waiting_[static_cast<size_t>(it.lane)].push_front(std::move(it));

  for (auto& q : waiting_) {
    if (!suspect) break;
    if (q.empty() || q.front().seq != suspectSeq) continue;
    Item& s = q.front();
    if (s.attempts >= kMaxAttempts) {
      Item gone = std::move(s);
      q.pop_front();
      if (keepIds && gone.id) sink.ReleaseId(gone.id);
      const size_t g = Group(gone.lane);
      --held_[g];
      heldBytes_[g] -= gone.weight;
      if (hooks_.failed)
        hooks_.failed(gone.lane, gone.pub.Topic(),
                      Error(fmt::format("the link dropped each of the {} times it was sent alone",
                                        kMaxAttempts)));
    } else {
      probeNotBefore_ = clock_.Now() + ProbePause(s.attempts);
    }
    break;
  }
  return charged;
}

size_t Outbox::Clear(mqtt::PacketSink& sink) {
  releaseDroppedIds(sink);
  size_t n = inflight_.size();
  for (auto& [id, it] : inflight_) sink.ReleaseId(id);
  inflight_.clear();
  inflightBytes_ = 0;
  for (auto& q : waiting_) {
    for (auto& it : q)
      if (it.id) sink.ReleaseId(it.id);
    n += q.size();
    q.clear();
  }
  held_[0] = held_[1] = 0;
  heldBytes_[0] = heldBytes_[1] = 0;
  probeId_ = 0;
  return n;
}

}  // namespace corvane::client
