// Any bytes on a "j1c1" topic: decompression stays within its cap and never crashes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "zelk/compressor.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // header errors are expected here
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::zelk;
  static MsgCompressor c;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto raw = c.DecompressBinMsg(in);
  if (raw.data.size() > kMaxDecompressedSize) std::abort();
  auto m = c.DecompressZelkMsg(in);
  if (!raw.error) {
    // A clean stream compresses and decompresses back to the same bytes.
    auto z = c.CompressBinMsg(raw.data);
    if (!z || c.DecompressBinMsg(*z).data != raw.data) std::abort();
  }
  (void)m;
  return 0;
}
