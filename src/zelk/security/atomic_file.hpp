#pragma once
// Whole-file replacement that a crash or power cut cannot leave half-written.

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace corvane::zelk::security {

// Writes `data` to a temporary file beside `path` with exactly `mode`, syncs it, renames it
// over `path` and syncs the directory. On failure `path` is untouched.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace corvane::zelk::security
