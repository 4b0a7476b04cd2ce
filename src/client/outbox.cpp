#include "client/outbox.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace corvane::client {

namespace {

constexpr std::chrono::seconds kLongestProbePause{60};
// What one read from the spool brings back at most: a window's worth.
constexpr size_t kReadCount = 500;
constexpr size_t kReadBytes = size_t{256} << 10;
// One batch to disk at most (a longer backlog goes in several).
constexpr size_t kAppendBytes = size_t{1} << 20;

std::chrono::nanoseconds ProbePause(int attempts) {
  if (attempts <= 0) return std::chrono::nanoseconds(0);
  auto pause = std::chrono::seconds(1) * (1 << std::min(attempts, 6));
  return std::min<std::chrono::nanoseconds>(pause, kLongestProbePause);
}

bool Forwarded(size_t lane) {
  return lane < 2;
}

}  // namespace

void Outbox::SetLimits(OutboxLimits limits) {
  limits_ = limits;
  if (limits_.window < 1) limits_.window = 1;
  trim(0);
  trim(1);
}

size_t Outbox::Waiting() const {
  size_t n = staging_.size() + appending_.size();
  for (const auto& l : waiting_) n += l.size();
  return n;
}

int64_t Outbox::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
      .count();
}

void Outbox::Push(Lane lane, mqtt::EncodedPublish pub, size_t weight, bool watched) {
  Item it;
  it.watched = watched;
  it.seq = nextSeq_++;
  it.pub = std::move(pub);
  it.weight = weight;
  it.lane = lane;
  const size_t l = static_cast<size_t>(lane);
  if (Forwarded(l)) it.enqueuedMs = nowMs();
  const size_t g = Group(lane);
  ++held_[g];
  heldBytes_[g] += weight;
  // While the spool opens or holds a backlog, a new message follows the others to disk.
  if (Forwarded(l) &&
      (spoolState_ == SpoolState::kOpening || (spooling_ && spoolState_ == SpoolState::kReady)))
    staging_.push_back(std::move(it));
  else
    waiting_[l].push_back(std::move(it));
  trim(g);
}

void Outbox::trim(size_t g) {
  const size_t maxMessages = g == 0 ? limits_.maxMessages : limits_.fanoutMessages;
  const size_t maxBytes = g == 0 ? limits_.maxBytes : limits_.fanoutBytes;
  size_t dropped[kLanes] = {0, 0, 0};
  auto drop = [&](std::deque<Item>& q) {
    Item& it = q.front();
    --held_[g];
    heldBytes_[g] -= it.weight;
    ++dropped[static_cast<size_t>(it.lane)];
    // One that a lost link left unconfirmed on a kept session still holds its packet id.
    if (it.id) droppedIds_.push_back(it.id);
    done(it);
    q.pop_front();
  };
  // Lowest priority first; the message queued last stays when nothing else waits, so a message
  // larger than the bound still gets its turn.
  while (held_[g] > maxMessages || heldBytes_[g] > maxBytes) {
    if (g == 1) {
      auto& q = waiting_[2];
      if (q.empty() || (q.size() == 1 && q.front().seq == nextSeq_ - 1)) break;
      drop(q);
      continue;
    }
    // What waits to be written to disk goes before what is back from it (and in memory only).
    auto lastOnly = [&](const std::deque<Item>& q) {
      return q.size() == 1 && q.front().seq == nextSeq_ - 1 &&
             waiting_[0].size() + waiting_[1].size() + staging_.size() == 1;
    };
    std::deque<Item>* victim = nullptr;
    for (size_t l : {size_t{1}, size_t{0}}) {
      auto& q = waiting_[l];
      if (!q.empty() && !lastOnly(q)) {
        victim = &q;
        break;
      }
    }
    if (!victim && !staging_.empty() && !lastOnly(staging_)) {
      // The oldest ordinary one waiting for disk, else the oldest of all.
      auto it = std::find_if(staging_.begin(), staging_.end(),
                             [](const Item& i) { return i.lane == Lane::kOrdinary; });
      if (it == staging_.end()) it = staging_.begin();
      std::rotate(staging_.begin(), it, it + 1);
      victim = &staging_;
    }
    if (!victim) break;
    drop(*victim);
  }
  if (!hooks_.dropped) return;
  for (size_t l = 0; l < kLanes; ++l)
    if (dropped[l]) hooks_.dropped(static_cast<Lane>(l), dropped[l]);
}

