#include "client/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/host.hpp"

namespace corvane::client {

namespace {

constexpr uint16_t kVersion = 1;
constexpr char kFileMagic[8] = {'C', 'V', 'S', 'P', 'O', 'O', 'L', '\n'};
constexpr char kPosMagic[8] = {'C', 'V', 'S', 'P', 'P', 'O', 'S', '\n'};
// Starts every record, so that reading can find the next one after a damaged one.
constexpr char kMarker[4] = {'\xc5', 'R', 'e', 'c'};
constexpr size_t kFileFixed = 24;  // magic, version, lane, -, identity length, -, number
constexpr size_t kRecHead = 32;    // marker, crc, length, topic length, flags, seq, time
constexpr size_t kScanChunk = size_t{256} << 10;
constexpr size_t kReadChunk = size_t{64} << 10;
constexpr char kPositionFile[] = "released";

void Put16(std::string& b, uint16_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void Put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
uint64_t GetLe(const char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint16_t Get16(const char* p) {
  return static_cast<uint16_t>(GetLe(p, 2));
}
uint32_t Get32(const char* p) {
  return static_cast<uint32_t>(GetLe(p, 4));
}
uint64_t Get64(const char* p) {
  return GetLe(p, 8);
}

uint32_t Crc(const char* p, size_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    const uInt step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    c = crc32(c, reinterpret_cast<const Bytef*>(p), step);
    p += step;
    n -= step;
  }
  return static_cast<uint32_t>(c);
}

std::string SysText(std::string_view op, std::string_view what, int err) {
  return fmt::format("{} {}: {}", op, what, std::strerror(err));
}

char LaneChar(Lane l) {
  return l == Lane::kPriority ? 'p' : 'o';
}

std::string SegmentName(Lane l, uint64_t no) {
  return fmt::format("{}-{:016x}.seg", LaneChar(l), no);
}

// "p-<16 hex>.seg" / "o-<16 hex>.seg"; nothing for any other name.
std::optional<std::pair<Lane, uint64_t>> ParseName(std::string_view name) {
  if (name.size() != 2 + 16 + 4 || name[1] != '-' || name.substr(18) != ".seg") return {};
  Lane lane;
  if (name[0] == 'p') {
    lane = Lane::kPriority;
  } else if (name[0] == 'o') {
    lane = Lane::kOrdinary;
  } else {
    return {};
  }
  uint64_t no = 0;
  for (char c : name.substr(2, 16)) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return {};
    }
    no = (no << 4) | static_cast<uint64_t>(d);
  }
  if (no == 0) return {};
  return std::make_pair(lane, no);
}

uint64_t RecordBytes(const SpoolRecord& r) {
  return kRecHead + r.topic.size() + r.payload.size();
}

void EncodeRecord(std::string& b, const SpoolRecord& r) {
  b.append(kMarker, sizeof(kMarker));
  const size_t crcAt = b.size();
  Put32(b, 0);
  Put32(b, static_cast<uint32_t>(r.topic.size() + r.payload.size()));
  Put16(b, static_cast<uint16_t>(r.topic.size()));
  Put16(b, 0);
  Put64(b, r.seq);
  Put64(b, static_cast<uint64_t>(r.enqueuedAtMs));
  b += r.topic;
  b += r.payload;
  const uint32_t crc = Crc(b.data() + crcAt + 4, b.size() - crcAt - 4);
  for (int i = 0; i < 4; ++i) b[crcAt + static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
}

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
  s->segmentBytes_ = o.segmentBytes != 0 ? o.segmentBytes
                                         : std::clamp<uint64_t>(o.maxBytes / 32, uint64_t{16} << 10,
                                                                uint64_t{4} << 20);
  s->cache_[0].chunk = s->cache_[1].chunk = kReadChunk;
  const std::string what = "spool directory " + o.dir;
  if (::mkdir(o.dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
  }
  s->dirFd_ = ::open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->dirFd_ < 0) return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
  struct stat st {};
  if (::fstat(s->dirFd_, &st) != 0) return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
  // Held messages are the hub's own business: nobody else reads them.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(s->dirFd_, 0700) != 0) {
    return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
  }
  if (::faccessat(s->dirFd_, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return Fail(fmt::format("{}: {}", what, std::strerror(errno)));
  }
  // Two processes appending to one spool would tear each other's files.
  if (::flock(s->dirFd_, LOCK_EX | LOCK_NB) != 0) {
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

Status Spool::Recover() {
  std::map<uint64_t, uint64_t> pos;
  LoadPosition(pos);

  std::vector<std::tuple<uint64_t, Lane, std::string>> found;
  const int dfd = ::dup(dirFd_);
  if (dfd < 0) return Fail(SysText("spool directory", opt_.dir, errno));
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    const int err = errno;
    ::close(dfd);
    return Fail(SysText("spool directory", opt_.dir, err));
  }
  ::rewinddir(d);
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (auto p = ParseName(e->d_name)) found.emplace_back(p->second, p->first, e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(SysText("spool directory", opt_.dir, err));
  std::sort(found.begin(), found.end());

  for (const auto& [no, lane, name] : found) {
    nextSegNo_ = std::max(nextSegNo_, no + 1);
    ScanSegment(name, lane, no, pos);
  }
  uint64_t dropped = stats_.droppedForRoom;
  while (bytes_ > opt_.maxBytes && (DropOldest(Lane::kOrdinary) || DropOldest(Lane::kPriority))) {
  }
  dropped = stats_.droppedForRoom - dropped;
  if (dropped > 0) {
    spdlog::warn("<spool> Dropped {} held messages to keep within {} bytes", dropped,
                 opt_.maxBytes);
  }
  if (stats_.recovered > 0) {
    spdlog::info("<spool> Recovered {} held messages ({} priority) from {}", stats_.recovered,
                 Count(Lane::kPriority), opt_.dir);
  }
  return {};
}

void Spool::LoadPosition(std::map<uint64_t, uint64_t>& pos) {
  const std::string path = Path(kPositionFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  auto text = ReadWholeFile(path, 1 << 20);
  bool ok = text.has_value();
  std::string_view b = ok ? std::string_view(*text) : std::string_view();
  uint32_t n = 0;
  if (ok) {
    ok = b.size() >= 32 + 4 && std::memcmp(b.data(), kPosMagic, 8) == 0 &&
         Get16(b.data() + 8) == kVersion;
  }
  if (ok) {
    n = Get32(b.data() + 12);
    ok = b.size() == 32 + size_t{n} * 16 + 4 &&
         Crc(b.data(), b.size() - 4) == Get32(b.data() + b.size() - 4);
  }
  if (!ok) {
    spdlog::warn(
        "<spool> Ignored a damaged release position in {}: released messages may be "
        "sent again",
        opt_.dir);
    return;
  }
  nextSegNo_ = std::max<uint64_t>(nextSegNo_, Get64(b.data() + 16));
  lastSeq_ = std::max(lastSeq_, Get64(b.data() + 24));
  for (uint32_t i = 0; i < n; ++i) {
    const char* e = b.data() + 32 + size_t{i} * 16;
    pos[Get64(e)] = Get64(e + 8);
  }
}

void Spool::Remove(const std::string& name) {
  ::unlinkat(dirFd_, name.c_str(), 0);
}

void Spool::ScanSegment(const std::string& name, Lane lane, uint64_t no,
                        const std::map<uint64_t, uint64_t>& pos) {
  const int fd = ::openat(dirFd_, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    spdlog::warn("<spool> Skipped {}: {}", Path(name),
                 fd < 0 ? std::strerror(errno) : "not a regular file");
    if (fd >= 0) ::close(fd);
    ++stats_.skippedFiles;
    return;
  }
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);

  Segment s;
  s.no = no;
  s.lane = lane;
  s.name = name;
  s.fd = fd;
  s.size = static_cast<uint64_t>(st.st_size);
  Window w;
  w.chunk = kScanChunk;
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
      spdlog::error("<spool> Skipped {}: {}", Path(name), h.error());
      ++stats_.skippedFiles;
      ::close(fd);
      return;
    }
    head = std::string(*h);
  }
  if (s.size < kFileFixed) {
    stats_.cutTornBytes += s.size;
    return drop("");
  }
  if (std::memcmp(head.data(), kFileMagic, 8) != 0) return drop("not a spool file");
  if (const uint16_t v = Get16(head.data() + 8); v != kVersion) {
    return drop(fmt::format("format version {}", v));
  }
  const size_t idLen = Get16(head.data() + 12);
  s.headerEnd = kFileFixed + idLen + 4;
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
  if (Crc(hp, s.headerEnd - 4) != Get32(hp + s.headerEnd - 4) ||
      static_cast<uint8_t>(hp[10]) != Idx(lane) || Get64(hp + 16) != no) {
    return drop("its header is damaged");
  }
  const bool foreign = std::string_view(hp + kFileFixed, idLen) != opt_.identity;

  // The records. Only the last write of a file can be torn (cut at its end); damage elsewhere
  // costs the damaged record alone.
  const auto p = pos.find(no);
  const uint64_t resumeAt = p == pos.end() ? 0 : p->second;
  bool resumeFound = false;
  uint64_t before = 0;
  uint64_t off = s.headerEnd;
  for (;;) {
    if (off == resumeAt) {
      resumeFound = true;
      before = s.records;
    }
    if (off >= s.size) break;
    Parsed r = ParseAt(w, s, off, s.size);
    if (r.kind == Parse::kRecord) {
      if (s.records == 0) s.firstSeq = r.seq;
      s.lastSeq = std::max(s.lastSeq, r.seq);
      ++s.records;
      off = r.next;
      continue;
    }
    Result<uint64_t> next =
        r.kind == Parse::kIoError ? Result<uint64_t>(Fail(r.error)) : Resync(w, s, off, s.size);
    if (!next) {
      // Unreadable, not invalid: left as it is, and skipped.
      spdlog::error("<spool> Skipped the rest of {} from offset {}: {}", Path(name), off,
                    next.error());
      ++stats_.skippedCorrupt;
      s.skips[off] = s.size;
      break;
    }
    if (*next >= s.size) {
      spdlog::warn("<spool> Cut {} bytes of a torn write from {}", s.size - off, Path(name));
      stats_.cutTornBytes += s.size - off;
      if (!foreign && (::ftruncate(fd, static_cast<off_t>(off)) != 0 || ::fdatasync(fd) != 0)) {
        spdlog::warn("<spool> Could not cut {}: {}", Path(name), std::strerror(errno));
      }
      s.size = off;
      continue;  // off == size: the end
    }
    spdlog::warn("<spool> Skipped an unreadable record in {} at offset {}", Path(name), off);
    ++stats_.skippedCorrupt;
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
  if (!resumeFound) before = 0;
  s.readOff = s.releasedOff = resumeFound ? resumeAt : s.headerEnd;
  s.read = s.released = before;
  if (s.records == before) return drop("");  // everything in it released, or nothing there
  stats_.recovered += s.records - before;
  bytes_ += s.size;
  ::close(fd);
  s.fd = -1;  // opened again to read
  segs_[Idx(lane)].emplace(no, std::move(s));
}

Result<std::string_view> Spool::Get(Window& w, Segment& s, uint64_t off, size_t len) {
  if (w.owner == s.no && off >= w.base && off + len <= w.base + w.buf.size()) {
    return std::string_view(w.buf).substr(off - w.base, len);
  }
  if (off + len > s.size) return Fail(fmt::format("read {}: beyond its end", Path(s.name)));
  if (s.fd < 0) {
    s.fd = ::openat(dirFd_, s.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (s.fd < 0) return Fail(SysText("open", Path(s.name), errno));
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(len, w.chunk), s.size - off));
  // A window grown for a large record does not stay large.
  if (w.buf.capacity() > 4 * w.chunk && want <= w.chunk) std::string().swap(w.buf);
  w.owner = 0;
  w.buf.resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(s.fd, w.buf.data() + got, want - got, static_cast<off_t>(off + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysText("read", Path(s.name), errno));
    if (n == 0) return Fail(fmt::format("read {}: file shorter than expected", Path(s.name)));
    got += static_cast<size_t>(n);
  }
  w.owner = s.no;
  w.base = off;
  return std::string_view(w.buf).substr(0, len);
}

Spool::Parsed Spool::ParseAt(Window& w, Segment& s, uint64_t off, uint64_t end) {
  Parsed r;
  if (end < off || end - off < kRecHead) return r;
  auto h = Get(w, s, off, kRecHead);
  if (!h) {
    r.kind = Parse::kIoError;
    r.error = h.error();
    return r;
  }
  const char* p = h->data();
  if (std::memcmp(p, kMarker, 4) != 0) return r;
  const uint32_t crc = Get32(p + 4);
  const uint64_t len = Get32(p + 8);
  const uint64_t topicLen = Get16(p + 12);
  if (topicLen > len || len > kMaxRecordBytes || len > end - off - kRecHead) return r;
  auto full = Get(w, s, off, kRecHead + len);
  if (!full) {
    r.kind = Parse::kIoError;
    r.error = full.error();
    return r;
  }
  p = full->data();
  if (Crc(p + 8, kRecHead - 8 + len) != crc) return r;
  r.kind = Parse::kRecord;
  r.seq = Get64(p + 16);
  r.at = static_cast<int64_t>(Get64(p + 24));
  r.topic = full->substr(kRecHead, topicLen);
  r.payload = full->substr(kRecHead + topicLen);
  r.next = off + kRecHead + len;
  return r;
}

Result<uint64_t> Spool::Resync(Window& w, Segment& s, uint64_t from, uint64_t end) {
  uint64_t at = from + 1;
  while (at + kRecHead <= end) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(w.chunk, end - at));
    auto v = Get(w, s, at, n);
    if (!v) return Fail(v.error());
    const void* hit = ::memmem(v->data(), v->size(), kMarker, sizeof(kMarker));
    if (hit == nullptr) {
      at += n - (sizeof(kMarker) - 1);
      continue;
    }
    const uint64_t c = at + static_cast<uint64_t>(static_cast<const char*>(hit) - v->data());
    Parsed p = ParseAt(w, s, c, end);
    if (p.kind == Parse::kIoError) return Fail(p.error);
    if (p.kind == Parse::kRecord) return c;
    at = c + 1;
  }
  return end;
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
    s.releasedOff = to;
  } else {
    s.out.back().end = to;
  }
  s.readOff = to;
  s.peekSeq.reset();
}

