/*
 * Rebuilds the spool's in-memory state from its directory at open, and reads records out of
 * segment files at any offset. Recover loads the saved release position and lists the segment
 * files in number order. For each file, ScanSegment checks the header, walks the records, cuts a
 * torn tail and notes damaged ranges in the segment's skips. It then registers the file with read
 * and release offsets taken from the position. Get serves reads through a Window that caches one
 * chunk of one segment. ParseAt checks a single record's bounds and CRC, and Resync searches
 * forward for the next marker that starts a valid record.
 */
#include "client/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client/spool_format.hpp"
#include "utils/host.hpp"

// Reading the files: recovery at Open, and records at any offset for Next.

namespace corvane::client {

using namespace spoolfile;

namespace {
// Each window read fetches at least 256 KiB, so scanning many small records costs few pread calls.
constexpr size_t kScanChunk = size_t{256} << 10;
}  // namespace

Status Spool::Recover() {
  // Maps each segment number to its resume offset. It stays empty when the position file is
  // missing or damaged, and then every record found counts as unreleased.
  std::map<uint64_t, uint64_t> pos;
  LoadPosition(pos);

  std::vector<std::tuple<uint64_t, Lane, std::string>> found;
  // fdopendir takes over the descriptor and closedir closes it, so a duplicate is used and dirFd_
  // stays open for the later openat calls.
  const int dfd = ::dup(dirFd_);
  if (dfd < 0) return Fail(SysText("spool directory", opt_.dir, errno));
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    const int err = errno;
    ::close(dfd);
    return Fail(SysText("spool directory", opt_.dir, err));
  }
  ::rewinddir(d);
  // readdir returns null both at the end and on error, so errno is cleared first; a nonzero value
  // afterwards means the listing failed.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    // Tuples put the number first, so the sort orders files by segment number, then lane, then
    // name.
    if (auto p = ParseName(e->d_name)) found.emplace_back(p->second, p->first, e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SysText("spool directory", opt_.dir, err));
  std::sort(found.begin(), found.end());

  for (const auto& [no, lane, name] : found) {
    // The next segment number ends one past the highest number found, including files that
    // ScanSegment goes on to remove.
    nextSegNo_ = std::max(nextSegNo_, no + 1);
    ScanSegment(name, lane, no, pos);
  }
  uint64_t dropped = stats_.droppedForRoom;
  // DropOldest does the work, ordinary lane first. The loop ends once bytes_ is within
  // opt_.maxBytes or both calls return false.
  while (bytes_ > opt_.maxBytes && (DropOldest(Lane::kOrdinary) || DropOldest(Lane::kPriority))) {
  }
  // The change in the counter is the number of records dropped by this loop alone.
  dropped = stats_.droppedForRoom - dropped;
  if (dropped > 0) {
    spdlog::warn("<spool> Dropped {} held messages to keep within {} bytes", dropped,
                 opt_.maxBytes);
  }
  if (stats_.recovered > 0) {
    spdlog::info("<spool> Recovered {} held messages ({} priority) from {}",
                 Count(Lane::kPriority) + Count(Lane::kOrdinary), Count(Lane::kPriority), opt_.dir);
  }
  return {};
}