void Outbox::done(const Item& it) {
  if (it.onDisk && spool_) {
    SpoolPort* port = spool_;
    spool_->Release(it.lane, it.seq, [this, port](uint64_t bytes) {
      if (spool_ == port && hooks_.spoolBytes) hooks_.spoolBytes(bytes);
    });
  }
}

Outbox::Item* Outbox::front(bool& isSuspect) {
  for (auto& q : waiting_) {
    if (!q.empty() && q.front().suspect) {
      isSuspect = true;
      return &q.front();
    }
  }
  isSuspect = false;
  auto lane = nextLane();
  return lane ? &waiting_[*lane].front() : nullptr;
}

bool Outbox::blockedByDisk(size_t l) const {
  // Older messages are still on disk, or on their way there or back.
  return diskUnread_[l] > 0 || readBusy_[l];
}

std::optional<size_t> Outbox::nextLane() {
  for (size_t l = 0; l < kLanes; ++l) {
    if (Forwarded(l)) {
      // Recovered messages leave first: nothing forwarded goes until the spool has answered.
      if (spoolState_ == SpoolState::kOpening) continue;
      auto& q = waiting_[l];
      const bool fromDisk = !q.empty() && q.front().onDisk;
      if (!fromDisk && blockedByDisk(l)) {
        if (!readBusy_[l]) startRead(l);
        // Alarms first: the ordinary lane waits for the priority lane's disk to be read out.
        if (l == 0) return std::nullopt;
        continue;
      }
      if (q.empty()) continue;
      if (l == 1 && blockedByDisk(0)) return std::nullopt;
      // Keep what comes back from disk a batch ahead of the window.
      if (fromDisk && diskUnread_[l] > 0 && !readBusy_[l] &&
          std::count_if(q.begin(), q.end(), [](const Item& i) { return i.onDisk; }) <
              static_cast<std::ptrdiff_t>(kReadCount / 2))
        startRead(l);
      return l;
    }
    if (!waiting_[l].empty()) return l;
  }
  return std::nullopt;
}

void Outbox::expire() {
  if (limits_.ttl.count() <= 0) return;
  const int64_t oldest =
      nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(limits_.ttl).count();
  for (size_t l = 0; l < 2; ++l) {
    auto& q = waiting_[l];
    size_t n = 0;
    while (!q.empty() && !q.front().suspect && q.front().enqueuedMs < oldest) {
      Item& it = q.front();
      --held_[0];
      heldBytes_[0] -= it.weight;
      if (it.id) droppedIds_.push_back(it.id);
      done(it);
      q.pop_front();
      ++n;
    }
    if (n && hooks_.expired) hooks_.expired(static_cast<Lane>(l), n);
  }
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
    done(it);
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
  expire();
  releaseDroppedIds(sink);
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
  Item finished = std::move(found->second);
  inflight_.erase(found);
  inflightBytes_ -= finished.weight;
  sink.ReleaseId(id);
  const size_t g = Group(finished.lane);
  --held_[g];
  heldBytes_[g] -= finished.weight;
  if (probeId_ == id) probeId_ = 0;
  done(finished);
  if (hooks_.confirmed)
    hooks_.confirmed(finished.lane, finished.weight, finished.pub.Topic(), finished.watched);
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
  if (spooling_ && spoolState_ == SpoolState::kReady) {
    // Older than what is on disk, so they go there too: the spool gives back by age.
    for (size_t l = 0; l < 2; ++l) {
      std::deque<Item> keep;
      for (auto& it : waiting_[l]) {
        if (it.onDisk || it.seq == suspectSeq)
          keep.push_back(std::move(it));
        else
          staging_.push_back(std::move(it));
      }
      waiting_[l].swap(keep);
    }
    std::sort(staging_.begin(), staging_.end(),
              [](const Item& a, const Item& b) { return a.seq < b.seq; });
  }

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
      done(gone);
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
  n += staging_.size();
  staging_.clear();
  held_[0] = held_[1] = 0;
  heldBytes_[0] = heldBytes_[1] = 0;
  // A batch still on its way to disk stays counted out: its answer finds nothing to do.
  held_[0] += appending_.size();
  for (const auto& it : appending_) heldBytes_[0] += it.weight;
  probeId_ = 0;
  // What is on disk belongs to the same configuration.
  if (spool_ && spoolState_ == SpoolState::kReady) {
    diskUnread_[0] = diskUnread_[1] = 0;
    spool_->Clear([] {});
  }
  spooling_ = false;
  return n;
}

// ---- the spool --------------------------------------------------------------------------------

