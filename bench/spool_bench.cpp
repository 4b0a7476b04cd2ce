// The disk spool against an SQLite (WAL) store of the same messages: bytes written to the
// device per held message when filling a 16 MiB spool in batches (one batch per 100 ms at 10,
// 100 and 1000 messages a second), the time to open a full spool at start (cold and warm page
// cache), and the rate of reading it out (next + release). Run it on a real disk, not tmpfs:
//
//   spool_bench [--dir /work/x/spool-bench] [--priority-every 10] [--quick]
//
// write_bytes comes from /proc/self/io: the pages this process dirtied, counted when dirtied. It
// leaves out the file system's journal, which a kernel thread writes at every fsync; the device's
// own counter (/sys/block/<dev>/stat) has it, but also whatever else the machine writes meanwhile.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/spool.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::client::Lane;
using corvane::client::Spool;
using corvane::client::SpoolRecord;
using corvane::client::SpoolStats;
using Steady = std::chrono::steady_clock;

constexpr uint64_t kSpoolBytes = uint64_t{16} << 20;
uint64_t priorityEvery = 10;  // one message in so many is an alarm (0: none)
constexpr char kIdentity[] = "hub-0a1b2c3d/site-5f6e7d8c";

double Seconds(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

uint64_t ProcWriteBytes() {
  std::ifstream f("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (f >> key >> v) {
    if (key == "write_bytes:") return v;
  }
  return 0;
}

// The block device holding `dir` (the whole disk for a partition), for its sectors written.
std::string DeviceStatPath(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};
  const std::string dev = fmt::format("/sys/dev/block/{}:{}", major(st.st_dev), minor(st.st_dev));
  std::error_code ec;
  if (fs::exists(dev + "/stat", ec)) return dev + "/stat";
  return {};
}

uint64_t DeviceWriteBytes(const std::string& statPath) {
  if (statPath.empty()) return 0;
  std::ifstream f(statPath);
  uint64_t v[7] = {};
  for (auto& x : v) f >> x;
  return v[6] * 512;  // sectors written
}

SpoolRecord Message(uint64_t seq) {
  SpoolRecord r;
  r.seq = seq;
  r.lane = priorityEvery != 0 && seq % priorityEvery == 0 ? Lane::kPriority : Lane::kOrdinary;
  r.enqueuedAtMs = 1'760'000'000'000 + static_cast<int64_t>(seq) * 10;
  r.topic =
      fmt::format("site-5f6e7d8c/pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:{}_0", seq % 200);
  r.payload = fmt::format(
      R"({{"serv":"alarm_fire","type":"evt.alarm.report","val_t":"str_map","val":{{"event":"smoke","status":"activ"}},"props":{{"seq":"{}"}},"tags":null,"src":"zw","ver":"1","uid":"4f1c9d2e-{:012x}","topic":"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:15_0","ctime":"2026-12-17T10:00:00.000+01:00"}})",
      seq, seq);
  r.payload.resize(350, ' ');
  return r;
}

// What each store offers the bench.
class Store {
 public:
  virtual ~Store() = default;
  virtual void Append(const std::vector<SpoolRecord>& batch) = 0;
  // Reads everything out, releasing as it goes; returns how many.
  virtual uint64_t Drain() = 0;
  // Held now, per the store (for the open check).
  virtual uint64_t Held() = 0;
};

class SegmentStore : public Store {
 public:
  explicit SegmentStore(const std::string& dir) {
    Spool::Options o;
    o.dir = dir;
    o.maxBytes = kSpoolBytes;
    o.identity = kIdentity;
    SpoolStats st;
    auto s = Spool::Open(o, st);
    if (!s) throw std::runtime_error(s.error().text());
    spool_ = std::move(*s);
  }
  void Append(const std::vector<SpoolRecord>& batch) override {
    if (auto r = spool_->Append(batch); !r) throw std::runtime_error(r.error().text());
  }
  uint64_t Drain() override {
    uint64_t n = 0;
    for (Lane lane : {Lane::kPriority, Lane::kOrdinary}) {
      while (auto r = spool_->Next(lane)) {
        spool_->Release(lane, r->seq);
        ++n;
      }
    }
    return n;
  }
  uint64_t Held() override {
    return spool_->Count(Lane::kPriority) + spool_->Count(Lane::kOrdinary);
  }
  uint64_t DroppedForRoom() const { return spool_->Stats().droppedForRoom; }

 private:
  std::unique_ptr<Spool> spool_;
};

