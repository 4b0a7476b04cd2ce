/*
 * Implements the host helpers that read small system files, encrypt text with AES-GCM, match MQTT
 * topic filters and replace files atomically. SignString draws a nonce, encrypts through an
 * OpenSSL cipher context and hands nonce, cipher text and tag to Base64UrlPadded, while
 * OpenSslError turns this thread's OpenSSL error queue into messages. WriteFileAtomic writes a
 * mkstemp temp file beside the target, renames it over the target and then calls RemoveStaleTemps
 * to clear leftovers of earlier interrupted saves with the same prefix.
 */
#include "utils/host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "utils/hub_paths.hpp"

namespace corvane {
namespace {

// Longest cpuinfo line accepted; a longer one ends the whole search with an empty serial instead
// of being skipped.
constexpr size_t kMaxCpuInfoLine = 64 * 1024;

// Splits on every occurrence of sep and keeps empty pieces, so n separators give n+1 parts:
// "Serial\t: ab" with ": " gives two parts, a value that itself holds ": " gives three.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// ENOENT only; any other failure of the check counts as "may exist".
bool NotExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Pops the earliest error from this thread's OpenSSL queue; with none queued the message is the
// label alone, otherwise "label: <OpenSSL text>" cut to 255 characters.
std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

std::string Base64UrlPadded(const std::vector<unsigned char>& raw) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
  // +1: 28 input bytes give 4*10+1 = 41, and the returned 40 trims the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  // The standard alphabet is mapped to the URL-safe one; the '=' padding is kept.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Reads errno at call time, so it must run before any other call that may change errno.
std::string ErrnoText(std::string_view op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

}  // namespace

std::string GetCpuSerialNumber(const std::string& path) {
  std::ifstream in(path.empty() ? HubPaths{}.cpuInfo : path);
  // An unreadable file gives the same empty result as a file without a serial line.
  if (!in) return {};
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxCpuInfoLine) return {};  // the line scanner gives up on such lines
    if (line.find("Serial") == std::string::npos) continue;
    // A line holding "Serial" that splits into more or fewer than two parts is skipped and the
    // scan goes on.
    auto parts = Split(line, ": ");
    if (parts.size() == 2) return std::string(parts[1]);
  }
  return {};
}

int GetBackendVersion(const std::string& osVersionPath, const std::string& hubIdPath) {
  HubPaths defaults;
  const std::string& os = osVersionPath.empty() ? defaults.osVersionFile : osVersionPath;
  const std::string& hub = hubIdPath.empty() ? defaults.hubIdFile : hubIdPath;
  // Backend 1 needs both files to be definitely missing; an existing file or any other stat error
  // on either gives 2.
  return NotExists(os) && NotExists(hub) ? 1 : 2;
}

Result<std::string> SignString(std::string_view text, std::string_view key) {
  const EVP_CIPHER* cipher = nullptr;
  // The key length picks AES-128, -192 or -256; any other length fails before random bytes are
  // drawn.
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_gcm();
      break;
    case 24:
      cipher = EVP_aes_192_gcm();
      break;
    case 32:
      cipher = EVP_aes_256_gcm();
      break;
    default:
      return Fail(fmt::format("crypto/aes: invalid key size {}", key.size()));
  }
  constexpr int kNonce = 12;
  constexpr int kTag = 16;
  // One buffer laid out as nonce, cipher text, tag; GCM cipher text has the plaintext's length, so
  // 5 bytes of text give 12+5+16 = 33 bytes and 44 base64 characters.
  std::vector<unsigned char> out(kNonce + text.size() + kTag);
  if (RAND_bytes(out.data(), kNonce) != 1) return Fail(OpenSslError("crypto/rand"));

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(OpenSslError("aes-gcm"));
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  int len = 0;
  int total = 0;
  // The nonce length is set after choosing the cipher and before key and nonce are loaded; the
  // nonce is the first 12 bytes of out, just filled by RAND_bytes.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, out.data()) != 1)
    return Fail(OpenSslError("aes-gcm"));
  // Empty text skips the update call and leaves len at zero, so the result holds nonce and tag
  // only.
  if (!text.empty() && EVP_EncryptUpdate(ctx.get(), out.data() + kNonce, &len,
                                         reinterpret_cast<const unsigned char*>(text.data()),
                                         static_cast<int>(text.size())) != 1)
    return Fail(OpenSslError("aes-gcm"));
  total = len;
  // For GCM the final call adds no cipher text but completes the tag, which GET_TAG then copies
  // into the last 16 bytes.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + total, &len) != 1)
    return Fail(OpenSslError("aes-gcm"));
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + total) != 1)
    return Fail(OpenSslError("aes-gcm"));
  return Base64UrlPadded(out);
}