void Outbox::SetSpool(SpoolPort* port) {
  spool_ = port;
  spooling_ = false;
  diskUnread_[0] = diskUnread_[1] = 0;
  readBusy_[0] = readBusy_[1] = false;
  if (!port) {
    spoolState_ = SpoolState::kNone;
    for (auto& it : staging_) waiting_[static_cast<size_t>(it.lane)].push_back(std::move(it));
    staging_.clear();
    return;
  }
  spoolState_ = SpoolState::kOpening;
  port->Open([this, port](Result<SpoolOpened> r) {
    if (spool_ != port) return;
    if (!r) {
      spoolFailed(r.error());
      return;
    }
    spoolState_ = SpoolState::kReady;
    // Numbering goes on above what the disk holds; what waits in memory keeps its order.
    std::vector<Item*> mine;
    for (auto& q : waiting_)
      for (auto& it : q) mine.push_back(&it);
    for (auto& [id, it] : inflight_) mine.push_back(&it);
    for (auto& it : staging_) mine.push_back(&it);
    std::sort(mine.begin(), mine.end(), [](Item* a, Item* b) { return a->seq < b->seq; });
    nextSeq_ = std::max(nextSeq_, r->nextSeq);
    for (Item* it : mine) it->seq = nextSeq_++;
    diskUnread_[0] = r->unread[0];
    diskUnread_[1] = r->unread[1];
    if (hooks_.spoolOpened) hooks_.spoolOpened(*r);
    if (hooks_.spoolBytes) hooks_.spoolBytes(r->bytes);
    // A backlog on disk: new messages follow it there.
    spooling_ = diskUnread_[0] + diskUnread_[1] > 0 || !staging_.empty();
    if (!spooling_) {
      for (auto& it : staging_) waiting_[static_cast<size_t>(it.lane)].push_back(std::move(it));
      staging_.clear();
    }
    if (hooks_.wake) hooks_.wake();
  });
}

void Outbox::spoolFailed(const Error& err) {
  spoolState_ = SpoolState::kFailed;
  if (hooks_.spoolFailed) hooks_.spoolFailed(err);
  // Held in memory from now on, after what is still to be read from disk.
  for (auto& it : appending_) staging_.push_back(std::move(it));
  appending_.clear();
  std::sort(staging_.begin(), staging_.end(),
            [](const Item& a, const Item& b) { return a.seq < b.seq; });
  for (auto& it : staging_) waiting_[static_cast<size_t>(it.lane)].push_back(std::move(it));
  staging_.clear();
  for (auto& d : std::exchange(stowed_, {})) d();
  if (hooks_.wake) hooks_.wake();
}

bool Outbox::NeedsTick() const {
  if (spoolState_ != SpoolState::kReady) return false;
  if (spooling_) return true;
  return !waiting_[0].empty() || !waiting_[1].empty();
}

bool Outbox::Tick(std::chrono::milliseconds interval) {
  if (spoolState_ != SpoolState::kReady) return false;
  const int64_t now = nowMs();
  if (!spooling_) {
    // A message that waited a whole interval: the link is down or the window can't keep up.
    bool backlog = false;
    for (size_t l = 0; l < 2; ++l)
      for (const auto& it : waiting_[l])
        if (!it.onDisk && !it.suspect && it.enqueuedMs + interval.count() <= now) backlog = true;
    if (backlog) {
      spooling_ = true;
      // What waits in memory goes to disk with the rest, in order; a suspect stays in front.
      for (size_t l = 0; l < 2; ++l) {
        auto& q = waiting_[l];
        std::deque<Item> keep;
        for (auto& it : q) {
          if (it.onDisk || it.suspect || it.attempts > 0)
            keep.push_back(std::move(it));
          else
            staging_.push_back(std::move(it));
        }
        q.swap(keep);
      }
      std::sort(staging_.begin(), staging_.end(),
                [](const Item& a, const Item& b) { return a.seq < b.seq; });
    }
  }
  if (spooling_ && !appendBusy_ && !staging_.empty()) startAppend();
  // The backlog is gone: back to memory.
  if (spooling_ && staging_.empty() && !appendBusy_ && !blockedByDisk(0) && !blockedByDisk(1))
    spooling_ = false;
  return NeedsTick();
}