// One table per lane (no secondary index), WAL, synchronous=FULL: a commit is durable when it
// returns, as an Append is. Releases are deleted every 256 KiB, as often as the segment store
// saves its release position.
class SqliteStore : public Store {
 public:
  explicit SqliteStore(const std::string& dir) {
    fs::create_directories(dir);
    if (sqlite3_open((dir + "/spool.db").c_str(), &db_) != SQLITE_OK) Die("open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    for (const char* t : {"prio", "ord"}) {
      Exec(
          fmt::format("CREATE TABLE IF NOT EXISTS {} (seq INTEGER PRIMARY KEY, at INTEGER, "
                      "topic TEXT, payload BLOB)",
                      t));
    }
    for (int l = 0; l < 2; ++l) {
      const char* t = l == 0 ? "prio" : "ord";
      Prepare(fmt::format("INSERT INTO {} VALUES (?,?,?,?)", t), &insert_[l]);
      Prepare(fmt::format("SELECT seq, at, topic, payload FROM {} WHERE seq > ? ORDER BY seq "
                          "LIMIT 256",
                          t),
              &select_[l]);
      Prepare(fmt::format("DELETE FROM {} WHERE seq <= ?", t), &delete_[l]);
      Prepare(fmt::format("SELECT count(*) FROM {}", t), &count_[l]);
    }
  }
  ~SqliteStore() override {
    for (auto* s : {insert_[0], insert_[1], select_[0], select_[1], delete_[0], delete_[1],
                    count_[0], count_[1]}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }
  void Append(const std::vector<SpoolRecord>& batch) override {
    Exec("BEGIN");
    for (const auto& r : batch) {
      sqlite3_stmt* s = insert_[r.lane == Lane::kPriority ? 0 : 1];
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(r.seq));
      sqlite3_bind_int64(s, 2, r.enqueuedAtMs);
      sqlite3_bind_text(s, 3, r.topic.data(), static_cast<int>(r.topic.size()), SQLITE_STATIC);
      sqlite3_bind_blob(s, 4, r.payload.data(), static_cast<int>(r.payload.size()), SQLITE_STATIC);
      if (sqlite3_step(s) != SQLITE_DONE) Die("insert");
      sqlite3_reset(s);
    }
    Exec("COMMIT");
  }
  uint64_t Drain() override {
    uint64_t n = 0;
    for (int l = 0; l < 2; ++l) {
      sqlite3_int64 after = 0;
      uint64_t releasedBytes = 0;
      for (;;) {
        sqlite3_stmt* s = select_[l];
        sqlite3_bind_int64(s, 1, after);
        int rows = 0;
        SpoolRecord r;
        while (sqlite3_step(s) == SQLITE_ROW) {
          r.seq = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
          r.enqueuedAtMs = sqlite3_column_int64(s, 1);
          r.topic.assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)),
                         static_cast<size_t>(sqlite3_column_bytes(s, 2)));
          r.payload.assign(static_cast<const char*>(sqlite3_column_blob(s, 3)),
                           static_cast<size_t>(sqlite3_column_bytes(s, 3)));
          after = static_cast<sqlite3_int64>(r.seq);
          releasedBytes += r.topic.size() + r.payload.size();
          ++rows;
          ++n;
        }
        sqlite3_reset(s);
        if (rows == 0 || releasedBytes >= (256u << 10)) {
          Exec("BEGIN");
          sqlite3_bind_int64(delete_[l], 1, after);
          if (sqlite3_step(delete_[l]) != SQLITE_DONE) Die("delete");
          sqlite3_reset(delete_[l]);
          Exec("COMMIT");
          releasedBytes = 0;
        }
        if (rows == 0) break;
      }
    }
    return n;
  }
  uint64_t Held() override {
    uint64_t n = 0;
    for (auto* s : count_) {
      if (sqlite3_step(s) == SQLITE_ROW) n += static_cast<uint64_t>(sqlite3_column_int64(s, 0));
      sqlite3_reset(s);
    }
    return n;
  }

 private:
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + e);
    }
  }
  void Prepare(const std::string& sql, sqlite3_stmt** s) {
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, s, nullptr) != SQLITE_OK) Die(sql);
  }
  [[noreturn]] void Die(const std::string& what) {
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db_));
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_[2] = {};
  sqlite3_stmt* select_[2] = {};
  sqlite3_stmt* delete_[2] = {};
  sqlite3_stmt* count_[2] = {};
};

using Factory = std::function<std::unique_ptr<Store>(const std::string&)>;

