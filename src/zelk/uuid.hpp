#pragma once
// Random (version 4) UUIDs from the platform's cryptographic source.

#include <string>

namespace corvane::zelk {

// Canonical lower-case text: 8-4-4-4-12 hexadecimal digits.
std::string NewUuidV4();

}  // namespace corvane::zelk