void Spool::LoadPosition(std::map<uint64_t, uint64_t>& pos) {
  const std::string path = Path(kPositionFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // Passes a size limit of 1 << 20 bytes. A read failure and a decode failure both lead to the
  // same warning.
  auto text = ReadWholeFile(path, 1 << 20);
  auto p = text ? DecodePosition(*text) : std::nullopt;
  if (!p) {
    spdlog::warn(
        "<spool> Ignored a damaged release position in {}: released messages may be "
        "sent again",
        opt_.dir);
    return;
  }
  // max keeps any larger value already set, so the position never moves numbering backwards.
  nextSegNo_ = std::max(nextSegNo_, p->nextSegment);
  lastSeq_ = std::max(lastSeq_, p->lastSeq);
  pos = std::move(p->resume);
}

void Spool::ScanSegment(const std::string& name, Lane lane, uint64_t no,
                        const std::map<uint64_t, uint64_t>& pos) {
  // O_RDWR is needed because a torn tail may be truncated. O_NOFOLLOW makes a symlink with a
  // segment's name fail to open, so it is skipped.
  const int fd = ::openat(dirFd_, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    spdlog::warn("<spool> Skipped {}: {}", Path(name),
                 fd < 0 ? std::strerror(errno) : "not a regular file");
    if (fd >= 0) ::close(fd);
    ++stats_.skippedFiles;
    return;
  }
  // A segment with other permission bits is narrowed to owner read/write; a failed fchmod is
  // ignored.
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);

  Segment s;
  s.no = no;
  s.lane = lane;
  s.name = name;
  s.fd = fd;
  s.size = static_cast<uint64_t>(st.st_size);
  Window w;
  w.chunk = kScanChunk;
  // Closes and removes the file. An empty reason marks an expected removal (torn creation, all
  // released, foreign), which is not counted as a skipped file.
  auto drop = [&](std::string_view why) {
    if (!why.empty()) {
      spdlog::warn("<spool> Skipped {}: {}", Path(name), why);
      ++stats_.skippedFiles;
    }
    ::close(fd);
    Remove(name);
  };

  // The header: a file shorter than its header was cut while it was being created.
  std::string head;
  if (s.size >= kFileFixed) {
    auto h = Get(w, s, 0, kFileFixed);
    if (!h) {
      // On an I/O failure the file is closed but left on disk, unlike drop, which removes it.
      spdlog::error("<spool> Skipped {}: {}", Path(name), h.error());
      ++stats_.skippedFiles;
      ::close(fd);
      return;
    }
    head = std::string(*h);
  }
  // A file shorter than 24 bytes has its bytes counted as torn and is removed without a warning.
  if (s.size < kFileFixed) {
    stats_.cutTornBytes += s.size;
    return drop("");
  }
  const FileHead fh = DecodeFixed(head.data());
  if (!fh.magic) return drop("not a spool file");
  if (fh.version != kVersion) return drop(fmt::format("format version {}", fh.version));
  const size_t idLen = fh.identityBytes;
  s.headerEnd = HeaderBytes(idLen);
  // A header plus identity plus CRC that runs past the file's end is treated the same way as a cut
  // creation.
  if (s.size < s.headerEnd) {
    stats_.cutTornBytes += s.size;
    return drop("");
  }
  auto full = Get(w, s, 0, s.headerEnd);
  if (!full) {
    spdlog::error("<spool> Skipped {}: {}", Path(name), full.error());
    ++stats_.skippedFiles;
    ::close(fd);
    return;
  }
  const char* hp = full->data();
  // Lane and number in the header must match the file name; otherwise the file would be ordered or
  // laned wrongly.
  if (!HeaderIntact(hp, s.headerEnd) || fh.lane != Idx(lane) || fh.no != no) {
    return drop("its header is damaged");
  }
  // A foreign file is still scanned so that its records can be counted. It is never truncated, and
  // it is removed after the scan.
  const bool foreign = std::string_view(hp + kFileFixed, idLen) != opt_.identity;

  // The records. Only the last write of a file can be torn (cut at its end); damage elsewhere
  // costs the damaged record alone.
  const auto p = pos.find(no);
  // An offset of 0 can never match, because off starts at headerEnd (at least 28). A segment
  // without an entry therefore resumes at its header end.
  const uint64_t resumeAt = p == pos.end() ? 0 : p->second;
  bool resumeFound = false;
  uint64_t before = 0;
  uint64_t off = s.headerEnd;
  for (;;) {
    // This check comes before the end test, so a resume offset equal to the file's end (all
    // records released) is still found. before counts the records ahead of it.
    if (off == resumeAt) {
      resumeFound = true;
      before = s.records;
    }
    if (off >= s.size) break;
    Parsed r = ParseAt(w, s, off, s.size);
    if (r.kind == Parse::kRecord) {
      if (s.records == 0) s.firstSeq = r.seq;
      // max keeps the highest seq even if records are not in ascending order.
      s.lastSeq = std::max(s.lastSeq, r.seq);
      ++s.records;
      off = r.next;
      continue;
    }
    // An I/O error is not searched past; it ends the scan as unreadable, unlike invalid bytes,
    // which are resynced.
    Result<uint64_t> next =
        r.kind == Parse::kIoError ? Result<uint64_t>(Fail(r.error)) : Resync(w, s, off, s.size);
    if (!next) {
      // Unreadable, not invalid: left as it is, and skipped.
      spdlog::error("<spool> Skipped the rest of {} from offset {}: {}", Path(name), off,
                    next.error());
      ++stats_.skippedCorrupt;
      // The rest of the file is recorded in skips as a damaged range from off to the end.
      s.skips[off] = s.size;
      break;
    }
    // Resync reaching the end means no valid record follows, so the bytes from off are a torn last
    // write. Example: size 1000 with valid records ending at 940 cuts 60 bytes, and size becomes
    // 940.
    if (*next >= s.size) {
      spdlog::warn("<spool> Cut {} bytes of a torn write from {}", s.size - off, Path(name));
      stats_.cutTornBytes += s.size - off;
      // A foreign file is left untouched. A failed cut only logs, and size is still lowered so the
      // tail is ignored in memory.
      if (!foreign && (::ftruncate(fd, static_cast<off_t>(off)) != 0 || ::fdatasync(fd) != 0)) {
        spdlog::warn("<spool> Could not cut {}: {}", Path(name), std::strerror(errno));
      }
      s.size = off;
      // The next pass still runs the resume check, since off may equal resumeAt, and then breaks.
      continue;  // off == size: the end
    }
    spdlog::warn("<spool> Skipped an unreadable record in {} at offset {}", Path(name), off);
    ++stats_.skippedCorrupt;
    // Only the bytes between off and the next valid record are lost.
    s.skips[off] = *next;
    off = *next;
  }

  if (foreign) {
    spdlog::warn("<spool> Dropped {} held messages of another hub or site ({})", s.records,
                 Path(name));
    stats_.droppedForeign += s.records;
    return drop("");
  }
  lastSeq_ = std::max(lastSeq_, s.lastSeq);
  // A resume offset that is not a record boundary of this file is ignored, and every record counts
  // as unread from the header on.
  if (!resumeFound) before = 0;
  s.readOff = s.releasedOff = resumeFound ? resumeAt : s.headerEnd;
  s.read = s.released = before;
  // Example: 10 records with the resume offset after the tenth gives before = 10, so the file is
  // removed. A file holding only a header is removed the same way.
  if (s.records == before) return drop("");  // everything in it released, or nothing there
  stats_.recovered += s.records - before;
  // The whole file size, header included, counts toward bytes_.
  bytes_ += s.size;
  ::close(fd);
  // The file is closed so that scanning keeps no descriptor per segment; Get reopens it read-only
  // when it is needed.
  s.fd = -1;  // opened again to read
  segs_[Idx(lane)].emplace(no, std::move(s));
}

