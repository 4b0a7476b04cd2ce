// Any topic: parsing and serialising never crash. (No round-trip property: wildcard values are
// written bare, which a parse reads differently.)
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zelk/address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::zelk;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto a = NewAddressFromString(in);
  if (!a) return 0;
  std::string topic = a->Serialize();
  (void)topic;
  return 0;
}
