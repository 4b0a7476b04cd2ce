// The disk spool: order per lane across restarts, releases, recovery from torn and damaged
// files, identity, the byte bound, failures of the directory and of writes, permissions, and
// records surviving SIGKILL at any moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "client/spool.hpp"
#include "support/log_capture.hpp"
#include "support/tempdir.hpp"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

constexpr char kIdentity[] = "hub-1/site-1";
// Sizes of the format (version 1), to aim at bytes of a file.
size_t HeaderBytes(std::string_view identity) {
  return 24 + identity.size() + 4;
}
size_t RecordBytes(const SpoolRecord& r) {
  return 32 + r.topic.size() + r.payload.size();
}

SpoolRecord Rec(uint64_t seq, Lane lane, size_t payloadBytes = 40) {
  SpoolRecord r;
  r.seq = seq;
  r.lane = lane;
  r.enqueuedAtMs = 1'700'000'000'000 + static_cast<int64_t>(seq);
  r.topic = fmt::format("site-1/pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:alarm_fire/ad:{}", seq % 97);
  r.payload = fmt::format("{{\"seq\":{}}}", seq);
  if (r.payload.size() < payloadBytes) r.payload.append(payloadBytes - r.payload.size(), 'x');
  return r;
}

// Checks that a record is the one Rec(seq, lane) made.
bool Intact(const SpoolRecord& r) {
  SpoolRecord want = Rec(r.seq, r.lane, r.payload.size());
  return r.topic == want.topic && r.payload == want.payload && r.enqueuedAtMs == want.enqueuedAtMs;
}

Spool::Options Opts(const std::string& dir, uint64_t maxBytes = uint64_t{16} << 20,
                    uint64_t segmentBytes = 0) {
  Spool::Options o;
  o.dir = dir;
  o.maxBytes = maxBytes;
  o.identity = kIdentity;
  o.segmentBytes = segmentBytes;
  return o;
}

std::unique_ptr<Spool> OpenOk(const Spool::Options& o, SpoolStats* stats = nullptr) {
  SpoolStats st;
  auto s = Spool::Open(o, st);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  if (stats) *stats = st;
  return s ? std::move(*s) : nullptr;
}

// Every record Next gives for the lane, none released.
std::vector<SpoolRecord> ReadAll(Spool& s, Lane lane) {
  std::vector<SpoolRecord> out;
  while (auto r = s.Next(lane)) out.push_back(std::move(*r));
  return out;
}

std::vector<uint64_t> Seqs(const std::vector<SpoolRecord>& v) {
  std::vector<uint64_t> out;
  for (const auto& r : v) out.push_back(r.seq);
  return out;
}