void Spool::SkipRest(Segment& s, const Error& why) {
  const uint64_t unread = s.records - std::min(s.read, s.records);
  spdlog::error("<spool> Skipped {} unread held messages of {}: {}", unread, Path(s.name), why);
  stats_.skippedCorrupt += unread;
  s.read += unread;
  s.released += unread;
  AdvanceRead(s, s.size);
}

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
    if (s.read < s.records) {
      ++s.read;
      ++s.released;
    }
    AdvanceRead(s, *next);
  }
  return false;
}

std::optional<SpoolRecord> Spool::Next(Lane lane) {
  if (lane == Lane::kFanout) return std::nullopt;
  const size_t l = Idx(lane);
  for (;;) {
    Segment* best = nullptr;
    std::vector<uint64_t> skippedAway;  // files whose rest turned out unreadable
    for (auto& [no, s] : segs_[l]) {
      if (s.readOff >= s.size) continue;
      if (!s.peekSeq && !Peek(s)) {
        if (s.releasedOff >= s.size && s.out.empty()) skippedAway.push_back(no);
        continue;
      }
      if (best == nullptr || *s.peekSeq < *best->peekSeq) best = &s;
    }
    for (uint64_t no : skippedAway) DeleteSegment(segs_[l].at(no));
    if (best == nullptr) return std::nullopt;
    Segment& s = *best;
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
  auto g = given_[l].find(seq);
  if (g == given_[l].end()) return false;
  const uint64_t no = g->second;
  given_[l].erase(g);
  auto it = segs_[l].find(no);
  if (it == segs_[l].end()) return false;
  Segment& s = it->second;
  auto o = std::lower_bound(s.out.begin(), s.out.end(), seq,
                            [](const Out& a, uint64_t v) { return a.seq < v; });
  if (o == s.out.end() || o->seq != seq || o->released) return false;
  o->released = true;
  ++s.released;
  while (!s.out.empty() && s.out.front().released) {
    s.releasedOff = s.out.front().end;
    releasedSinceSave_ += s.out.front().bytes;
    s.out.pop_front();
    positionDirty_ = true;
  }
  MaybeDelete(s);
  if (releasedSinceSave_ >= segmentBytes_ / 2) (void)SavePosition();
  return true;
}

void Spool::MaybeDelete(Segment& s) {
  if (s.releasedOff >= s.size && s.out.empty()) DeleteSegment(s);
}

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

Status Spool::SavePosition() {
  std::string b(kPosMagic, sizeof(kPosMagic));
  Put16(b, kVersion);
  Put16(b, 0);
  const size_t countAt = b.size();
  Put32(b, 0);
  Put64(b, nextSegNo_);
  Put64(b, lastSeq_);
  uint32_t n = 0;
  for (const auto& lane : segs_) {
    for (const auto& [no, s] : lane) {
      if (s.releasedOff <= s.headerEnd) continue;
      Put64(b, no);
      Put64(b, s.releasedOff);
      ++n;
    }
  }
  for (int i = 0; i < 4; ++i) b[countAt + static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
  Put32(b, Crc(b.data(), b.size()));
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

Spool::Plan Spool::MakePlan(std::span<const SpoolRecord> batch, const size_t skip[2]) const {
  Plan plan;
  const uint64_t headBytes = kFileFixed + opt_.identity.size() + 4;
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
      t.buf.append(kFileMagic, sizeof(kFileMagic));
      Put16(t.buf, kVersion);
      t.buf.push_back(static_cast<char>(Idx(piece.lane)));
      t.buf.push_back(0);
      Put16(t.buf, static_cast<uint16_t>(opt_.identity.size()));
      Put16(t.buf, 0);
      Put64(t.buf, t.no);
      t.buf += opt_.identity;
      Put32(t.buf, Crc(t.buf.data(), t.buf.size()));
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
      if (::fchmod(t.fd, 0600) != 0) {
        st = Fail(SysText("spool chmod", Path(t.name), errno));
        break;
      }
    }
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
  if (st && created && ::fsync(dirFd_) != 0) st = Fail(SysText("spool sync", opt_.dir, errno));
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
      s.headerEnd = kFileFixed + opt_.identity.size() + 4;
      s.size = s.headerEnd;
      s.readOff = s.releasedOff = s.headerEnd;
      s.firstSeq = t.piece->recs.front()->seq;
      seg = &segs_[l].emplace(t.no, std::move(s)).first->second;
      // The previous file of the lane is complete: no more writes to it.
      if (active_[l] != nullptr && active_[l]->fd >= 0) {
        ::close(active_[l]->fd);
        active_[l]->fd = -1;
      }
    }
    const uint64_t added = t.buf.size() - (t.seg == nullptr ? seg->headerEnd : 0);
    seg->size += added;
    bytes_ += t.seg == nullptr ? t.buf.size() : added;
    seg->records += t.piece->recs.size();
    seg->lastSeq = t.piece->recs.back()->seq;
    lastSeq_ = std::max(lastSeq_, seg->lastSeq);
    active_[l] = seg;
  }
  stats_.droppedForRoom += skip[0] + skip[1];
  return {};
}

}  // namespace corvane::client
