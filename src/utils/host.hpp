#pragma once
// Small host operations: CPU serial, backend detection, hub-id signing, topic filter match,
// atomic file writes and the adapter that feeds the MQTT library's own log output into ours.
// Thread-safety: every function is safe to call from any thread.

#include <sys/types.h>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/common.h>

#include "utils/error.hpp"

namespace corvane {

// The serial number from a cpuinfo file ("" means /proc/cpuinfo): the text after ": " on the
// first line that holds "Serial" and splits into exactly two parts. Empty when there is none.
std::string GetCpuSerialNumber(const std::string& path);

// 1 when neither the OS-version file nor the hub-id file exists, 2 otherwise (also when a
// check fails for another reason). Empty paths mean the default hub paths.
int GetBackendVersion(const std::string& osVersionPath, const std::string& hubIdPath);

// AES-GCM of `text` with the raw bytes of `key` (16, 24 or 32 bytes), fresh 12-byte nonce;
// returns base64url (padded) of nonce | cipher text | 16-byte tag.
Result<std::string> SignString(std::string_view text, std::string_view key);

// MQTT filter match: "+" one level (an empty one too), "#" the rest including the parent level.
bool RouteIncludesTopic(std::string_view filter, std::string_view topic);

// The whole file; "open <path>: <reason>" or "read <path>: <reason>" on failure (a directory
// fails with "Is a directory", more than `maxBytes` with "File too large").
Result<std::string> ReadWholeFile(const std::string& path,
                                  size_t maxBytes = std::numeric_limits<size_t>::max());

// Replaces `path` with `data` so that a crash leaves either the old or the new file: temp file
// in the same directory, fsync, chmod `mode`, rename, fsync of the directory. Temp files of the
// same path left by a kill mid-save, and older than ten minutes, are removed afterwards.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Logs MQTT library output at one level with the prefix "MQTT library log: ".
class MqttLoggerAdapter {
 public:
  explicit MqttLoggerAdapter(spdlog::level::level_enum level) : level_(level) {}

  // Values joined by blanks, as a print-line call would.
  template <class... Args>
  void Println(const Args&... args) const {
    std::string text;
    ((text += (text.empty() ? "" : " "), text += fmt::format("{}", args)), ...);
    Log(text);
  }
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Log(fmt::format(format, std::forward<Args>(args)...));
  }
  void Log(std::string_view text) const;
  spdlog::level::level_enum level() const { return level_; }

 private:
  spdlog::level::level_enum level_;
};

}  // namespace corvane