void Outbox::startAppend() {
  std::vector<SpoolRecord> batch;
  size_t bytes = 0;
  while (!staging_.empty() && (batch.empty() || bytes < kAppendBytes)) {
    Item& it = staging_.front();
    SpoolRecord r;
    r.seq = it.seq;
    r.lane = it.lane;
    r.enqueuedAtMs = it.enqueuedMs;
    r.topic = std::string(it.pub.Topic());
    r.payload = std::string(it.pub.Payload());
    bytes += it.weight;
    batch.push_back(std::move(r));
    appending_.push_back(std::move(it));
    staging_.pop_front();
  }
  appendBusy_ = true;
  SpoolPort* port = spool_;
  port->Append(std::move(batch), [this, port](Status st, uint64_t onDisk, uint64_t dropped) {
    if (spool_ != port) return;
    appendBusy_ = false;
    if (!st) {
      spoolFailed(st.error());
      return;
    }
    // On disk now: out of memory, and read back when their turn comes.
    for (const auto& it : appending_) {
      ++diskUnread_[static_cast<size_t>(it.lane)];
      --held_[0];
      heldBytes_[0] -= it.weight;
    }
    appending_.clear();
    if (dropped) {
      // The disk's bound took the oldest records, ordinary ones first.
      uint64_t fromOrdinary = std::min(dropped, diskUnread_[1]);
      diskUnread_[1] -= fromOrdinary;
      diskUnread_[0] -= std::min(dropped - fromOrdinary, diskUnread_[0]);
      if (hooks_.dropped) hooks_.dropped(Lane::kOrdinary, dropped);
    }
    if (hooks_.spoolBytes) hooks_.spoolBytes(onDisk);
    if (!stowed_.empty()) {
      if (staging_.empty())
        finishStow();
      else
        startAppend();
    }
    if (hooks_.wake) hooks_.wake();
  });
}

void Outbox::startRead(size_t l) {
  if (spoolState_ != SpoolState::kReady && spoolState_ != SpoolState::kFailed) return;
  if (!spool_ || diskUnread_[l] == 0 || readBusy_[l]) return;
  readBusy_[l] = true;
  SpoolPort* port = spool_;
  port->Read(static_cast<Lane>(l), kReadCount, kReadBytes,
             [this, port, l](std::vector<SpoolRecord> records, uint64_t onDisk) {
               if (spool_ != port) return;
               readBusy_[l] = false;
               if (records.empty()) diskUnread_[l] = 0;  // the disk has nothing more of it
               diskUnread_[l] -= std::min<uint64_t>(records.size(), diskUnread_[l]);
               // Older than anything in memory but what came back before them.
               auto& q = waiting_[l];
               auto at = std::find_if(q.begin(), q.end(), [](const Item& i) {
                 return !i.onDisk && !i.suspect && i.attempts == 0;
               });
               std::deque<Item> back;
               for (auto& r : records) {
                 Item it;
                 it.seq = r.seq;
                 it.lane = r.lane;
                 it.enqueuedMs = r.enqueuedAtMs;
                 it.onDisk = true;
                 it.weight = r.topic.size() + r.payload.size();
                 it.pub = mqtt::EncodePublish(r.topic, r.payload, 1);
                 ++held_[0];
                 heldBytes_[0] += it.weight;
                 back.push_back(std::move(it));
               }
               q.insert(at, std::make_move_iterator(back.begin()),
                        std::make_move_iterator(back.end()));
               if (hooks_.spoolBytes) hooks_.spoolBytes(onDisk);
               if (hooks_.wake) hooks_.wake();
             });
}

void Outbox::Stow(std::function<void()> finished) {
  if (!spool_ || spoolState_ != SpoolState::kReady) {
    finished();
    return;
  }
  // Everything held in memory, unconfirmed ones too (a duplicate is acceptable, a loss is not);
  // what came from disk is still there.
  auto copy = [&](const Item& it) {
    staging_.push_back(it);
    // Counted like every message on its way to disk, which uncounts it once there.
    ++held_[0];
    heldBytes_[0] += it.weight;
  };
  for (auto& [id, it] : inflight_)
    if (Forwarded(static_cast<size_t>(it.lane)) && !it.onDisk) copy(it);
  for (size_t l = 0; l < 2; ++l)
    for (auto& it : waiting_[l])
      if (!it.onDisk) copy(it);
  std::sort(staging_.begin(), staging_.end(),
            [](const Item& a, const Item& b) { return a.seq < b.seq; });
  stowed_.push_back(std::move(finished));
  if (staging_.empty() && !appendBusy_) {
    finishStow();
    return;
  }
  if (!appendBusy_) startAppend();
}

void Outbox::finishStow() {
  // The read position too, so that a restart sends again as little as possible.
  auto waiting = std::exchange(stowed_, {});
  spool_->Flush([waiting = std::move(waiting)] {
    for (auto& f : waiting) f();
  });
}

}  // namespace corvane::client
