#pragma once
// Spool: held messages on disk, so that what waits for the cloud survives a restart, a kill or a
// power cut. Written for flash: append-only segment files, one write per file and one fdatasync
// per batch, nothing old rewritten; a message's space comes back when the whole file holding it
// has been released (the file is deleted).
//
// Layout of the directory (0700; every file 0600):
//   p-<segment number, 16 hex>.seg   priority lane     o-<...>.seg   ordinary lane
//   released                         where reading resumes in partly released files
// A segment starts with a header (magic, format version, lane, segment number, identity, CRC);
// each record carries a marker, a CRC, its length, seq, enqueue wall time, topic and payload
// (client/spool_format.hpp has the bytes).
// At Open a torn tail (a write cut by a kill or a power cut) is truncated, a damaged record is
// skipped (found again by its marker) and files of another identity, another format version or
// no format at all are counted and deleted: bad content never makes Open fail.
//
// Order: Next(lane) gives the lane's records by increasing seq, each once, beginning after a
// restart with the first one not released. Duplicates after a restart are possible (releases are
// persisted only every half segment, and by Flush); losses of appended records are not.
//
// Bound: the files stay within maxBytes. Before a batch that would go beyond, whole segments go,
// the oldest ordinary first, then the batch's own oldest ordinary records, and priority records
// only when nothing ordinary is left.
//
// Thread-safety: none; one thread at a time. Open, Append, Flush and the destructor do file I/O
// and fsync; Next reads files (one pread per 64 KiB); Release may delete a file and, every half
// segment released, saves the release position (a small atomic rewrite with fsync). Bytes, Count,
// NextSeq and Stats do no I/O. Run it on the loop's helper thread, not on the loop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/lane.hpp"
#include "utils/error.hpp"

namespace corvane::client {

struct SpoolRecord {
  uint64_t seq = 0;  // the caller's order of arrival: unique within the lane (see NextSeq)
  Lane lane = Lane::kOrdinary;  // kPriority or kOrdinary
  int64_t enqueuedAtMs = 0;     // wall time, for the caller's expiry
  std::string topic;            // the cloud topic
  std::string payload;
};

struct SpoolStats {
  uint64_t recovered = 0;       // records found at Open, not yet released
  uint64_t skippedCorrupt = 0;  // damaged records skipped (at Open, or found later by Next)
  uint64_t skippedFiles = 0;    // files of no or another format version, deleted at Open
  uint64_t cutTornBytes = 0;    // bytes of torn writes cut at Open
  uint64_t droppedForeign = 0;  // records of another identity, deleted at Open
  uint64_t droppedForRoom = 0;  // records dropped, never read, to stay within maxBytes
  uint64_t bytes = 0;           // on disk after Open
};

class Spool {
 public:
  struct Options {
    std::string dir;
    uint64_t maxBytes = uint64_t{16} << 20;
    std::string identity;  // "hubId/siteId": records of another one are dropped at Open
    // Target size of a segment file; 0: maxBytes / 32 within 16 KiB .. 4 MiB.
    uint64_t segmentBytes = 0;
  };

  // Topic plus payload of one record at most.
  static constexpr uint64_t kMaxRecordBytes = uint64_t{16} << 20;

