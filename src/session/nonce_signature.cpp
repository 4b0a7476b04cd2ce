/*
 * Supplies the OpenSSL-backed random source, the decimal challenge nonce and a lenient base64
 * decoder for client signatures.
 */
#include "session/nonce_signature.hpp"

#include <cstdint>

#include <openssl/rand.h>

namespace corvane::session {

namespace {
// Maps the standard and URL-safe alphabets alike onto 0..63; -1 marks any other character,
// including '='.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}
}  // namespace

Status SystemRandom(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return Fail("crypto/rand: the random source failed");
  return {};
}

Result<std::string> NewNonce(const RandomSource& random) {
  unsigned char b[4] = {};
  if (auto st = random(b); !st) return std::unexpected(st.error());
  // Four random bytes form a big-endian word and the top bit is cleared; bytes ff ff ff ff give
  // 2147483647.
  const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return std::to_string(v & 0x7fffffffu);
}

Result<std::string> DecodeBase64Loose(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // After padding is stripped, a remainder of one character cannot complete a byte; the spare bits
  // left by a remainder of 2 or 3 are dropped.
  if (text.size() % 4 == 1) return Fail("illegal base64 data");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64Value(c);
    if (v < 0) return Fail("illegal base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace corvane::session
