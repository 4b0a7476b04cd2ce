#pragma once
// Challenge nonces for the client key exchange and the text form of a client's signature.
// Thread-safety: free functions without shared state.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvane::session {

// Fills `out` with cryptographically random bytes, or fails.
using RandomSource = std::function<Status(std::span<unsigned char> out)>;
// The system's cryptographic random source.
Status SystemRandom(std::span<unsigned char> out);

// Decimal text (1 to 10 digits) of a non-negative 31-bit integer drawn from `random`; the
// source's error when it fails (a predictable challenge would be worthless).
Result<std::string> NewNonce(const RandomSource& random = SystemRandom);

// Base64 in the standard or the URL-safe alphabet, "=" padding optional.
Result<std::string> DecodeBase64Loose(std::string_view text);

}  // namespace corvane::session
