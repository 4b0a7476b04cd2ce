#pragma once
// Challenge nonces for the client key exchange and the text form of a client's signature.
// Thread-safety: free functions without shared state.

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace corvane::session {

// Decimal text (1 to 10 digits) of a non-negative 31-bit integer from the system's
// cryptographic random source.
std::string NewNonce();

// Base64 in the standard or the URL-safe alphabet, "=" padding optional.
Result<std::string> DecodeBase64Loose(std::string_view text);

}  // namespace corvane::session
