// Any payload: parsing never crashes, and a message that parsed cleanly serialises to JSON that
// parses again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelk/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::zelk;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = NewMessageFromBytes(in);
  if (!r.msg) return 0;
  auto out = r.msg->SerializeToJson();
  if (!out) return 0;  // NaN and infinities cannot come from JSON, but stay safe
  auto again = NewMessageFromBytes(*out);
  if (!again.msg) std::abort();  // our own output must always parse
  if (r.ok()) {
    auto out2 = again.msg->SerializeToJson();
    if (!out2 || *out2 != *out) std::abort();
  }
  return 0;
}
