#pragma once
// SpoolPort: the outbox's way to the disk spool, asynchronous: every call returns at once and its
// answer comes back later on the event loop. SpoolWorker runs a Spool (client/spool.hpp) on the
// loop's helper thread, so that no write, sync or read of the disk ever holds up the loop.
// Thread-safety: SpoolPort calls and their answers on the loop; the Spool itself only on the
// helper thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/spool.hpp"
#include "utils/error.hpp"
#include "utils/event_loop.hpp"

namespace corvane::client {

struct SpoolOpened {
  uint64_t unread[2] = {0, 0};  // records on disk per lane (priority, ordinary)
  uint64_t nextSeq = 1;         // where the outbox's numbering continues
  uint64_t bytes = 0;
  SpoolStats stats;
};

class SpoolPort {
 public:
  virtual ~SpoolPort() = default;
  virtual void Open(std::function<void(Result<SpoolOpened>)> done) = 0;
  // The batch is on disk (or not: nothing of it is).
  virtual void Append(
      std::vector<SpoolRecord> batch,
      std::function<void(Status, uint64_t bytes, uint64_t droppedForRoom)> done) = 0;
  // Up to `maxCount` records or about `maxBytes` of `lane`, in order; empty when none is left.
  virtual void Read(Lane lane, size_t maxCount, size_t maxBytes,
                    std::function<void(std::vector<SpoolRecord>, uint64_t bytes)> done) = 0;
  // The record was confirmed, expired or given up. `shrunk` comes with the bytes on disk when
  // that freed a file (not for every record: most free nothing).
  virtual void Release(Lane lane, uint64_t seq, std::function<void(uint64_t bytes)> shrunk) = 0;
  // Saves the read position (a clean stop); `done` once it is on disk.
  virtual void Flush(std::function<void()> done) = 0;
  // Drops everything held on disk (the configuration the messages belong to is redone).
  virtual void Clear(std::function<void()> done) = 0;
};

class SpoolWorker final : public SpoolPort {
 public:
  SpoolWorker(EventLoop& loop, Spool::Options options);
  ~SpoolWorker() override;

  void Open(std::function<void(Result<SpoolOpened>)> done) override;
  void Append(std::vector<SpoolRecord> batch,
              std::function<void(Status, uint64_t, uint64_t)> done) override;
  void Read(Lane lane, size_t maxCount, size_t maxBytes,
            std::function<void(std::vector<SpoolRecord>, uint64_t bytes)> done) override;
  void Release(Lane lane, uint64_t seq, std::function<void(uint64_t bytes)> shrunk) override;
  void Flush(std::function<void()> done) override;
  void Clear(std::function<void()> done) override;

 private:
  struct State {
    Spool::Options options;
    std::unique_ptr<Spool> spool;  // helper thread only
  };
  // Runs `job` on the helper thread and `then` with its result on the loop, unless this worker
  // is gone by then.
  void run(std::function<void(State&)> job);

  EventLoop& loop_;
  std::shared_ptr<State> state_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace corvane::client