// Drops the files' pages from the page cache, so that the next open reads the disk.
void Evict(const std::string& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

uint64_t DirBytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

struct FillResult {
  uint64_t messages = 0;
  double procPerMsg = 0, devPerMsg = 0, msPerBatch = 0, diskBytes = 0;
};

FillResult Fill(const Factory& make, const std::string& dir, size_t batch, uint64_t messages,
                const std::string& devStat) {
  fs::remove_all(dir);
  auto store = make(dir);
  ::sync();
  const uint64_t p0 = ProcWriteBytes(), d0 = DeviceWriteBytes(devStat);
  const auto t0 = Steady::now();
  uint64_t seq = 1;
  std::vector<SpoolRecord> b;
  while (seq <= messages) {
    b.clear();
    for (size_t i = 0; i < batch && seq <= messages; ++i) b.push_back(Message(seq++));
    store->Append(b);
  }
  const auto t1 = Steady::now();
  // Whatever the kernel still holds dirty for these files (the file system's own, for SQLite
  // the checkpointed database) reaches the device here.
  ::sync();
  FillResult r;
  r.messages = messages;
  r.procPerMsg = double(ProcWriteBytes() - p0) / double(messages);
  r.devPerMsg = double(DeviceWriteBytes(devStat) - d0) / double(messages);
  r.msPerBatch = Seconds(t0, t1) * 1000.0 / double((messages + batch - 1) / batch);
  r.diskBytes = double(DirBytes(dir));
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = (fs::current_path() / "spool-bench-data").string();
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--priority-every" && i + 1 < argc) {
      priorityEvery = std::stoull(argv[++i]);
    } else if (a == "--quick") {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: spool_bench [--dir DIR] [--priority-every N] [--quick]\n");
      return 2;
    }
  }
  spdlog::set_level(spdlog::level::warn);  // not the recovery line of every open
  fs::create_directories(dir);
  struct statfs sf {};
  if (::statfs(dir.c_str(), &sf) == 0 && sf.f_type == 0x01021994 /* TMPFS_MAGIC */) {
    std::fprintf(stderr, "%s is on tmpfs: nothing reaches a device; use a real disk\n",
                 dir.c_str());
    return 2;
  }
  const std::string devStat = DeviceStatPath(dir);
  const Factory stores[] = {
      [](const std::string& d) { return std::make_unique<SegmentStore>(d); },
      [](const std::string& d) { return std::make_unique<SqliteStore>(d); },
  };
  const char* names[] = {"segment log", "sqlite wal"};
  // What fills 16 MiB of segments (a record is 32 bytes of framing + topic + payload).
  const uint64_t full = kSpoolBytes / (32 + Message(1).topic.size() + 350) * 97 / 100;

  std::printf("dir %s, device counter %s\n", dir.c_str(),
              devStat.empty() ? "(none)" : devStat.c_str());
  std::printf("messages: 350-byte payload, %zu-byte topic, priority: one in %lu\n\n",
              Message(1).topic.size(), static_cast<unsigned long>(priorityEvery));
  std::printf("== fill (bytes written per held message)\n");
  std::printf("%-12s %6s %8s %12s %14s %11s %10s\n", "store", "batch", "messages", "write_bytes",
              "device (noisy)", "ms/batch", "on disk");
  for (size_t batch : {1, 10, 100}) {
    uint64_t n = batch == 1 ? 2000 : batch == 10 ? 10000 : full;
    if (quick) n = std::min<uint64_t>(n, 2000);
    for (int s = 0; s < 2; ++s) {
      const auto r = Fill(stores[s], dir + "/" + std::to_string(s), batch, n, devStat);
      std::printf("%-12s %6zu %8lu %10.0f B %12.0f B %11.2f %8.1f MiB\n", names[s], batch,
                  static_cast<unsigned long>(r.messages), r.procPerMsg, r.devPerMsg, r.msPerBatch,
                  r.diskBytes / double(1 << 20));
    }
  }

  std::printf("\n== open a full spool, then read it out (next + release)\n");
  std::printf("%-12s %8s %11s %11s %12s %14s\n", "store", "messages", "open cold", "open warm",
              "read-out", "write_bytes");
  for (int s = 0; s < 2; ++s) {
    const std::string d = dir + "/" + std::to_string(s);
    const uint64_t n = quick ? 2000 : full;
    Fill(stores[s], d, 100, n, devStat);
    Evict(d);
    auto t0 = Steady::now();
    auto store = stores[s](d);
    const uint64_t held = store->Held();
    const double cold = Seconds(t0, Steady::now());
    store.reset();
    t0 = Steady::now();
    store = stores[s](d);
    const double warm = Seconds(t0, Steady::now());
    if (held != n)
      std::fprintf(stderr, "%s holds %lu of %lu\n", names[s], (unsigned long)held,
                   (unsigned long)n);
    const uint64_t p0 = ProcWriteBytes();
    t0 = Steady::now();
    const uint64_t got = store->Drain();
    const double drain = Seconds(t0, Steady::now());
    store.reset();
    ::sync();
    std::printf("%-12s %8lu %8.1f ms %8.1f ms %8.0f k/s %10.0f B/msg\n", names[s],
                static_cast<unsigned long>(got), cold * 1000, warm * 1000,
                double(got) / drain / 1000.0, double(ProcWriteBytes() - p0) / double(got));
  }
  fs::remove_all(dir);
  return 0;
}
