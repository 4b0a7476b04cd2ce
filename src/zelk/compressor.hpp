#pragma once
// gzip codec for "j1c1" payloads: one RFC 1952 member at level 9 holding a serialised message.
// Thread-safety: compressions take turns on an internal lock; decompressions share nothing and
// run in parallel.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "zelk/message.hpp"

namespace corvane::zelk {

// Decompressed output beyond this is an error: a small gzip bomb on the bus must not exhaust
// the hub's memory.
inline constexpr size_t kMaxDecompressedSize = 4u << 20;

// Bytes read and the read error, if any: a truncated stream keeps what was read before it ended.
struct DecompressResult {
  std::string data;
  std::optional<Error> error;
};

class MsgCompressor {
 public:
  // The writer is set up by the first compression; when it can't be, that compression logs
  // "Compressor can't be initiated .Err:" and fails.
  MsgCompressor();
  ~MsgCompressor();
  MsgCompressor(const MsgCompressor&) = delete;
  MsgCompressor& operator=(const MsgCompressor&) = delete;

  Result<std::string> CompressBinMsg(std::string_view data);
  DecompressResult DecompressBinMsg(std::string_view data) const;

  // SerializeToJson, then CompressBinMsg.
  Result<std::string> CompressZelkMsg(const ZelkMessage& msg);
  // DecompressBinMsg, then NewMessageFromBytes; a decompression error gives no message.
  ParsedMessage DecompressZelkMsg(std::string_view data) const;

 private:
  struct Writer;
  std::mutex mux;
  std::unique_ptr<Writer> writer_;  // guarded by mux
};

std::shared_ptr<MsgCompressor> NewMsgCompressor();

}  // namespace corvane::zelk
