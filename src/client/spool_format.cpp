/*
 * Encodes and decodes the spool's on-disk byte layouts: segment file names, segment headers,
 * records and the position file. Integers are written little-endian one byte at a time by the Put
 * helpers and read back through GetLe, so the layout does not depend on the host's byte order.
 * Each encoder appends a CRC-32 over the bytes it covers, and the matching check (HeaderIntact,
 * RecordIntact, DecodePosition) recomputes it over the same span. The functions keep no state;
 * callers must pass buffers at least as long as the fixed sizes declared in the header.
 */
#include "client/spool_format.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "client/spool.hpp"

namespace corvane::client::spoolfile {

namespace {

constexpr char kFileMagic[8] = {'C', 'V', 'S', 'P', 'O', 'O', 'L', '\n'};
constexpr char kPosMagic[8] = {'C', 'V', 'S', 'P', 'P', 'O', 'S', '\n'};
// The fixed fields before the position entries: 8 magic, 2 version, 2 zero, 4 entry count, 8 next
// segment and 8 last seq, 32 bytes in all.
constexpr size_t kPosFixed = 32;

void Put16(std::string& b, uint16_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void Put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
// Overwrites bytes that already exist, so the caller must have reserved at..at+3 beforehand, as
// EncodeRecord does with a zero placeholder.
void Set32(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
// Walks from the most significant byte down, shifting left each time; for example, bytes 01 02
// give 0x0201.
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

}  // namespace

uint32_t Crc(const char* p, size_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  while (n > 0) {
    // zlib's crc32 takes a uInt length, so long inputs go in slices of at most 2^30 bytes with the
    // running value chained, which gives the same CRC as a single call.
    const uInt step = static_cast<uInt>(std::min<size_t>(n, size_t{1} << 30));
    c = crc32(c, reinterpret_cast<const Bytef*>(p), step);
    p += step;
    n -= step;
  }
  return static_cast<uint32_t>(c);
}

std::string SysText(std::string_view op, std::string_view what, int err) {
  return fmt::format("{} {}: {}", op, what, std::strerror(err));
}

std::string SegmentName(Lane lane, uint64_t no) {
  // Example: the priority lane with number 26 gives "p-000000000000001a.seg". The fixed width of
  // 16 digits lets ParseName require exactly 22 characters.
  return fmt::format("{}-{:016x}.seg", lane == Lane::kPriority ? 'p' : 'o', no);
}

std::optional<std::pair<Lane, uint64_t>> ParseName(std::string_view name) {
  // 22 is one lane letter, the dash, 16 hex digits and ".seg". Upper-case hex digits are refused,
  // so only names in SegmentName's form pass.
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
  // A name whose number is zero is not taken as a segment.
  if (no == 0) return {};
  return std::make_pair(lane, no);
}

std::string EncodeHeader(Lane lane, uint64_t no, std::string_view identity) {
  std::string b(kFileMagic, sizeof(kFileMagic));
  Put16(b, kVersion);
  b.push_back(static_cast<char>(lane == Lane::kPriority ? 0 : 1));
  b.push_back(0);
  Put16(b, static_cast<uint16_t>(identity.size()));
  Put16(b, 0);
  Put64(b, no);
  b += identity;
  // The CRC covers the magic through the identity, so a reader needs HeaderBytes(identity length)
  // = 24 + identity + 4 to find it.
  Put32(b, Crc(b.data(), b.size()));
  return b;
}

// p must hold kFileFixed bytes. A wrong magic only clears the flag, leaving the caller to choose
// its message; bytes 11, 14 and 15 are not checked.
FileHead DecodeFixed(const char* p) {
  FileHead h;
  h.magic = std::memcmp(p, kFileMagic, sizeof(kFileMagic)) == 0;
  h.version = Get16(p + 8);
  h.lane = static_cast<uint8_t>(p[10]);
  h.identityBytes = Get16(p + 12);
  h.no = Get64(p + 16);
  return h;
}

// headerBytes must be at least 4, because its last four bytes are the stored CRC.
bool HeaderIntact(const char* p, size_t headerBytes) {
  return Crc(p, headerBytes - 4) == Get32(p + headerBytes - 4);
}

uint64_t RecordBytes(const SpoolRecord& r) {
  return kRecHead + r.topic.size() + r.payload.size();
}

void EncodeRecord(std::string& b, const SpoolRecord& r) {
  b.append(kMarker, sizeof(kMarker));
  // The CRC slot is written as zero and filled in last, because it covers bytes that follow it and
  // that are not known until topic and payload are appended.
  const size_t crcAt = b.size();
  Put32(b, 0);
  Put32(b, static_cast<uint32_t>(r.topic.size() + r.payload.size()));
  Put16(b, static_cast<uint16_t>(r.topic.size()));
  Put16(b, 0);
  Put64(b, r.seq);
  Put64(b, static_cast<uint64_t>(r.enqueuedAtMs));
  b += r.topic;
  b += r.payload;
  // The CRC covers the length field through the end of the payload, which is kRecHead - 8 + topic
  // + payload bytes. RecordIntact checks the same span from p + 8.
  Set32(b, crcAt, Crc(b.data() + crcAt + 4, b.size() - crcAt - 4));
}

// No bounds are checked here; ParseAt checks len against the file before reading the body.
std::optional<RecordHead> DecodeRecordHead(const char* p) {
  if (std::memcmp(p, kMarker, sizeof(kMarker)) != 0) return std::nullopt;
  RecordHead h;
  h.crc = Get32(p + 4);
  h.len = Get32(p + 8);
  h.topicLen = Get16(p + 12);
  h.seq = Get64(p + 16);
  h.at = static_cast<int64_t>(Get64(p + 24));
  return h;
}

bool RecordIntact(const char* p, const RecordHead& h) {
  // Example: a 5-byte topic and a 10-byte payload give len 15, so the CRC runs over 32 - 8 + 15 =
  // 39 bytes.
  return Crc(p + 8, kRecHead - 8 + h.len) == h.crc;
}

std::string EncodePosition(const Position& p) {
  std::string b(kPosMagic, sizeof(kPosMagic));
  Put16(b, kVersion);
  Put16(b, 0);
  Put32(b, static_cast<uint32_t>(p.resume.size()));
  Put64(b, p.nextSegment);
  Put64(b, p.lastSeq);
  // std::map iterates in segment-number order, so the same Position always encodes to the same
  // bytes.
  for (const auto& [no, off] : p.resume) {
    Put64(b, no);
    Put64(b, off);
  }
  Put32(b, Crc(b.data(), b.size()));
  return b;
}

std::optional<Position> DecodePosition(std::string_view b) {
  // At least the fixed part and the CRC must be present before the entry count at offset 12 is
  // read.
  if (b.size() < kPosFixed + 4 || std::memcmp(b.data(), kPosMagic, sizeof(kPosMagic)) != 0 ||
      Get16(b.data() + 8) != kVersion) {
    return std::nullopt;
  }
  const uint64_t n = Get32(b.data() + 12);
  // The size must match the count exactly: 32 + 16n + 4, so two entries give 68 bytes. Because n
  // is a u32, n * 16 cannot overflow.
  if (b.size() != kPosFixed + n * 16 + 4 ||
      Crc(b.data(), b.size() - 4) != Get32(b.data() + b.size() - 4)) {
    return std::nullopt;
  }
  Position p;
  p.nextSegment = Get64(b.data() + 16);
  p.lastSeq = Get64(b.data() + 24);
  for (uint64_t i = 0; i < n; ++i) {
    const char* e = b.data() + kPosFixed + i * 16;
    // If a segment number is repeated, the later entry's offset wins.
    p.resume[Get64(e)] = Get64(e + 8);
  }
  return p;
}

}  // namespace corvane::client::spoolfile
