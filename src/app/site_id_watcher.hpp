#pragma once
// Backend-1 site-id file watcher: a new site id in the file invalidates the cloud certificate,
// so the watcher deletes it and ends the process; the next start registers for the new site.
// Stops itself on migration, or once the hub is on backend 2 (a later pairing rewrites the same
// file and must not cost the hub its certificate).
// Thread-safety: Start/Stop from one owner thread; the work runs on the watcher's own task.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/lifecycle.hpp"
#include "utils/clock.hpp"
#include "utils/exit.hpp"

namespace corvane::app {

struct SiteIdWatcherTimings {
  std::chrono::nanoseconds debounce = std::chrono::seconds(20);
  std::chrono::nanoseconds emptyReread = std::chrono::seconds(1);
  std::chrono::nanoseconds exitDelay = std::chrono::seconds(2);
  // How often the task looks at the lifecycle queue between file events.
  std::chrono::nanoseconds poll = std::chrono::milliseconds(100);
};

class SiteIdWatcher {
 public:
  SiteIdWatcher(Lifecycle& lifecycle, ExitFn exit = DefaultExitFn(),
                SiteIdWatcherTimings timings = {}, std::shared_ptr<Clock> clock = RealClock());
  ~SiteIdWatcher();
  SiteIdWatcher(const SiteIdWatcher&) = delete;
  SiteIdWatcher& operator=(const SiteIdWatcher&) = delete;

  // StartSiteIdFileListener: sets up the watcher and starts its task; returns at once.
  // A second call while running does nothing.
  void Start(const std::string& siteIdPath, const std::string& oldSiteId,
             const std::string& certDir);
  void Stop();
  bool Running() const;

 private:
  struct Task;
  Lifecycle& lifecycle_;
  ExitFn exit_;
  SiteIdWatcherTimings timings_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Task> task_;
  std::jthread thread_;
};

}  // namespace corvane::app