std::vector<std::string> Segments(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Append(Spool& s, std::vector<SpoolRecord> batch) {
  auto r = s.Append(batch);
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

TEST(Spool, KeepsOrderPerLaneAcrossFilesAndRestarts) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  std::vector<uint64_t> want[2];
  {
    // Small files, so that batches cross several of them.
    auto s = OpenOk(Opts(dir, 1 << 20, 1024));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->NextSeq(), 1u);
    uint64_t seq = 1;
    for (int b = 0; b < 30; ++b) {
      std::vector<SpoolRecord> batch;
      for (int i = 0; i < 7; ++i, ++seq) {
        const Lane lane = seq % 5 == 0 ? Lane::kPriority : Lane::kOrdinary;
        batch.push_back(Rec(seq, lane, 20 + (seq * 37) % 200));
        want[lane == Lane::kPriority ? 0 : 1].push_back(seq);
      }
      Append(*s, batch);
    }
    EXPECT_EQ(s->Count(Lane::kPriority), want[0].size());
    EXPECT_EQ(s->Count(Lane::kOrdinary), want[1].size());
    EXPECT_GT(Segments(dir).size(), 10u);
    // Read by this process, in order; reading releases nothing.
    auto first = ReadAll(*s, Lane::kOrdinary);
    EXPECT_EQ(Seqs(first), want[1]);
    EXPECT_EQ(s->Unread(Lane::kOrdinary), 0u);
    EXPECT_EQ(s->Count(Lane::kOrdinary), want[1].size());
  }
  // What a clean stop writes last was held longest: older seqs, appended after newer ones.
  {
    auto s = OpenOk(Opts(dir, 1 << 20, 1024));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->NextSeq(), 211u);
    Append(*s, {Rec(211, Lane::kOrdinary), Rec(212, Lane::kOrdinary)});
    Append(*s, {Rec(0, Lane::kOrdinary), Rec(0, Lane::kPriority)});  // seq 0: oldest of all
    want[0].insert(want[0].begin(), 0);
    want[1].insert(want[1].begin(), 0);
    want[1].push_back(211);
    want[1].push_back(212);
  }
  SpoolStats st;
  auto s = OpenOk(Opts(dir, 1 << 20, 1024), &st);
  ASSERT_TRUE(s);
  EXPECT_EQ(st.recovered, want[0].size() + want[1].size());
  EXPECT_EQ(st.skippedCorrupt + st.skippedFiles + st.cutTornBytes + st.droppedForeign, 0u);
  EXPECT_EQ(st.bytes, s->Bytes());
  for (Lane lane : {Lane::kPriority, Lane::kOrdinary}) {
    auto got = ReadAll(*s, lane);
    EXPECT_EQ(Seqs(got), want[lane == Lane::kPriority ? 0 : 1]);
    for (const auto& r : got) {
      EXPECT_EQ(r.lane, lane);
      EXPECT_TRUE(Intact(r)) << r.seq;
    }
  }
}

