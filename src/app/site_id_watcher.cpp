/*
 * Watches the site-id file's directory with inotify on a jthread. A create, write or move-in of
 * that file whose trimmed content is non-empty and differs from the old id makes the watcher
 * delete the certificate. After a pause it calls exit_(1). The thread also drains lifecycle events
 * and stops on a V1-to-V2 migration, on backend version 2, or when the event channel is closed and
 * empty. Start builds the Task shared with the thread. Stop requests a stop, joins and drops it. A
 * fault escaping the loop also ends in exit_(1).
 */
#include "app/site_id_watcher.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "utils/error.hpp"
#include "utils/host.hpp"
#include "utils/task.hpp"
#include "utils/textfmt.hpp"

namespace corvane::app {
// The inotify descriptor, closed with its owner. Outside the anonymous namespace: the watcher's
// task, declared in the header, holds one.
class Inotify {
 public:
  // On failure fd_ stays negative; ok() reports that and the destructor skips close.
  Inotify() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Inotify() {
    if (fd_ >= 0) ::close(fd_);
  }
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

namespace {

constexpr const char* kSubscriber = "siteWatcher";
// Length of the lifecycle event queue taken in Start.
constexpr size_t kQueueCapacity = 2;

struct FileEvent {
  std::string name;  // within the watched directory
  std::string path;
  uint32_t mask = 0;
};

// Move-in also shows as CREATE. Names are joined with "|": a create plus write gives
// "CREATE|WRITE".
std::string OpsText(uint32_t mask) {
  std::string out;
  auto add = [&](uint32_t bit, const char* name) {
    if (!(mask & bit)) return;
    if (!out.empty()) out += "|";
    out += name;
  };
  add(IN_CREATE, "CREATE");
  add(IN_MOVED_TO, "CREATE");
  add(IN_MODIFY, "WRITE");
  add(IN_DELETE, "REMOVE");
  add(IN_MOVED_FROM, "RENAME");
  add(IN_ATTRIB, "CHMOD");
  return out;
}

}  // namespace

struct SiteIdWatcher::Task {
  std::string siteIdPath;
  std::string oldSiteId;
  std::string certDir;
  std::string watchDir;
  std::string fileName;
  std::unique_ptr<Inotify> inotify;
  std::shared_ptr<SystemEventChan> events;
  Clock::SteadyTime lastHandled;
};

SiteIdWatcher::SiteIdWatcher(Lifecycle& lifecycle, ExitFn exit, SiteIdWatcherTimings timings,
                             std::shared_ptr<Clock> clock)
    : lifecycle_(lifecycle), exit_(std::move(exit)), timings_(timings), clock_(std::move(clock)) {}

SiteIdWatcher::~SiteIdWatcher() {
  Stop();
}

bool SiteIdWatcher::Running() const {
  // Both are needed: Stop joins first and resets task_ after, so for a moment only one holds.
  return thread_.joinable() && task_ != nullptr;
}

void SiteIdWatcher::Stop() {
  // The join comes before task_.reset() so the thread is finished with the task when it is
  // dropped.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  task_.reset();
}

void SiteIdWatcher::Start(const std::string& siteIdPath, const std::string& oldSiteId,
                          const std::string& certDir) {
  // When already running, the new arguments are ignored.
  if (thread_.joinable()) return;
  auto task = std::make_shared<Task>();
  task->inotify = std::make_unique<Inotify>();
  // errno here comes from inotify_init1.
  if (!task->inotify->ok()) {
    spdlog::error("Can't start siteId watcher . Err:{}", std::strerror(errno));
    return;
  }
  task->siteIdPath = siteIdPath;
  task->oldSiteId = oldSiteId;
  task->certDir = certDir;
  task->events = lifecycle_.Subscribe(kSubscriber, kQueueCapacity);
  // The debounce counts from start: with 20 s, a write 5 s after Start is skipped.
  task->lastHandled = clock_->Now();

  // Watch the file's directory, whatever the file is called: a watch on the file itself reports
  // events without a name and loses the file once it is replaced by a rename.
  const std::filesystem::path file(siteIdPath);
  const std::string dir = file.has_parent_path() ? file.parent_path().string() : ".";
  task->fileName = file.filename().string();
  task->watchDir = dir;
  // Deletes and moves-out are watched but ignored by the handler.
  bool watching =
      ::inotify_add_watch(task->inotify->fd(), dir.c_str(),
                          IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) >= 0;
  // errno is copied at once, before later calls can change it.
  std::string addError = watching ? "" : std::strerror(errno);
  // The task is kept even when the watch failed: the thread still runs and handles lifecycle
  // events.
  task_ = task;

  // The task is captured by shared_ptr, so it outlives a Stop that resets task_.
  auto body = [this, task, watching, addError](std::stop_token st) {
    // Seen from the task only: the loop's own view of the file and the bus.
    auto stopped = [] { spdlog::info("site-id listener is stooped "); };
    auto handleFileEvent = [&](const FileEvent& ev) -> bool {  // true: the process is ending
      spdlog::debug("event:\"{}\": {}", ev.path, OpsText(ev.mask));
      bool createOrWrite = ev.mask & (IN_CREATE | IN_MODIFY | IN_MOVED_TO);
      // Any other file in the directory is ignored.
      if (!createOrWrite || ev.name != task->fileName) return false;
      spdlog::info("---->>>>>Site ID file has been modified<<<<<------- ");
      auto now = clock_->Now();
      // Only handled events move lastHandled. With 20 s: handled at 25 s, skipped at 30 s, handled
      // at 46 s.
      if (now - task->lastHandled < timings_.debounce) {
        spdlog::info("Too many events within given time (20 sec), event is skipped");
        return false;
      }
      task->lastHandled = now;
      auto content = ReadWholeFile(task->siteIdPath);
      if (!content) {
        spdlog::error("Failed to read new file , Err:{}", content.error());
        return false;
      }
      // The file may be seen empty between truncate and write, so it is read once more after a
      // pause. A stop during the pause abandons the event. Still empty means newId is empty and
      // the event is skipped.
      if (content->empty()) {
        spdlog::info("Updated site-is empty , reading file one more time");
        if (!clock_->Pause(st, timings_.emptyReread)) return false;
        content = ReadWholeFile(task->siteIdPath);
        if (!content) {
          spdlog::error("Failed to read new file , Err:{}", content.error());
          return false;
        }
      }
      spdlog::info("Old Site-id :{}", task->oldSiteId);
      spdlog::info("New Site-id :{}", *content);
      std::string newId = TrimSpace(*content);
      if (newId.empty() || newId == task->oldSiteId) {
        spdlog::info("File was updated but siteId didn't change.Operation skipped.");
        return false;
      }
      spdlog::info("REGISTERING new site in IoT Core ");
      std::string cert = (std::filesystem::path(task->certDir) / "awsiot.crt").string();
      spdlog::info("Deleting certificate from location {}", cert);
      // A failed delete is only logged; the restart goes ahead.
      if (::unlink(cert.c_str()) != 0)
        spdlog::info("Certificate can't be deleted , Err : {}", std::strerror(errno));
      spdlog::info(" Restarting the process after 2 sec");
      // A stop during the delay cancels the exit.
      if (!clock_->Pause(st, timings_.exitDelay)) return false;
      exit_(1);
      return true;
    };

    if (!watching)
      spdlog::error("Can't start siteId watcher , failed to add file watcher  . Err:{}", addError);

    // Aligned so that the inotify_event headers cast below sit on valid boundaries.
    alignas(inotify_event) char buf[8192];
    bool waitingLogged = false;
    while (!st.stop_requested()) {
      if (!waitingLogged) {
        spdlog::info("Waiting for file-change event");
        waitingLogged = true;
      }
      pollfd pfd{task->inotify->fd(), POLLIN, 0};
      int timeoutMs = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(timings_.poll).count());
      // The timeout is kept at 1 ms or more, so a zero poll time does not spin. It also bounds how
      // long a stop request waits.
      int n = ::poll(&pfd, 1, timeoutMs < 1 ? 1 : timeoutMs);
      if (n < 0 && errno != EINTR) {
        spdlog::error("Site Id watcher error:{}", std::strerror(errno));
      } else if (n > 0 && (pfd.revents & POLLIN)) {
        ssize_t len = ::read(task->inotify->fd(), buf, sizeof buf);
        if (len < 0 && errno != EAGAIN && errno != EINTR) {
          spdlog::error("Site Id watcher error:{}", std::strerror(errno));
        }
        // Records vary in length: each is a header plus ie->len name bytes, and off moves past
        // both.
        for (ssize_t off = 0; len > 0 && off < len;) {
          auto* ie = reinterpret_cast<inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ie->len);
          if (ie->mask & IN_Q_OVERFLOW) {
            spdlog::error("Site Id watcher error:{}", "queue or buffer overflow");
            continue;
          }
          FileEvent ev;
          ev.mask = ie->mask;
          // An event with len 0 has no name; it never matches fileName.
          ev.name = ie->len ? ie->name : "";
          ev.path = (std::filesystem::path(task->watchDir) / ev.name).string();
          waitingLogged = false;
          // A fault costs this one event; the watcher goes on.
          bool ending = false;
          (void)RunGuarded("Site Id watcher event handler", [&] { ending = handleFileEvent(ev); });
          if (ending) {
            stopped();
            return;
          }
        }
      }
      // All queued messages are drained each pass, not just one.
      while (auto msg = task->events->try_recv()) {
        waitingLogged = false;
        bool migrate = msg->Type == kTypeEvent && msg->Name == events::kMigrateV1ToV2;
        if (migrate || lifecycle_.BackendVersion() == 2) {
          lifecycle_.Unsubscribe(kSubscriber);
          spdlog::info("Migrating to Backend V2.Stopping the site-id listener ");
          stopped();
          return;
        }
      }
      // A closed, empty channel means no more lifecycle events, so the watcher ends.
      if (task->events->closed() && task->events->size() == 0) {
        spdlog::info("FileId watcher stopped .");
        stopped();
        return;
      }
    }
    // Reached only through a stop request.
    lifecycle_.Unsubscribe(kSubscriber);
    stopped();
  };
  thread_ = std::jthread([this, body](std::stop_token st) {
    // When RunGuarded returns false, the thread unsubscribes and exits the process.
    if (RunGuarded("Site Id watcher", [&] { body(st); })) return;
    lifecycle_.Unsubscribe(kSubscriber);
    // Without the watcher a new site id would leave the old site's certificate in use: start
    // afresh, as a site change does.
    spdlog::error("site-id listener is stooped , restarting the process");
    exit_(1);
  });
}

}  // namespace corvane::app