bool RouteIncludesTopic(std::string_view filter, std::string_view topic) {
  // Level by level in place: this runs for every subscription on every received message.
  auto take = [](std::string_view s, size_t& pos, bool& more) {
    size_t slash = s.find('/', pos);
    std::string_view level = s.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    more = slash != std::string_view::npos;
    pos = more ? slash + 1 : s.size();
    return level;
  };
  size_t fp = 0, tp = 0;
  bool fMore = true, tMore = true;
  // For filter "a/#" and topic "a", both yield "a", then "#" comes with the topic used up and
  // matches; for "a/+" against "a/", "+" meets the empty last level and both end together.
  for (;;) {
    // Filter used up: a match only if the topic ended at the same level, so "a" does not match
    // "a/b".
    if (!fMore) return !tMore;
    std::string_view f = take(filter, fp, fMore);
    if (!tMore) return f == "#";
    if (f == "#") return true;
    std::string_view t = take(topic, tp, tMore);
    if (f != "+" && f != t) return false;
  }
}

namespace {

// A kill between the temp file and the rename leaves the temp file behind. A later save of the
// same file removes those older than a few minutes (a save in progress takes milliseconds), so
// a hub that is killed now and then does not collect them for months.
void RemoveStaleTemps(const std::filesystem::path& dir, const std::string& prefix) {
  namespace fs = std::filesystem;
  constexpr size_t kSuffix = 6;  // mkstemp's XXXXXX
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  // A directory error ends the scan silently; the cleanup never fails the save.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The name must be exactly the prefix plus six characters, so other files and temps of other
    // targets are left alone.
    if (name.size() != prefix.size() + kSuffix || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    std::error_code fec;
    auto written = fs::last_write_time(it->path(), fec);
    // Entries whose time or type cannot be read are skipped, and removal errors are ignored.
    if (!fec && written < cutoff && it->is_regular_file(fec)) fs::remove(it->path(), fec);
  }
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string text;
  char buf[4096];
  // Reads 4 KiB chunks until end of file; the limit is checked after each append, so a file of
  // exactly maxBytes succeeds and a larger one fails once the text passes the limit.
  while (in) {
    in.read(buf, sizeof(buf));
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > maxBytes) {
      return Fail(fmt::format("read {}: {}", path, std::strerror(EFBIG)));
    }
  }
  // A directory opens but does not read: EISDIR.
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return text;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  namespace fs = std::filesystem;
  fs::path target(path);
  // A bare file name has no parent path, so "cfg.json" uses the current directory and the temp
  // "./.cfg.json.tmp-XXXXXX".
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string tmpPrefix = "." + target.filename().string() + ".tmp-";
  std::string tmp = (dir / (tmpPrefix + "XXXXXX")).string();
  // mkstemp fills in the six Xs and creates the file exclusively; keeping it in the target's
  // directory keeps the rename on one filesystem.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(ErrnoText("open", tmp));
  auto fail = [&](std::string_view op) {
    // Formats errno before close and unlink can overwrite it; the message names the target path,
    // not the temp.
    auto err = ErrnoText(op, path);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(err);
  };
  // write may accept fewer bytes than asked, so the loop resumes at off, and an interrupted call
  // is retried.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  // mkstemp creates the file with owner-only permissions, so the requested mode is applied
  // explicitly.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("sync");
  int rc = ::close(fd);
  // fd is cleared before the result is checked so fail does not close the descriptor a second
  // time.
  fd = -1;
  if (rc != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open or sync the directory is ignored, since the rename has already succeeded.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // Runs only after a successful save, with the new file already in place.
  RemoveStaleTemps(dir, tmpPrefix);
  return {};
}

// Writes through spdlog's default logger at the level fixed at construction.
void MqttLoggerAdapter::Log(std::string_view text) const {
  spdlog::log(level_, "MQTT library log: {}", text);
}

}  // namespace corvane