// The returned view points into w.buf and is valid only until the next Get on the same window.
Result<std::string_view> Spool::Get(Window& w, Segment& s, uint64_t off, size_t len) {
  // A hit needs the window to hold this segment and cover the whole range.
  if (w.owner == s.no && off >= w.base && off + len <= w.base + w.buf.size()) {
    return std::string_view(w.buf).substr(off - w.base, len);
  }
  if (off + len > s.size) return Fail(fmt::format("read {}: beyond its end", Path(s.name)));
  if (s.fd < 0) {
    s.fd = ::openat(dirFd_, s.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (s.fd < 0) return Fail(SysText("open", Path(s.name), errno));
  }
  // Reads at least one chunk but never past s.size. Example: len 32 at offset 100 of a 5000-byte
  // file, with a 256 KiB chunk, reads 4900 bytes.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(len, w.chunk), s.size - off));
  // A window grown for a large record does not stay large.
  if (w.buf.capacity() > 4 * w.chunk && want <= w.chunk) std::string().swap(w.buf);
  // The owner is cleared first, so a failed read leaves no window marked valid over partial data.
  w.owner = 0;
  w.buf.resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(s.fd, w.buf.data() + got, want - got, static_cast<off_t>(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysText("read", Path(s.name), errno));
    // A zero read means the file is shorter than s.size says.
    if (n == 0) return Fail(fmt::format("read {}: file shorter than expected", Path(s.name)));
    got += static_cast<size_t>(n);
  }
  w.owner = s.no;
  w.base = off;
  return std::string_view(w.buf).substr(0, len);
}

Spool::Parsed Spool::ParseAt(Window& w, Segment& s, uint64_t off, uint64_t end) {
  Parsed r;
  // A default Parsed means no valid record here. Fewer than 32 bytes left cannot hold one.
  if (end < off || end - off < kRecHead) return r;
  auto h = Get(w, s, off, kRecHead);
  if (!h) {
    r.kind = Parse::kIoError;
    r.error = h.error();
    return r;
  }
  const auto head = DecodeRecordHead(h->data());
  if (!head) return r;
  const uint64_t len = head->len;
  // These bounds are checked before the body is read. The topic must fit in len, len may not
  // exceed kMaxRecordBytes, and the record must end by end, so a damaged length is rejected early.
  if (head->topicLen > len || len > kMaxRecordBytes || len > end - off - kRecHead) return r;
  auto full = Get(w, s, off, kRecHead + len);
  if (!full) {
    r.kind = Parse::kIoError;
    r.error = full.error();
    return r;
  }
  if (!RecordIntact(full->data(), *head)) return r;
  r.kind = Parse::kRecord;
  r.seq = head->seq;
  r.at = head->at;
  // Topic and payload are views into the window's buffer and become invalid at the next Get on w.
  r.topic = full->substr(kRecHead, head->topicLen);
  r.payload = full->substr(kRecHead + head->topicLen);
  r.next = off + kRecHead + len;
  return r;
}

Result<uint64_t> Spool::Resync(Window& w, Segment& s, uint64_t from, uint64_t end) {
  // The search starts one byte past from, so the damaged record's own marker is not found again.
  uint64_t at = from + 1;
  while (at + kRecHead <= end) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(w.chunk, end - at));
    auto v = Get(w, s, at, n);
    if (!v) return Fail(v.error());
    const void* hit = ::memmem(v->data(), v->size(), kMarker, sizeof(kMarker));
    if (hit == nullptr) {
      // The last three bytes are kept so that a marker split across two chunks is still found.
      // Example: a full 262144-byte chunk advances at by 262141.
      at += n - (sizeof(kMarker) - 1);
      continue;
    }
    const uint64_t c = at + static_cast<uint64_t>(static_cast<const char*>(hit) - v->data());
    Parsed p = ParseAt(w, s, c, end);
    if (p.kind == Parse::kIoError) return Fail(p.error);
    if (p.kind == Parse::kRecord) return c;
    // Marker bytes inside a payload or inside another damaged record are passed over, and the
    // search goes on one byte later.
    at = c + 1;
  }
  // Returning end means no later valid record exists, and ScanSegment treats the rest as a torn
  // tail.
  return end;
}

}  // namespace corvane::client
