/*
 * Serves SpoolPort calls by handing each one as a job to the event loop's helper thread through
 * Offload, where it works on the shared State that holds the Spool. Each answer is then posted
 * back to the loop. Jobs hold state_ by shared pointer, so the Spool lives on until queued jobs
 * finish. Answers hold only a weak pointer to alive_, which dies with the worker, so callbacks for
 * a destroyed worker are dropped. Until Open succeeds, spool is null: Append fails, Read answers
 * empty, and Release, Flush and Clear change nothing.
 */
#include <spdlog/spdlog.h>

#include "client/spool_port.hpp"

namespace corvane::client {

SpoolWorker::SpoolWorker(EventLoop& loop, Spool::Options options)
    : loop_(loop), state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

SpoolWorker::~SpoolWorker() {
  // Closing syncs: on the helper thread, after every job already given to it.
  loop_.Offload([state = state_] { state->spool.reset(); });
}

void SpoolWorker::run(std::function<void(State&)> job) {
  // The job holds its own reference to State, so it can still run after the worker has been
  // destroyed.
  loop_.Offload([state = state_, job = std::move(job)] { job(*state); });
}

void SpoolWorker::Open(std::function<void(Result<SpoolOpened>)> done) {
  // Checked on the loop; once it has expired, the worker is gone and done is not called.
  std::weak_ptr<char> alive = alive_;
  // The loop is captured by pointer, so it must outlive every job given to it.
  EventLoop* loop = &loop_;
  run([alive, loop, done = std::move(done)](State& s) mutable {
    SpoolStats stats;
    auto opened = Spool::Open(s.options, stats);
    Result<SpoolOpened> r = Fail("spool not opened");
    if (!opened) {
      r = Fail(opened.error());
    } else {
      // The spool is stored only on success; a failed open leaves it null, so later calls report
      // that it is not open.
      s.spool = std::move(*opened);
      SpoolOpened o;
      o.unread[0] = s.spool->Unread(Lane::kPriority);
      o.unread[1] = s.spool->Unread(Lane::kOrdinary);
      o.nextSeq = s.spool->NextSeq();
      o.bytes = s.spool->Bytes();
      o.stats = stats;
      r = o;
    }
    loop->Post([alive, done = std::move(done), r = std::move(r)]() mutable {
      if (!alive.expired()) done(std::move(r));
    });
  });
}

void SpoolWorker::Append(std::vector<SpoolRecord> batch,
                         std::function<void(Status, uint64_t, uint64_t)> done) {
  std::weak_ptr<char> alive = alive_;
  EventLoop* loop = &loop_;
  run([alive, loop, batch = std::move(batch), done = std::move(done)](State& s) mutable {
    Status st;
    uint64_t bytes = 0, dropped = 0;
    if (!s.spool) {
      st = Fail("spool not open");
    } else {
      // The difference in droppedForRoom is the number of records dropped to make room during this
      // append.
      const uint64_t before = s.spool->Stats().droppedForRoom;
      st = s.spool->Append(batch);
      dropped = s.spool->Stats().droppedForRoom - before;
      bytes = s.spool->Bytes();
    }
    loop->Post([alive, done = std::move(done), st = std::move(st), bytes, dropped]() mutable {
      if (!alive.expired()) done(std::move(st), bytes, dropped);
    });
  });
}

void SpoolWorker::Read(Lane lane, size_t maxCount, size_t maxBytes,
                       std::function<void(std::vector<SpoolRecord>, uint64_t)> done) {
  std::weak_ptr<char> alive = alive_;
  EventLoop* loop = &loop_;
  run([alive, loop, lane, maxCount, maxBytes, done = std::move(done)](State& s) mutable {
    std::vector<SpoolRecord> out;
    size_t bytes = 0;
    // Stops at maxCount, at maxBytes, or when Next has nothing left. The last record may
    // overshoot: with maxBytes 1000 and 600-byte records, two records and 1200 bytes are returned.
    while (s.spool && out.size() < maxCount && bytes < maxBytes) {
      auto r = s.spool->Next(lane);
      if (!r) break;
      bytes += r->topic.size() + r->payload.size();
      out.push_back(std::move(*r));
    }
    const uint64_t onDisk = s.spool ? s.spool->Bytes() : 0;
    loop->Post([alive, done = std::move(done), out = std::move(out), onDisk]() mutable {
      if (!alive.expired()) done(std::move(out), onDisk);
    });
  });
}

void SpoolWorker::Release(Lane lane, uint64_t seq, std::function<void(uint64_t)> shrunk) {
  std::weak_ptr<char> alive = alive_;
  EventLoop* loop = &loop_;
  run([alive, loop, lane, seq, shrunk = std::move(shrunk)](State& s) mutable {
    // Nothing is posted at all when the spool is not open.
    if (!s.spool) return;
    const uint64_t before = s.spool->Bytes();
    (void)s.spool->Release(lane, seq);
    const uint64_t after = s.spool->Bytes();
    // Most releases free no file, so an answer is posted only when the byte total changed.
    if (after == before) return;
    loop->Post([alive, shrunk = std::move(shrunk), after] {
      if (!alive.expired()) shrunk(after);
    });
  });
}

void SpoolWorker::Flush(std::function<void()> done) {
  std::weak_ptr<char> alive = alive_;
  EventLoop* loop = &loop_;
  run([alive, loop, done = std::move(done)](State& s) mutable {
    if (s.spool) {
      // A failed flush is only logged, and done is still called.
      if (auto st = s.spool->Flush(); !st)
        spdlog::warn("<spool> Could not save the release position: {}", st.error().text());
    }
    loop->Post([alive, done = std::move(done)] {
      if (!alive.expired()) done();
    });
  });
}

void SpoolWorker::Clear(std::function<void()> done) {
  std::weak_ptr<char> alive = alive_;
  EventLoop* loop = &loop_;
  run([alive, loop, done = std::move(done)](State& s) mutable {
    if (s.spool) {
      // Takes each remaining record of each lane from Next and releases it, priority lane first,
      // then saves the position. Failures of Release and Flush are ignored.
      for (Lane l : {Lane::kPriority, Lane::kOrdinary})
        while (auto r = s.spool->Next(l)) (void)s.spool->Release(l, r->seq);
      (void)s.spool->Flush();
    }
    loop->Post([alive, done = std::move(done)] {
      if (!alive.expired()) done();
    });
  });
}

}  // namespace corvane::client