// Runs `fn` in a child process and returns its exit status: a process that ends without a clean
// stop (no Flush, no destructor), or one with other credentials.
int InChild(const std::function<int()>& fn, bool asNobody = false) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Root writes anywhere: "not writable" needs another user.
    if (asNobody && geteuid() == 0 &&
        (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
      _exit(90);
    }
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

std::vector<uint64_t> Join(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Spool, ReleasedMessagesAreNotSentAgainAndTheirFilesGo) {
  struct Case {
    std::string name;
    std::vector<uint64_t> release;  // in this order
    bool cleanStop;
    std::vector<uint64_t> again;  // what the next start gives
  };
  // 40 ordinary records of 228-229 bytes in files of 1 KiB: 4 a file (seqs 1-4, 5-8, ...).
  // The release position is saved by Flush and after every 512 bytes released in order.
  const Case cases[] = {
      {"nothing released", {}, true, Range(1, 40)},
      {"a prefix, clean stop", Range(1, 10), true, Range(11, 40)},
      // Saved after 3, 6 and 9; files 1-4 and 5-8 are gone; 10 comes again.
      {"a prefix, killed", Range(1, 10), false, Range(10, 40)},
      // 7 held back: 8 comes again with it; 9 and 10 are released in their own file.
      {"out of order, clean stop", {10, 9, 8, 6, 5, 4, 3, 2, 1}, true, Join({7, 8}, Range(11, 40))},
      {"out of order, killed", {1, 2, 3, 4, 5, 6, 8, 9, 10}, false, Range(7, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.File("spool");
    const auto opts = Opts(dir, 1 << 20, 1024);
    const int rc = InChild([&] {
      SpoolStats st;
      auto s = Spool::Open(opts, st);
      if (!s) return 2;
      std::vector<SpoolRecord> batch;
      for (uint64_t i = 1; i <= 40; ++i) batch.push_back(Rec(i, Lane::kOrdinary, 140));
      if (!(*s)->Append(batch) || Segments(dir).size() != 10) return 3;
      const uint64_t full = (*s)->Bytes();
      if (ReadAll(**s, Lane::kOrdinary).size() != 40) return 4;
      for (uint64_t seq : c.release) {
        if (!(*s)->Release(Lane::kOrdinary, seq)) return 5;
      }
      // Twice, never given, the other lane.
      if (!c.release.empty() && (*s)->Release(Lane::kOrdinary, c.release[0])) return 6;
      if ((*s)->Release(Lane::kOrdinary, 999) || (*s)->Release(Lane::kPriority, 11)) return 7;
      if ((*s)->Count(Lane::kOrdinary) != 40 - c.release.size()) return 8;
      if (c.release.size() >= 4 && (*s)->Bytes() >= full) return 9;
      // A kill: no Flush, no destructor.
      if (!c.cleanStop) (void)s->release();
      return 0;
    });
    ASSERT_EQ(rc, 0);
    auto s = OpenOk(opts);
    ASSERT_TRUE(s);
    EXPECT_EQ(Seqs(ReadAll(*s, Lane::kOrdinary)), c.again);
  }
}

TEST(Spool, AllReleasedLeavesNoSegmentBehind) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  auto s = OpenOk(Opts(dir, 1 << 20, 1024));
  ASSERT_TRUE(s);
  std::vector<SpoolRecord> batch;
  for (uint64_t i = 1; i <= 20; ++i) {
    batch.push_back(Rec(i, i % 3 == 0 ? Lane::kPriority : Lane::kOrdinary, 100));
  }
  Append(*s, batch);
  for (Lane lane : {Lane::kPriority, Lane::kOrdinary}) {
    for (const auto& r : ReadAll(*s, lane)) EXPECT_TRUE(s->Release(lane, r.seq));
  }
  EXPECT_EQ(s->Bytes(), 0u);
  EXPECT_TRUE(Segments(dir).empty());
  // Appending again starts a new file; numbering goes on.
  Append(*s, {Rec(21, Lane::kOrdinary)});
  EXPECT_EQ(Segments(dir).size(), 1u);
  s.reset();
  auto again = OpenOk(Opts(dir, 1 << 20, 1024));
  ASSERT_TRUE(again);
  EXPECT_EQ(Seqs(ReadAll(*again, Lane::kOrdinary)), std::vector<uint64_t>{21});
  EXPECT_EQ(again->NextSeq(), 22u);
}

// A spool of `n` ordinary records in one file; returns the file's path.
std::string OneFile(const std::string& dir, uint64_t n) {
  auto s = OpenOk(Opts(dir));
  std::vector<SpoolRecord> batch;
  for (uint64_t i = 1; i <= n; ++i) batch.push_back(Rec(i, Lane::kOrdinary));
  EXPECT_TRUE(s->Append(batch).has_value());
  auto segs = Segments(dir);
  EXPECT_EQ(segs.size(), 1u);
  return dir + "/" + segs.at(0);
}

TEST(Spool, TornTailIsCutAtEveryByteAndWhatCameBeforeSurvives) {
  TempDir tmp;
  const std::string good = OneFile(tmp.File("good"), 3);
  const std::string bytes = testing::ReadFileText(good);
  const size_t last = HeaderBytes(kIdentity) + 2 * RecordBytes(Rec(1, Lane::kOrdinary));
  ASSERT_EQ(bytes.size(), last + RecordBytes(Rec(3, Lane::kOrdinary)));
  for (size_t cut = last; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    TempDir t;
    const std::string file = t.Write(fs::path(good).filename().string(), bytes.substr(0, cut));
    LogCapture cap;
    SpoolStats st;
    auto s = OpenOk(Opts(t.path()), &st);
    ASSERT_TRUE(s);
    EXPECT_EQ(st.cutTornBytes, cut - last);
    EXPECT_EQ(st.recovered, 2u);
    EXPECT_EQ(st.skippedCorrupt, 0u);
    EXPECT_EQ(fs::file_size(file), last);
    if (cut > last) {
      EXPECT_TRUE(cap.Contains("<spool> Cut " + std::to_string(cut - last)));
    }
    auto got = ReadAll(*s, Lane::kOrdinary);
    EXPECT_EQ(Seqs(got), (std::vector<uint64_t>{1, 2}));
    // Appending after a cut goes to a new file; the old one stays as cut.
    Append(*s, {Rec(4, Lane::kOrdinary)});
    EXPECT_EQ(Seqs(ReadAll(*s, Lane::kOrdinary)), std::vector<uint64_t>{4});
  }
  // A file cut inside its header (while it was being created) goes, with no failure.
  for (size_t cut = 0; cut < HeaderBytes(kIdentity); ++cut) {
    TempDir t;
    t.Write(fs::path(good).filename().string(), bytes.substr(0, cut));
    SpoolStats st;
    auto s = OpenOk(Opts(t.path()), &st);
    ASSERT_TRUE(s);
    EXPECT_EQ(st.cutTornBytes, cut);
    EXPECT_EQ(st.recovered, 0u);
    EXPECT_TRUE(Segments(t.path()).empty());
  }
}

TEST(Spool, ADamagedRecordCostsThatRecordOnly) {
  TempDir tmp;
  const std::string good = OneFile(tmp.File("good"), 3);
  const std::string bytes = testing::ReadFileText(good);
  const size_t rec = RecordBytes(Rec(1, Lane::kOrdinary));
  const size_t mid = HeaderBytes(kIdentity) + rec;
  // Every byte of the middle record: marker, checksum, length, seq, time, topic, payload.
  for (size_t at = mid; at < mid + rec; ++at) {
    SCOPED_TRACE(at - mid);
    TempDir t;
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    t.Write(fs::path(good).filename().string(), damaged);
    LogCapture cap;
    SpoolStats st;
    auto s = OpenOk(Opts(t.path()), &st);
    ASSERT_TRUE(s);
    EXPECT_EQ(st.skippedCorrupt, 1u);
    EXPECT_EQ(st.recovered, 2u);
    EXPECT_EQ(st.cutTornBytes, 0u);
    EXPECT_TRUE(cap.Contains("<spool> Skipped an unreadable record in "));
    auto got = ReadAll(*s, Lane::kOrdinary);
    EXPECT_EQ(Seqs(got), (std::vector<uint64_t>{1, 3}));
    for (const auto& r : got) EXPECT_TRUE(Intact(r));
    // Released around the damage, the file goes.
    EXPECT_TRUE(s->Release(Lane::kOrdinary, 1));
    EXPECT_TRUE(s->Release(Lane::kOrdinary, 3));
    EXPECT_TRUE(Segments(t.path()).empty());
  }
}

TEST(Spool, DamageFoundWhileReadingCostsThatRecordOnly) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  auto s = OpenOk(Opts(dir));
  ASSERT_TRUE(s);
  std::vector<SpoolRecord> batch;
  for (uint64_t i = 1; i <= 3; ++i) batch.push_back(Rec(i, Lane::kOrdinary));
  Append(*s, batch);
  // The flash changes under a running spool: the second record's payload.
  const std::string file = dir + "/" + Segments(dir).at(0);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(HeaderBytes(kIdentity) +
                                        RecordBytes(Rec(1, Lane::kOrdinary)) + 40));
    f.put('#');
  }
  LogCapture cap;
  EXPECT_EQ(Seqs(ReadAll(*s, Lane::kOrdinary)), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(s->Stats().skippedCorrupt, 1u);
  EXPECT_TRUE(cap.Contains("<spool> Skipped an unreadable record in " + file));
  EXPECT_EQ(s->Count(Lane::kOrdinary), 2u);
  EXPECT_TRUE(s->Release(Lane::kOrdinary, 1));
  EXPECT_TRUE(s->Release(Lane::kOrdinary, 3));
  EXPECT_EQ(s->Count(Lane::kOrdinary), 0u);
  EXPECT_TRUE(Segments(dir).empty());
}

