/*
 * Implements the gzip codec with zlib. Compression reuses one deflate stream per MsgCompressor,
 * under mux: the stream is created on the first call and reset on each later one. It writes into
 * an output string sized from deflateBound and grown in kChunk steps. Decompression builds its own
 * inflate stream on each call, so it shares nothing; it grows its output by doubling up to
 * kMaxDecompressedSize, joins concatenated gzip members and maps zlib results to gzip-style error
 * texts. The message-level methods wrap these two with JSON serialising and parsing.
 */
#include "zelk/compressor.hpp"

#include <cstring>

#include <spdlog/spdlog.h>
#include <zlib.h>

namespace corvane::zelk {
namespace {

constexpr int kLevel = 9;
constexpr int kGzipWindow = 15 + 16;  // zlib: 32 KiB window, gzip wrapper
constexpr size_t kChunk = 16 * 1024;

std::string ZlibText(const z_stream& zs, int rc) {
  // Uses zlib's own message when it set one, otherwise the numeric return code.
  if (zs.msg) return zs.msg;
  return fmt::format("zlib error {}", rc);
}

}  // namespace

// The deflate state (a few hundred KiB at level 9) is set up by the first compression: most
// holders (every remote session has one) never compress anything.
struct MsgCompressor::Writer {
  z_stream zs{};
  bool ready = false;

  ~Writer() {
    // ready is set only after deflateInit2 succeeded, so deflateEnd runs only on a stream that was
    // set up.
    if (ready) deflateEnd(&zs);
  }
};

MsgCompressor::MsgCompressor() : writer_(std::make_unique<Writer>()) {}

MsgCompressor::~MsgCompressor() = default;

std::shared_ptr<MsgCompressor> NewMsgCompressor() {
  return std::make_shared<MsgCompressor>();
}

Result<std::string> MsgCompressor::CompressBinMsg(std::string_view data) {
  std::lock_guard lock(mux);
  Writer& w = *writer_;
  int rc = Z_OK;
  if (!w.ready) {
    w.zs = z_stream{};
    rc = deflateInit2(&w.zs, kLevel, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      spdlog::error("Compressor can't be initiated .Err:{}", ZlibText(w.zs, rc));
      return Fail("compressor not initialised");
    }
    w.ready = true;
  } else if (rc = deflateReset(&w.zs); rc != Z_OK) {
    std::string err = ZlibText(w.zs, rc);
    spdlog::error("Compression error :{}", err);
    return Fail(err);
  }
  // Straight into the caller's string: no buffer of the largest message ever seen stays behind.
  std::string out(deflateBound(&w.zs, static_cast<uLong>(data.size())), '\0');
  w.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  w.zs.avail_in = static_cast<uInt>(data.size());
  size_t used = 0;
  while (true) {
    // deflateBound normally leaves room for all output in one pass. If Z_FINISH runs out of space,
    // deflate returns Z_OK or Z_BUF_ERROR and the string grows by kChunk.
    if (used == out.size()) out.resize(out.size() + kChunk);
    w.zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    w.zs.avail_out = static_cast<uInt>(out.size() - used);
    rc = deflate(&w.zs, Z_FINISH);
    // Bytes written so far, taken from the space zlib left unused.
    used = out.size() - w.zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string err = ZlibText(w.zs, rc);
      spdlog::error("Compression error :{}", err);
      return Fail(err);
    }
  }
  out.resize(used);
  return out;
}

DecompressResult MsgCompressor::DecompressBinMsg(std::string_view data) const {
  DecompressResult out;
  z_stream zs{};
  gz_header head{};
  if (int rc = inflateInit2(&zs, kGzipWindow); rc != Z_OK) {
    out.error = Error(ZlibText(zs, rc));
    spdlog::error("Decompression error 1 .Err:{}", *out.error);
    return out;
  }
  // Makes head.done show whether the gzip header has been read in full, which chooses the error
  // wording below.
  inflateGetHeader(&zs, &head);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());

  bool firstHeader = true;
  // A failure while the first member's header is still unread is logged and drops all output. Once
  // a header has been read, such a failure keeps the data read so far.
  auto headerFailed = [&](std::string text) {
    out.error = Error(std::move(text));
    if (firstHeader) {
      spdlog::error("Decompression error 1 .Err:{}", *out.error);
      out.data.clear();
    }
  };

  std::string& buf = out.data;
  size_t used = 0;
  while (true) {
    if (used == buf.size()) {
      // Reached only when the buffer is full at the cap and the stream has not ended; the partial
      // output is discarded.
      if (buf.size() >= kMaxDecompressedSize) {
        out.error = Error(fmt::format("gzip: decompressed size exceeds the limit of {} bytes",
                                      kMaxDecompressedSize));
        buf.clear();
        break;
      }
      // Doubling from kChunk: 16 KiB, 32 KiB, 64 KiB and so on, never past kMaxDecompressedSize.
      buf.resize(std::min(kMaxDecompressedSize, std::max(buf.size() * 2, kChunk)));
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf.data() + used);
    zs.avail_out = static_cast<uInt>(buf.size() - used);
    int rc = inflate(&zs, Z_NO_FLUSH);
    used = buf.size() - zs.avail_out;
    if (head.done == 1) firstHeader = false;
    if (rc == Z_STREAM_END) {
      // Input left over after a member ends is read as a further member, appended to the same
      // output.
      if (zs.avail_in == 0) break;
      // A gzip file may hold further members; read them as one stream.
      inflateReset(&zs);
      head = gz_header{};
      inflateGetHeader(&zs, &head);
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      if (head.done != 1) {
        headerFailed("gzip: invalid header");
      } else {
        // A zlib message that contains "check" is reported as a checksum failure, and any other
        // data error as corrupt input.
        bool check = zs.msg && std::strstr(zs.msg, "check") != nullptr;
        out.error =
            Error(check ? "gzip: invalid checksum" : "gzip: corrupt input: " + ZlibText(zs, rc));
      }
      break;
    }
    if (rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR || rc == Z_NEED_DICT) {
      out.error = Error(ZlibText(zs, rc));
      break;
    }
    // With output space left and no input, inflate cannot make progress, and the loop would
    // otherwise repeat without end.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      // All input used and the stream not finished.
      if (head.done != 1) {
        // Input that is empty from the start reports plain EOF.
        headerFailed(data.empty() ? "EOF" : "unexpected EOF");
      } else {
        out.error = Error("unexpected EOF");
      }
      break;
    }
  }
  inflateEnd(&zs);
  // Trims the unused tail of the last growth step.
  buf.resize(std::min(used, buf.size()));
  return out;
}

Result<std::string> MsgCompressor::CompressZelkMsg(const ZelkMessage& msg) {
  auto json = msg.SerializeToJson();
  // A serialising error is returned as it is, and nothing is compressed.
  if (!json) return json;
  return CompressBinMsg(*json);
}

ParsedMessage MsgCompressor::DecompressZelkMsg(std::string_view data) const {
  auto raw = DecompressBinMsg(data);
  // Any decompression error gives no message, even when part of the data was read.
  if (raw.error) return ParsedMessage{std::nullopt, raw.error};
  return NewMessageFromBytes(raw.data);
}

}  // namespace corvane::zelk
