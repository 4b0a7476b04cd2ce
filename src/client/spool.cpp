/*
 * Keeps each lane's held messages in append-only segment files under one locked directory and
 * hands them back merged by seq. Open checks the directory, takes an exclusive flock on it and
 * recovers. Append plans where each batch record goes (MakePlan), makes room by dropping old files
 * or the batch's oldest records, then writes and syncs, and only then updates the in-memory
 * segments. Next peeks every file of a lane and returns the lowest seq. Release marks a given
 * record done, moves the file's released offset over a released prefix, deletes fully released
 * files and periodically persists the position. Segment pointers in active_ and in plans stay
 * valid because segments live in std::map nodes until DeleteSegment erases them.
 */
#include "client/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/spool_format.hpp"
#include "utils/host.hpp"

namespace corvane::client {

namespace {

using namespace spoolfile;

constexpr size_t kReadChunk = size_t{64} << 10;

// Writes all of `data` at `off`, continuing after a short write and retrying on EINTR; any other
// error fails with the path and errno in its text.
Status PwriteAll(int fd, std::string_view data, uint64_t off, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysText("spool write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    off += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace

// Where one batch would go: per lane, a run of pieces, each appended to the lane's active file or
// to a new one, plus the total bytes the plan adds, new headers included.
struct Spool::Plan {
  struct Piece {
    Lane lane = Lane::kOrdinary;
    Segment* seg = nullptr;  // nullptr: a new file
    std::vector<const SpoolRecord*> recs;
  };
  std::vector<Piece> pieces;
  uint64_t bytes = 0;
  size_t records[2] = {0, 0};  // in the batch per lane, skipped ones included
};

std::string Spool::Path(std::string_view name) const {
  return opt_.dir + "/" + std::string(name);
}

Result<std::unique_ptr<Spool>> Spool::Open(const Options& o, SpoolStats& stats) {
  if (o.dir.empty()) return Fail("spool directory: empty path");
  if (o.maxBytes == 0) return Fail("spool: no room (maxBytes is 0)");
  if (o.identity.size() > 0xffff) return Fail("spool: identity too long");
  std::unique_ptr<Spool> s(new Spool(o));
  // Example: maxBytes 16 MiB gives 512 KiB segments; 256 KiB would give 8 KiB, raised to the 16
  // KiB floor.
  s->segmentBytes_ = o.segmentBytes != 0 ? o.segmentBytes
                                         : std::clamp<uint64_t>(o.maxBytes / 32, uint64_t{16} << 10,
                                                                uint64_t{4} << 20);
  s->cache_[0].chunk = s->cache_[1].chunk = kReadChunk;
  const std::string what = "spool directory " + o.dir;
  // An existing path passes here; opening it with O_DIRECTORY below fails when it is not a
  // directory.
  if (::mkdir(o.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
  }
  s->dirFd_ = ::open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here an early return destroys s, whose destructor closes dirFd_ and with it any lock
  // taken below.
  if (s->dirFd_ < 0) return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
  struct stat st {};
  if (::fstat(s->dirFd_, &st) != 0) return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
  // Held messages are the hub's own business: nobody else reads them.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(s->dirFd_, 0700) != 0) {
    return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
  }
  // Checked through the descriptor with the effective ids, so that files can be created and
  // removed in it.
  if (::faccessat(s->dirFd_, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
  }
  // Two processes appending to one spool would tear each other's files.
  if (::flock(s->dirFd_, LOCK_EX | LOCK_NB) != 0) {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; the lock lasts
    // while dirFd_ stays open.
    if (errno == EWOULDBLOCK) return Fail(what + ": in use by another process");
    return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
  }
  if (auto r = s->Recover(); !r) return Fail(r.error());
  s->stats_.bytes = s->bytes_;
  stats = s->stats_;
  return s;
}

Spool::~Spool() {
  if (dirFd_ < 0) return;
  if (positionDirty_) (void)SavePosition();
  for (auto& lane : segs_) {
    for (auto& [no, seg] : lane) {
      if (seg.fd >= 0) ::close(seg.fd);
    }
  }
  ::close(dirFd_);
}

void Spool::Remove(const std::string& name) {
  ::unlinkat(dirFd_, name.c_str(), 0);
}

size_t Spool::Count(Lane lane) const {
  if (lane == Lane::kFanout) return 0;
  uint64_t n = 0;
  for (const auto& [no, s] : segs_[Idx(lane)]) n += s.records - std::min(s.released, s.records);
  return static_cast<size_t>(n);
}

size_t Spool::Unread(Lane lane) const {
  if (lane == Lane::kFanout) return 0;
  uint64_t n = 0;
  for (const auto& [no, s] : segs_[Idx(lane)]) n += s.records - std::min(s.read, s.records);
  return static_cast<size_t>(n);
}

void Spool::AdvanceRead(Segment& s, uint64_t to) {
  // What lies between the last record given and `to` (a damaged range) is as good as released.
  if (s.out.empty()) {
    // With nothing given and unreleased, the range counts as released at once; otherwise it rides
    // on the last given record's end and is passed over when that record's release reaches
    // releasedOff.
    s.releasedOff = to;
  } else {
    s.out.back().end = to;
  }
  s.readOff = to;
  s.peekSeq.reset();
}

// Gives up on the rest of a file: every unread record counts as skipped, read and released, and
// reading jumps to the end, so Next can delete the file once nothing given is outstanding.
void Spool::SkipRest(Segment& s, const Error& why) {
  const uint64_t unread = s.records - std::min(s.read, s.records);
  spdlog::error("<spool> Skipped {} unread held messages of {}: {}", unread, Path(s.name), why);
  stats_.skippedCorrupt += unread;
  s.read += unread;
  s.released += unread;
  AdvanceRead(s, s.size);
}

// Sets peekSeq to the next readable record's seq and returns true; returns false at the file's
// end, after passing ranges marked at Open, records damaged since and, on an I/O error or a failed
// resync, the whole rest.
bool Spool::Peek(Segment& s) {
  Window& w = cache_[Idx(s.lane)];
  while (s.readOff < s.size) {
    if (auto k = s.skips.find(s.readOff); k != s.skips.end()) {
      AdvanceRead(s, k->second);
      continue;
    }
    Parsed p = ParseAt(w, s, s.readOff, s.size);
    if (p.kind == Parse::kRecord) {
      s.peekSeq = p.seq;
      return true;
    }
    if (p.kind == Parse::kIoError) {
      SkipRest(s, p.error);
      return false;
    }
    // Damaged since it was checked at Open (or written by this process): that record is lost.
    auto next = Resync(w, s, s.readOff, s.size);
    if (!next) {
      SkipRest(s, next.error());
      return false;
    }
    spdlog::warn("<spool> Skipped an unreadable record in {} at offset {}", Path(s.name),
                 s.readOff);
    ++stats_.skippedCorrupt;
    // A record counted in records that has now turned bad is taken off as read and released; the
    // guard keeps read from passing records.
    if (s.read < s.records) {
      ++s.read;
      ++s.released;
    }
    AdvanceRead(s, *next);
  }
  return false;
}

// Each file is in seq order, so the smallest peeked seq across the lane's files is the lane's next
// record.
std::optional<SpoolRecord> Spool::Next(Lane lane) {
  if (lane == Lane::kFanout) return std::nullopt;
  const size_t l = Idx(lane);
  for (;;) {
    Segment* best = nullptr;
    std::vector<uint64_t> skippedAway;  // files whose rest turned out unreadable
    for (auto& [no, s] : segs_[l]) {
      if (s.readOff >= s.size) continue;
      if (!s.peekSeq && !Peek(s)) {
        // Such a file is fully released; it is deleted after the scan, because erasing from segs_
        // inside the range loop would break the iteration.
        if (s.releasedOff >= s.size && s.out.empty()) skippedAway.push_back(no);
        continue;
      }
      if (best == nullptr || *s.peekSeq < *best->peekSeq) best = &s;
    }
    for (uint64_t no : skippedAway) DeleteSegment(segs_[l].at(no));
    if (best == nullptr) return std::nullopt;
    Segment& s = *best;
    // Parsed again because Peek on other files of the lane refills the same window, which
    // invalidates the topic and payload views.
    Parsed p = ParseAt(cache_[l], s, s.readOff, s.size);
    if (p.kind != Parse::kRecord) {
      // Changed under us since Peek: look again.
      s.peekSeq.reset();
      if (p.kind == Parse::kIoError) SkipRest(s, p.error);
      continue;
    }
    SpoolRecord r;
    r.seq = p.seq;
    r.lane = lane;
    r.enqueuedAtMs = p.at;
    r.topic = std::string(p.topic);
    r.payload = std::string(p.payload);
    // bytes is the record's length in the file, added to releasedSinceSave_ once the record is
    // released.
    s.out.push_back(Out{p.seq, p.next, p.next - s.readOff, false});
    s.readOff = p.next;
    s.peekSeq.reset();
    ++s.read;
    given_[l][p.seq] = s.no;
    // A file read to its end and no longer appended to needs no descriptor.
    if (s.readOff >= s.size && active_[l] != &s && s.fd >= 0) {
      ::close(s.fd);
      s.fd = -1;
    }
    return r;
  }
}

bool Spool::Release(Lane lane, uint64_t seq) {
  if (lane == Lane::kFanout) return false;
  const size_t l = Idx(lane);
  // The seq is forgotten even when a later check fails, so a second Release of it returns false.
  auto g = given_[l].find(seq);
  if (g == given_[l].end()) return false;
  const uint64_t no = g->second;
  given_[l].erase(g);
  auto it = segs_[l].find(no);
  if (it == segs_[l].end()) return false;
  Segment& s = it->second;
  // out is in file order, which within a file is seq order, so a binary search finds the record.
  auto o = std::lower_bound(s.out.begin(), s.out.end(), seq,
                            [](const Out& a, uint64_t v) { return a.seq < v; });
  if (o == s.out.end() || o->seq != seq || o->released) return false;
  o->released = true;
  ++s.released;
  // Only a released prefix moves releasedOff: with 5, 6 and 7 out, releasing 6 moves nothing;
  // releasing 5 then pops 5 and 6 and sets releasedOff to the end of 6.
  while (!s.out.empty() && s.out.front().released) {
    s.releasedOff = s.out.front().end;
    releasedSinceSave_ += s.out.front().bytes;
    s.out.pop_front();
    positionDirty_ = true;
  }
  MaybeDelete(s);
  // Example: with 512 KiB segments the position is saved after every 256 KiB released.
  if (releasedSinceSave_ >= segmentBytes_ / 2) (void)SavePosition();
  return true;
}

void Spool::MaybeDelete(Segment& s) {
  if (s.releasedOff >= s.size && s.out.empty()) DeleteSegment(s);
}

// Removes the file and each trace of it: its bytes, the lane's window owner and active pointer,
// and the seqs given from it, so a later Release of those returns false.
void Spool::DeleteSegment(Segment& s) {
  const size_t l = Idx(s.lane);
  if (s.fd >= 0) ::close(s.fd);
  Remove(s.name);
  bytes_ -= std::min(bytes_, s.size);
  if (cache_[l].owner == s.no) cache_[l].owner = 0;
  if (active_[l] == &s) active_[l] = nullptr;
  for (const Out& o : s.out) given_[l].erase(o.seq);
  const uint64_t no = s.no;  // not a reference into the node being erased
  segs_[l].erase(no);
}

// The oldest file is the one with the lowest firstSeq; returns false when the lane has no file.
bool Spool::DropOldest(Lane lane) {
  auto& segs = segs_[Idx(lane)];
  if (segs.empty()) return false;
  Segment* oldest = nullptr;
  for (auto& [no, s] : segs) {
    if (oldest == nullptr || s.firstSeq < oldest->firstSeq) oldest = &s;
  }
  // What Next gave is in the caller's hands; the rest is lost.
  stats_.droppedForRoom += oldest->records - std::min(oldest->read, oldest->records);
  DeleteSegment(*oldest);
  return true;
}

// Records the next segment number, the highest seq and, for each file released past its header,
// the offset where reading resumes, then replaces the position file atomically.
Status Spool::SavePosition() {
  Position p;
  p.nextSegment = nextSegNo_;
  p.lastSeq = lastSeq_;
  for (const auto& lane : segs_) {
    for (const auto& [no, s] : lane) {
      if (s.releasedOff > s.headerEnd) p.resume[no] = s.releasedOff;
    }
  }
  const std::string b = EncodePosition(p);
  // Reset before the write, so after a failure Release's next attempt waits another half segment;
  // positionDirty_ stays set, so Flush and the destructor still retry.
  releasedSinceSave_ = 0;
  auto r = WriteFileAtomic(Path(kPositionFile), b, 0600);
  if (!r) {
    // Released messages may then be sent again after a restart; nothing is lost.
    if (!positionWarned_) {
      spdlog::warn("<spool> Could not save the release position: {}", r.error());
    }
    positionWarned_ = true;
    return r;
  }
  positionWarned_ = false;
  positionDirty_ = false;
  return {};
}

Status Spool::Flush() {
  if (!positionDirty_) return {};
  return SavePosition();
}

// Lays the batch out per lane, priority first, leaving out each lane's first skip[l] records; it
// writes nothing, so Append can redo it after every round of making room.
Spool::Plan Spool::MakePlan(std::span<const SpoolRecord> batch, const size_t skip[2]) const {
  Plan plan;
  const uint64_t headBytes = HeaderBytes(opt_.identity.size());
  for (Lane lane : {Lane::kPriority, Lane::kOrdinary}) {
    const size_t l = Idx(lane);
    Segment* act = active_[l];
    bool target = act != nullptr;  // something to append to
    bool has = act != nullptr;     // it holds a record already
    uint64_t size = act ? act->size : 0;
    uint64_t last = act ? act->lastSeq : 0;
    bool started = false;
    size_t seen = 0;
    for (const SpoolRecord& r : batch) {
      if (r.lane != lane) continue;
      if (seen++ < skip[l]) continue;
      const uint64_t rb = RecordBytes(r);
      // A new file starts when there is no active file, the current one is full, or it holds
      // records and this seq is not above its last or the record won't fit. An empty new file
      // always takes the record, so one bigger than segmentBytes_ gets a file alone. Example:
      // segmentBytes_ 16 KiB, active size 15 KiB, a 2 KiB record: 17 KiB exceeds 16 KiB, so a new
      // file.
      if (!target || size >= segmentBytes_ ||
          (has && (r.seq <= last || size + rb > segmentBytes_))) {
        plan.pieces.push_back(Plan::Piece{lane, nullptr, {}});
        plan.bytes += headBytes;
        size = headBytes;
        target = true;
        has = false;
        started = true;
      } else if (!started) {
        plan.pieces.push_back(Plan::Piece{lane, act, {}});
        started = true;
      }
      plan.pieces.back().recs.push_back(&r);
      plan.bytes += rb;
      size += rb;
      last = r.seq;
      has = true;
    }
    // Every record of the lane in the batch, skipped ones included, so Append can tell whether any
    // are left to skip.
    plan.records[l] = seen;
  }
  return plan;
}

Status Spool::Append(std::span<const SpoolRecord> batch) {
  for (const SpoolRecord& r : batch) {
    if (r.lane == Lane::kFanout) return Fail("spool: fan-out messages are not spooled");
    if (r.topic.size() > 0xffff) return Fail("spool: topic too long");
    if (r.topic.size() + r.payload.size() > kMaxRecordBytes) {
      return Fail(
          fmt::format("spool: message too large ({} bytes)", r.topic.size() + r.payload.size()));
    }
  }
  // Room first: whole files, the oldest ordinary first, then the batch's own oldest ordinary
  // records; priority ones only when nothing ordinary is left.
  size_t skip[2] = {0, 0};
  Plan plan = MakePlan(batch, skip);
  // Each round drops one whole file or skips some of the batch, then redoes the plan, since a
  // dropped file may be the active one a piece points to.
  while (!plan.pieces.empty() && bytes_ + plan.bytes > opt_.maxBytes) {
    bool made = false;
    for (Lane lane : {Lane::kOrdinary, Lane::kPriority}) {
      const size_t l = Idx(lane);
      if (DropOldest(lane)) {
        made = true;
        break;
      }
      if (skip[l] < plan.records[l]) {
        // Skip as many of the batch's oldest as the excess needs, at least one.
        uint64_t excess = bytes_ + plan.bytes - opt_.maxBytes;
        size_t seen = 0;
        for (const SpoolRecord& r : batch) {
          if (r.lane != lane || seen++ < skip[l]) continue;
          ++skip[l];
          const uint64_t rb = RecordBytes(r);
          if (rb >= excess) break;
          excess -= rb;
        }
        made = true;
        break;
      }
    }
    if (!made) break;
    plan = MakePlan(batch, skip);
  }

  // One file the batch touches: its descriptor, the offset to write at (0 for a new file) and the
  // encoded bytes, header first for a new file.
  struct Touch {
    Plan::Piece* piece = nullptr;
    Segment* seg = nullptr;
    int fd = -1;
    uint64_t no = 0;
    std::string name;
    uint64_t oldSize = 0;
    std::string buf;
    bool created = false;
  };
  std::vector<Touch> touches;
  touches.reserve(plan.pieces.size());
  uint64_t no = nextSegNo_;
  for (auto& piece : plan.pieces) {
    Touch t;
    t.piece = &piece;
    t.seg = piece.seg;
    if (t.seg == nullptr) {
      t.no = no++;
      t.name = SegmentName(piece.lane, t.no);
      t.buf = EncodeHeader(piece.lane, t.no, opt_.identity);
    } else {
      t.fd = t.seg->fd;
      t.name = t.seg->name;
      t.oldSize = t.seg->size;
    }
    for (const SpoolRecord* r : piece.recs) EncodeRecord(t.buf, *r);
    touches.push_back(std::move(t));
  }
  nextSegNo_ = no;

  // Every write, then every sync: on any failure the files go back to what they were.
  Status st;
  bool created = false;
  for (Touch& t : touches) {
    if (t.seg == nullptr) {
      t.fd = ::openat(dirFd_, t.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (t.fd < 0) {
        st = Fail(SysText("spool create", Path(t.name), errno));
        break;
      }
      t.created = created = true;
      // Sets the mode exactly, whatever the process umask removed at creation.
      if (::fchmod(t.fd, 0600) != 0) {
        st = Fail(SysText("spool chmod", Path(t.name), errno));
        break;
      }
    }
    // Writes at the segment's known size, so anything the file holds past that size is
    // overwritten.
    st = PwriteAll(t.fd, t.buf, t.oldSize, Path(t.name));
    if (!st) break;
  }
  if (st) {
    for (Touch& t : touches) {
      if (::fdatasync(t.fd) != 0) {
        st = Fail(SysText("spool sync", Path(t.name), errno));
        break;
      }
    }
  }
  // A new file's name survives a power cut only once the directory itself is synced.
  if (st && created && ::fsync(dirFd_) != 0) st = Fail(SysText("spool sync", opt_.dir, errno));
  // Nothing of the batch is in memory yet, so undoing the files is enough: files this call created
  // are closed and unlinked, existing ones cut back to their old size.
  if (!st) {
    for (Touch& t : touches) {
      if (t.seg == nullptr) {
        if (t.created) {
          ::close(t.fd);
          Remove(t.name);
        }
      } else if (::ftruncate(t.fd, static_cast<off_t>(t.oldSize)) != 0) {
        spdlog::error("<spool> Could not take back a failed write to {}: {}", Path(t.name),
                      std::strerror(errno));
      }
    }
    return st;
  }

  // Only after every sync succeeded do the segments learn of the batch; pieces come in plan order,
  // so each lane's last piece becomes its active file.
  for (Touch& t : touches) {
    const Lane lane = t.piece->lane;
    const size_t l = Idx(lane);
    Segment* seg = t.seg;
    if (seg == nullptr) {
      Segment s;
      s.no = t.no;
      s.lane = lane;
      s.name = t.name;
      s.fd = t.fd;
      s.headerEnd = HeaderBytes(opt_.identity.size());
      s.size = s.headerEnd;
      s.readOff = s.releasedOff = s.headerEnd;
      s.firstSeq = t.piece->recs.front()->seq;
      // Map nodes do not move, so this pointer and the others in active_ stay valid as files are
      // added.
      seg = &segs_[l].emplace(t.no, std::move(s)).first->second;
      // The previous file of the lane is complete: no more writes to it.
      if (active_[l] != nullptr && active_[l]->fd >= 0) {
        ::close(active_[l]->fd);
        active_[l]->fd = -1;
      }
    }
    // A new file's size already starts at its header, so it gains only the record bytes, while
    // bytes_ takes the whole buffer.
    const uint64_t added = t.buf.size() - (t.seg == nullptr ? seg->headerEnd : 0);
    seg->size += added;
    bytes_ += t.seg == nullptr ? t.buf.size() : added;
    seg->records += t.piece->recs.size();
    seg->lastSeq = t.piece->recs.back()->seq;
    lastSeq_ = std::max(lastSeq_, seg->lastSeq);
    active_[l] = seg;
  }
  // Skipped batch records count as dropped only now that the batch is kept; DropOldest has already
  // counted the files it removed.
  stats_.droppedForRoom += skip[0] + skip[1];
  return {};
}

}  // namespace corvane::client
