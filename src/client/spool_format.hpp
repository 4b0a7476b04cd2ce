#pragma once
// The spool's files, format version 1; every number little-endian.
//
// Segment file "<p|o>-<number, 16 lower-case hex>.seg":
//   header  "CVSPOOL\n", u16 version, u8 lane (0 priority, 1 ordinary), u8 0,
//           u16 identity length, u16 0, u64 segment number, identity, u32 CRC-32 of all before
//   records marker "\xc5Rec", u32 CRC-32 of everything after it up to the record's end,
//           u32 length (topic + payload), u16 topic length, u16 flags (0), u64 seq,
//           i64 enqueue wall time (ms), topic, payload
// Position file "released" (replaced atomically):
//   "CVSPPOS\n", u16 version, u16 0, u32 entries, u64 next segment number, u64 last seq,
//   entries x {u64 segment number, u64 offset where reading resumes}, u32 CRC-32 of all before
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/lane.hpp"

namespace corvane::client {
struct SpoolRecord;
}

namespace corvane::client::spoolfile {

inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kFileFixed = 24;  // the header before the identity
inline constexpr size_t kRecHead = 32;    // a record before its topic
// Starts every record, so that reading can find the next one after a damaged one.
inline constexpr char kMarker[4] = {'\xc5', 'R', 'e', 'c'};
inline constexpr char kPositionFile[] = "released";

uint32_t Crc(const char* p, size_t n);
// "<op> <what>: <strerror(err)>".
std::string SysText(std::string_view op, std::string_view what, int err);

std::string SegmentName(Lane lane, uint64_t no);
// The lane and number of a segment file's name; nothing for any other name.
std::optional<std::pair<Lane, uint64_t>> ParseName(std::string_view name);

inline uint64_t HeaderBytes(size_t identityBytes) {
  return kFileFixed + identityBytes + 4;
}
std::string EncodeHeader(Lane lane, uint64_t no, std::string_view identity);
struct FileHead {
  bool magic = false;
  uint16_t version = 0;
  uint8_t lane = 0;
  uint64_t no = 0;
  size_t identityBytes = 0;
};
// The fixed part (kFileFixed bytes).
FileHead DecodeFixed(const char* p);
// The whole header (HeaderBytes bytes): its CRC holds.
bool HeaderIntact(const char* p, size_t headerBytes);

uint64_t RecordBytes(const SpoolRecord& r);
void EncodeRecord(std::string& out, const SpoolRecord& r);
struct RecordHead {
  uint32_t crc = 0;
  uint64_t len = 0;  // topic + payload
  uint64_t topicLen = 0;
  uint64_t seq = 0;
  int64_t at = 0;
};
// The head of a record (kRecHead bytes); nothing without the marker.
std::optional<RecordHead> DecodeRecordHead(const char* p);
// The whole record (kRecHead + len bytes): its CRC holds.
bool RecordIntact(const char* p, const RecordHead& h);

struct Position {
  uint64_t nextSegment = 0;
  uint64_t lastSeq = 0;
  std::map<uint64_t, uint64_t> resume;  // segment number -> offset
};
std::string EncodePosition(const Position& p);
std::optional<Position> DecodePosition(std::string_view b);

}  // namespace corvane::client::spoolfile