TEST(Spool, UnreadableFilesAreSkippedAndCountedNeverAFailure) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  const std::string good = OneFile(dir, 2);
  std::string otherVersion = testing::ReadFileText(good);
  otherVersion[8] = 2;
  std::string badHeader = testing::ReadFileText(good);
  badHeader[HeaderBytes(kIdentity) - 6] ^= 1;  // in the identity
  std::mt19937 rnd(7);
  std::string garbage(5000, '\0');
  for (char& c : garbage) c = static_cast<char>(rnd());
  const struct {
    std::string name;
    std::string content;
    std::string line;
  } files[] = {
      {"o-00000000000000a0.seg", garbage, "not a spool file"},
      {"o-00000000000000a1.seg", otherVersion, "format version 2"},
      {"p-00000000000000a2.seg", badHeader, "its header is damaged"},
      // Renamed to another lane or number: the header says otherwise.
      {"p-00000000000000a3.seg", testing::ReadFileText(good), "its header is damaged"},
  };
  for (const auto& f : files) {
    std::ofstream(dir + "/" + f.name, std::ios::binary) << f.content;
  }
  std::ofstream(dir + "/notes.txt") << "not ours";
  std::ofstream(dir + "/released") << "damaged position";
  LogCapture cap;
  SpoolStats st;
  auto s = OpenOk(Opts(dir), &st);
  ASSERT_TRUE(s);
  EXPECT_EQ(st.skippedFiles, std::size(files));
  EXPECT_EQ(st.recovered, 2u);
  for (const auto& f : files) {
    EXPECT_TRUE(cap.Contains("<spool> Skipped " + dir + "/" + f.name + ": " + f.line)) << f.name;
    EXPECT_FALSE(fs::exists(dir + "/" + f.name)) << f.name;
  }
  EXPECT_TRUE(cap.Contains("<spool> Ignored a damaged release position in " + dir));
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
  EXPECT_EQ(Seqs(ReadAll(*s, Lane::kOrdinary)), (std::vector<uint64_t>{1, 2}));
}

