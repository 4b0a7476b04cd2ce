// The MQTT packet reader on bytes from a broker: the first byte of the input chooses how the rest
// is cut into reads, the rest is the stream. Properties: no crash, no packet over the limit ever
// buffered whole, every packet's body within what was received, and the parsers take any body.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "utils/mqtt_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::mqtt;
  using corvane::fuzz::Require;
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view in = corvane::fuzz::Text(data + 1, size - 1);
  constexpr size_t kLimit = 256;
  Reader r(kLimit);
  size_t fed = 0;
  while (fed < in.size()) {
    auto space = r.Space();
    size_t n = std::min({chunk, space.size(), in.size() - fed});
    std::memcpy(space.data(), in.data() + fed, n);
    r.Commit(n);
    fed += n;
    for (;;) {
      auto st = r.Next();
      if (st == Reader::Status::kNeedMore) break;
      if (st == Reader::Status::kError) return 0;  // the connection would end here
      if (st == Reader::Status::kOversized) {
        Require(r.oversized().size > kLimit);
        continue;
      }
      const Packet& p = r.packet();
      Require(p.body.size() <= kLimit);
      switch (p.type) {
        case PacketType::kPublish:
          if (auto pub = ParsePublish(p))
            Require(pub->topic.size() + pub->payload.size() <= p.body.size());
          break;
        case PacketType::kConnack:
          (void)ParseConnack(p);
          break;
        case PacketType::kSuback:
          (void)ParseSuback(p);
          break;
        default:
          (void)ParsePacketId(p);
          break;
      }
    }
  }
  return 0;
}
