#pragma once
// Short-lived tasks of the site-structure integration (cache loads, full-sync requests): each
// runs on its own thread, finished ones are joined when the next is spawned, all are stopped
// and joined by StopAll.
// Thread-safety: Spawn and StopAll may be called from any thread.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "integration/site_struct.hpp"
#include "utils/task.hpp"

namespace corvane::integration {

class SiteStructIntegration::Tasks {
 public:
  void Spawn(std::function<void(std::stop_token)> fn) {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back(Entry{done, std::jthread([fn = std::move(fn), done](std::stop_token st) {
                               // A fault costs this task only.
                               (void)RunGuarded("<site-struct> Task", [&] { fn(st); });
                               done->store(true);
                             })});
  }

  void StopAll() {
    std::list<Entry> all;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      all.swap(running_);
    }
    all.clear();  // request stop and join
  }

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void Reap() {
    running_.remove_if([](const Entry& e) { return e.done->load(); });
  }

  std::mutex mu_;
  bool stopped_ = false;
  std::list<Entry> running_;
};

}  // namespace corvane::integration