TEST(Spool, RecordsOfAnotherHubOrSiteAreDroppedAndCounted) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  OneFile(dir, 5);
  auto o = Opts(dir);
  o.identity = "hub-1/site-2";
  LogCapture cap;
  SpoolStats st;
  auto s = OpenOk(o, &st);
  ASSERT_TRUE(s);
  EXPECT_EQ(st.droppedForeign, 5u);
  EXPECT_EQ(st.recovered, 0u);
  EXPECT_TRUE(cap.Contains("<spool> Dropped 5 held messages of another hub or site"));
  EXPECT_FALSE(s->Next(Lane::kOrdinary));
  EXPECT_TRUE(Segments(dir).empty());
  // New records are written under the new identity.
  Append(*s, {Rec(6, Lane::kOrdinary)});
  s.reset();
  auto again = OpenOk(o);
  EXPECT_EQ(Seqs(ReadAll(*again, Lane::kOrdinary)), std::vector<uint64_t>{6});
}

TEST(Spool, BoundDropsOldestOrdinaryFirstAndKeepsPriority) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  const uint64_t max = 16 << 10;
  auto s = OpenOk(Opts(dir, max, 2048));
  ASSERT_TRUE(s);
  uint64_t seq = 1;
  uint64_t appended[2] = {0, 0};
  // An outage: one alarm in ten, far more than the bound holds.
  for (int b = 0; b < 60; ++b) {
    std::vector<SpoolRecord> batch;
    for (int i = 0; i < 10; ++i, ++seq) {
      const Lane lane = seq % 10 == 0 ? Lane::kPriority : Lane::kOrdinary;
      ++appended[lane == Lane::kPriority ? 0 : 1];
      batch.push_back(Rec(seq, lane, 120));
    }
    Append(*s, batch);
    EXPECT_LE(s->Bytes(), max);
    if (s->Count(Lane::kOrdinary) > 0) {
      EXPECT_EQ(s->Count(Lane::kPriority), appended[0]);
    }
  }
  EXPECT_EQ(s->Stats().droppedForRoom, appended[1] - s->Count(Lane::kOrdinary));
  // What is left of the ordinary lane is its newest part, whole and in order.
  auto ord = Seqs(ReadAll(*s, Lane::kOrdinary));
  ASSERT_FALSE(ord.empty());
  std::vector<uint64_t> tail;
  for (uint64_t i = ord.front(); i < seq; ++i) {
    if (i % 10 != 0) tail.push_back(i);
  }
  EXPECT_EQ(ord, tail);

  // Only alarms: they push the ordinary ones out, then their own oldest.
  const uint64_t before = s->Stats().droppedForRoom;
  for (int b = 0; b < 40; ++b) {
    std::vector<SpoolRecord> batch;
    for (int i = 0; i < 10; ++i, ++seq) batch.push_back(Rec(seq, Lane::kPriority, 120));
    Append(*s, batch);
    EXPECT_LE(s->Bytes(), max);
  }
  EXPECT_EQ(s->Count(Lane::kOrdinary), 0u);
  EXPECT_GT(s->Stats().droppedForRoom, before + ord.size());
  auto pri = Seqs(ReadAll(*s, Lane::kPriority));
  ASSERT_FALSE(pri.empty());
  EXPECT_EQ(pri.back(), seq - 1);
  EXPECT_TRUE(std::is_sorted(pri.begin(), pri.end()));
  EXPECT_EQ(
      std::adjacent_find(pri.begin(), pri.end(), [](uint64_t a, uint64_t b) { return b != a + 1; }),
      pri.end());

  // A batch larger than the bound keeps its newest records, ordinary ones given up first.
  TempDir tmp2;
  auto small = OpenOk(Opts(tmp2.File("spool"), 4096, 1024));
  std::vector<SpoolRecord> big;
  for (uint64_t i = 1; i <= 60; ++i) {
    big.push_back(Rec(i, i <= 5 ? Lane::kPriority : Lane::kOrdinary, 120));
  }
  Append(*small, big);
  EXPECT_LE(small->Bytes(), 4096u);
  EXPECT_EQ(small->Count(Lane::kPriority), 5u);
  auto kept = Seqs(ReadAll(*small, Lane::kOrdinary));
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), 60u);
  EXPECT_EQ(small->Stats().droppedForRoom, 55 - kept.size());
}