  // Creates the directory (0700) or checks it and makes it 0700, takes its lock and recovers
  // what is there; `stats` tells what recovery found. Fails only when the directory can't be
  // used (missing parent, not a directory, not writable, locked by another process, I/O error):
  // the caller then holds messages in memory.
  static Result<std::unique_ptr<Spool>> Open(const Options& o, SpoolStats& stats);
  // Saves the release position when it moved (Flush), then closes.
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends a batch durably: one write per file touched, then fdatasync (and the directory's
  // fsync when a file was created). Within a lane, a record whose seq is not above the last one
  // written begins a new file, so each file stays in seq order. Makes room first (see Bound);
  // drops are counted in Stats().droppedForRoom. On an error (disk full, EIO) nothing of the
  // batch is kept and what was there stays intact and readable. Fails before writing anything for
  // a fan-out record or one over kMaxRecordBytes.
  Status Append(std::span<const SpoolRecord> batch);

  // The lane's next record not given yet, by increasing seq; nothing when none is left.
  std::optional<SpoolRecord> Next(Lane lane);
  // Done with a record Next gave (confirmed, expired or given up): its space may be reclaimed.
  // False when the seq is not one Next gave and that is still held (dropped for room meanwhile).
  bool Release(Lane lane, uint64_t seq);
  // Saves the release position if it moved since it was last saved (for a clean stop).
  Status Flush();

  uint64_t Bytes() const { return bytes_; }  // in files now
  // Records of the lane not released (given by Next or not).
  size_t Count(Lane lane) const;
  // Records of the lane that Next has not given yet.
  size_t Unread(Lane lane) const;
  // Above every seq written so far, across restarts: where the caller's numbering continues.
  uint64_t NextSeq() const { return lastSeq_ + 1; }
  const SpoolStats& Stats() const { return stats_; }
  const std::string& dir() const { return opt_.dir; }

 private:
  // A cached window of one segment file, so reading records costs one pread per chunk.
  struct Window {
    uint64_t owner = 0;  // segment number; 0: empty
    uint64_t base = 0;
    size_t chunk = 0;  // bytes read at once
    std::string buf;
  };
  struct Out {  // a record given by Next, waiting for Release
    uint64_t seq = 0;
    uint64_t end = 0;  // where the next readable record starts
    uint64_t bytes = 0;
    bool released = false;
  };
  struct Segment {
    uint64_t no = 0;
    Lane lane = Lane::kOrdinary;
    std::string name;
    int fd = -1;
    uint64_t size = 0;  // bytes in the file
    uint64_t headerEnd = 0;
    uint64_t firstSeq = 0;
    uint64_t lastSeq = 0;
    uint64_t records = 0;                // readable records in the file
    uint64_t read = 0;                   // given by Next (or released before this process)
    uint64_t released = 0;               // released (or before this process)
    uint64_t readOff = 0;                // the next record for Next
    uint64_t releasedOff = 0;            // everything before is released
    std::optional<uint64_t> peekSeq;     // seq of the record at readOff, once looked at
    std::deque<Out> out;                 // given by Next, in file order
    std::map<uint64_t, uint64_t> skips;  // damaged ranges found at Open: start -> end
  };
  enum class Parse { kRecord, kBad, kIoError };
  struct Parsed {
    Parse kind = Parse::kBad;
    uint64_t seq = 0;
    int64_t at = 0;
    uint64_t next = 0;
    std::string_view topic, payload;
    Error error;
  };
  struct Plan;

  explicit Spool(Options o) : opt_(std::move(o)) {}
  static size_t Idx(Lane l) { return l == Lane::kPriority ? 0 : 1; }
  std::string Path(std::string_view name) const;

  Status Recover();
  void LoadPosition(std::map<uint64_t, uint64_t>& pos);
  void ScanSegment(const std::string& name, Lane lane, uint64_t no,
                   const std::map<uint64_t, uint64_t>& pos);
  void Remove(const std::string& name);

  // `len` bytes at `off` of the file (valid until the window's next read).
  Result<std::string_view> Get(Window& w, Segment& s, uint64_t off, size_t len);
  // The record at `off`, checked, in a file whose readable part ends at `end`.
  Parsed ParseAt(Window& w, Segment& s, uint64_t off, uint64_t end);
  // The first record after `from` (found by its marker and checked), or `end`.
  Result<uint64_t> Resync(Window& w, Segment& s, uint64_t from, uint64_t end);

  bool Peek(Segment& s);
  void AdvanceRead(Segment& s, uint64_t to);
  void SkipRest(Segment& s, const Error& why);

  Plan MakePlan(std::span<const SpoolRecord> batch, const size_t skip[2]) const;
  bool DropOldest(Lane lane);
  void DeleteSegment(Segment& s);
  void MaybeDelete(Segment& s);
  Status SavePosition();

  Options opt_;
  uint64_t segmentBytes_ = 0;
  int dirFd_ = -1;
  std::map<uint64_t, Segment> segs_[2];  // by number, per lane (priority, ordinary)
  Segment* active_[2] = {nullptr, nullptr};
  std::unordered_map<uint64_t, uint64_t> given_[2];  // seq -> segment, given by Next
  Window cache_[2];
  uint64_t bytes_ = 0;
  uint64_t nextSegNo_ = 1;
  uint64_t lastSeq_ = 0;
  uint64_t releasedSinceSave_ = 0;
  bool positionDirty_ = false;
  bool positionWarned_ = false;
  SpoolStats stats_;
};

}  // namespace corvane::client