TEST(Spool, ABoundLoweredSinceLastRunDropsAtOpen) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  {
    auto s = OpenOk(Opts(dir, 1 << 20, 2048));
    std::vector<SpoolRecord> batch;
    for (uint64_t i = 1; i <= 200; ++i) {
      batch.push_back(Rec(i, i % 50 == 0 ? Lane::kPriority : Lane::kOrdinary, 120));
    }
    Append(*s, batch);
  }
  LogCapture cap;
  SpoolStats st;
  auto s = OpenOk(Opts(dir, 8192, 2048), &st);
  ASSERT_TRUE(s);
  EXPECT_LE(s->Bytes(), 8192u);
  EXPECT_EQ(s->Count(Lane::kPriority), 4u);
  EXPECT_GT(st.droppedForRoom, 0u);
  EXPECT_TRUE(cap.Contains("<spool> Dropped " + std::to_string(st.droppedForRoom) +
                           " held messages to keep within 8192 bytes"));
}

TEST(Spool, OpenFailsCleanlyWhenTheDirectoryCannotBeUsed) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  tmp.Write("file", "x");
  ::mkdir(tmp.File("locked").c_str(), 0555);  // not writable, spool directory missing below
  ::mkdir(tmp.File("theirs").c_str(), 0755);  // someone else's (root's, seen as nobody)
  struct Case {
    std::string name;
    std::string dir;
    std::string error;
    bool asNobody;
  };
  const Case cases[] = {
      {"a file", tmp.File("file"), "Not a directory", false},
      {"below a file", tmp.File("file/spool"), "Not a directory", false},
      {"missing parent", tmp.File("none/spool"), "No such file or directory", false},
      {"parent not writable", tmp.File("locked/spool"), "Permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&]() -> int {
      SpoolStats st;
      auto s = Spool::Open(Opts(c.dir), st);
      if (s) return 1;
      if (s.error().text() != "spool directory " + c.dir + ": " + c.error) return 2;
      return 0;
    };
    if (c.asNobody) {
      EXPECT_EQ(InChild(run, true), 0);
    } else {
      EXPECT_EQ(run(), 0);
    }
  }
  if (geteuid() == 0) {
    // An existing directory that is not ours: can't be made private, can't be written.
    EXPECT_EQ(InChild(
                  [&] {
                    SpoolStats st;
                    return Spool::Open(Opts(tmp.File("theirs")), st) ? 1 : 0;
                  },
                  true),
              0);
  }
  // One spool, one process.
  auto first = OpenOk(Opts(tmp.File("spool")));
  SpoolStats st;
  auto second = Spool::Open(Opts(tmp.File("spool")), st);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(),
            "spool directory " + tmp.File("spool") + ": in use by another process");
}

// Lowers the largest file this process may write: a write beyond fails as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit l = old_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST(Spool, AFailedWriteLeavesWhatWasThereReadable) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  auto s = OpenOk(Opts(dir, 1 << 20, 4096));
  ASSERT_TRUE(s);
  std::vector<SpoolRecord> first;
  for (uint64_t i = 1; i <= 5; ++i) first.push_back(Rec(i, Lane::kOrdinary, 200));
  Append(*s, first);
  const auto file = dir + "/" + Segments(dir).at(0);
  const uint64_t size = fs::file_size(file);
  const uint64_t bytes = s->Bytes();
  {
    // The batch's write stops half way through a record, in the existing file and in a new one.
    FileSizeLimit limit(size + 300);
    std::vector<SpoolRecord> second;
    for (uint64_t i = 6; i <= 30; ++i) second.push_back(Rec(i, Lane::kOrdinary, 200));
    second.push_back(Rec(31, Lane::kPriority, 600));
    auto r = s->Append(second);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Contains("spool write ")) << r.error().text();
    EXPECT_TRUE(r.error().Contains("File too large")) << r.error().text();
  }
  EXPECT_EQ(fs::file_size(file), size);
  EXPECT_EQ(Segments(dir).size(), 1u);
  EXPECT_EQ(s->Bytes(), bytes);
  EXPECT_EQ(s->Count(Lane::kOrdinary), 5u);
  // It goes on once there is room again.
  Append(*s, {Rec(32, Lane::kOrdinary), Rec(33, Lane::kPriority)});
  EXPECT_EQ(Seqs(ReadAll(*s, Lane::kOrdinary)), (std::vector<uint64_t>{1, 2, 3, 4, 5, 32}));
  s.reset();
  SpoolStats st;
  auto again = OpenOk(Opts(dir, 1 << 20, 4096), &st);
  ASSERT_TRUE(again);
  EXPECT_EQ(st.skippedCorrupt + st.cutTornBytes, 0u);
  EXPECT_EQ(Seqs(ReadAll(*again, Lane::kOrdinary)), (std::vector<uint64_t>{1, 2, 3, 4, 5, 32}));
  EXPECT_EQ(Seqs(ReadAll(*again, Lane::kPriority)), std::vector<uint64_t>{33});
}

TEST(Spool, PrivateEvenWithAPermissiveUmask) {
  TempDir tmp;
  const mode_t old = ::umask(0);
  const std::string made = tmp.File("made");
  const std::string existing = tmp.File("existing");
  ::mkdir(existing.c_str(), 0777);
  for (const auto& dir : {made, existing}) {
    SCOPED_TRACE(dir);
    auto s = OpenOk(Opts(dir, 1 << 20, 1024));
    ASSERT_TRUE(s);
    std::vector<SpoolRecord> batch;
    for (uint64_t i = 1; i <= 12; ++i) batch.push_back(Rec(i, Lane::kOrdinary, 200));
    Append(*s, batch);
    for (const auto& r : ReadAll(*s, Lane::kOrdinary)) {
      if (r.seq <= 6) s->Release(Lane::kOrdinary, r.seq);
    }
    ASSERT_TRUE(s->Flush().has_value());
    ASSERT_TRUE(fs::exists(dir + "/released"));
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.status().permissions(), fs::perms::owner_read | fs::perms::owner_write)
          << e.path();
    }
    // A file made readable by others is made private again at the next start.
    s.reset();
    const auto seg = dir + "/" + Segments(dir).at(0);
    ::chmod(seg.c_str(), 0644);
    OpenOk(Opts(dir, 1 << 20, 1024));
    EXPECT_EQ(fs::status(seg).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  ::umask(old);
}

// Seq decides a record's lane and content, so a reader can check what it finds.
Lane LaneOf(uint64_t seq) {
  return seq % 7 == 0 ? Lane::kPriority : Lane::kOrdinary;
}

// The child of the kill test: appends batches for ever, telling `out` the last seq of every
// batch whose Append returned.
[[noreturn]] void AppendUntilKilled(const std::string& dir, int out, uint32_t seed) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  SpoolStats st;
  auto s = Spool::Open(Opts(dir, uint64_t{64} << 20, 16 << 10), st);
  if (!s) _exit(3);
  std::mt19937 rnd(seed);
  uint64_t seq = (*s)->NextSeq();
  for (;;) {
    std::vector<SpoolRecord> batch;
    const int n = 1 + static_cast<int>(rnd() % 40);
    for (int i = 0; i < n; ++i, ++seq) batch.push_back(Rec(seq, LaneOf(seq), 50 + seq % 300));
    if (!(*s)->Append(batch)) _exit(4);
    const uint64_t last = seq - 1;
    if (::write(out, &last, sizeof last) != sizeof last) _exit(5);
  }
}

TEST(Spool, EveryConfirmedBatchSurvivesSigkillAtAnyMoment) {
  TempDir tmp;
  const std::string dir = tmp.File("spool");
  std::mt19937 rnd(20240611);
  std::vector<std::pair<uint64_t, uint64_t>> confirmed;  // seq ranges whose Append returned
  std::set<uint64_t> released;                           // may be gone
  uint64_t start = 1;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      AppendUntilKilled(dir, fds[1], static_cast<uint32_t>(rnd()));
    }
    ::close(fds[1]);
    // Kill after a few batches (none: during its Open), a little after the last one returned.
    const int after = static_cast<int>(rnd() % 6);
    uint64_t last = 0;
    bool alive = true;
    for (int i = 0; i < after && alive; ++i) {
      alive = ::read(fds[0], &last, sizeof last) == sizeof last;
    }
    ::usleep(rnd() % 3000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    while (::read(fds[0], &last, sizeof last) == sizeof last) {
    }
    ::close(fds[0]);
    if (last >= start) confirmed.emplace_back(start, last);

    SpoolStats st;
    auto s = OpenOk(Opts(dir, uint64_t{64} << 20, 16 << 10), &st);
    ASSERT_TRUE(s);
    EXPECT_EQ(st.skippedCorrupt, 0u);
    EXPECT_EQ(st.skippedFiles, 0u);
    std::set<uint64_t> present;
    for (Lane lane : {Lane::kPriority, Lane::kOrdinary}) {
      auto got = ReadAll(*s, lane);
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(LaneOf(got[i].seq), lane);
        ASSERT_TRUE(Intact(got[i])) << got[i].seq;
        if (i > 0) {
          ASSERT_LT(got[i - 1].seq, got[i].seq);
        }
        present.insert(got[i].seq);
      }
      // Some rounds release the older half, as a link coming back would.
      if (round % 3 == 2) {
        for (size_t i = 0; i < got.size() / 2; ++i) {
          s->Release(lane, got[i].seq);
          released.insert(got[i].seq);
        }
      }
    }
    for (const auto& [from, to] : confirmed) {
      for (uint64_t q = from; q <= to; ++q) {
        if (!released.contains(q)) {
          ASSERT_TRUE(present.contains(q)) << "lost " << q;
        }
      }
    }
    start = s->NextSeq();
  }
  EXPECT_GT(confirmed.size(), 30u);
}

}  // namespace
}  // namespace corvane::client
