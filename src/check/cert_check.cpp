/*
 * Checks the cloud certificate directory in a fixed order and adds one line per step to the
 * CheckReport, returning early when a later step has nothing to work on. The directory must exist;
 * the root CA files are checked next, then the hub certificate's presence, parse, subject and
 * issuer, then its validity window, the private key's parse and match, and last the key file's
 * mode. Every date comparison uses opts.now rather than the clock, so a caller can pin the time. A
 * missing hub certificate is only a warning, since an unregistered hub has none yet.
 */
#include "check/cert_check.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "client/pem.hpp"
#include "client/tls_files.hpp"
#include "utils/host.hpp"
#include "utils/timefmt.hpp"

namespace corvane::check {

namespace {

using Clock = std::chrono::system_clock;

// ASN1_TIME_to_tm yields a broken-down UTC time and timegm reads it as UTC, so no local-zone shift
// creeps in. A null or unparsable time gives nullopt, which callers treat as dates that can't be
// read.
std::optional<Clock::time_point> ToTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return Clock::from_time_t(timegm(&tm));
}

// "CN=hub-1" style one-line name.
std::string NameText(const X509_NAME* name) {
  // X509_NAME_oneline writes at most sizeof buf bytes including the terminator, so a longer name
  // is cut off; its "/CN=hub-1" form loses the leading slash below.
  char buf[256] = {0};
  X509_NAME_oneline(name, buf, sizeof buf);
  std::string s = buf;
  if (s.starts_with('/')) s.erase(0, 1);
  return s;
}

std::string Utc(Clock::time_point t) {
  return FormatRfc3339(t, TimeZone::Utc);
}

// Floors to whole hours, then truncates to days: 59 hours gives 2. Callers only reach this once
// end is not before now, so the result is never negative.
long DaysBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::floor<std::chrono::hours>(to - from).count() / 24);
}

// Keeps the permission, setuid, setgid and sticky bits: a regular file's 0100600 prints as "0600".
std::string ModeText(mode_t m) {
  return fmt::format("{:04o}", m & 07777);
}

// A missing or certificate-less root-ca-1.pem fails the check and stops it. The other two files
// are skipped when absent and only warned about when empty. Expired roots are warnings; the Ok
// summary still follows, e.g. "3 certificates (root-ca-1.pem: 2, root-ca-2.pem: 1)".
void CheckRoots(const std::filesystem::path& dir, CheckReport& r, const CertCheckOptions& opts) {
  constexpr const char* kName = "root CAs";
  // The first file is required, the other two add what they hold.
  constexpr std::array<const char*, 3> kFiles = {"root-ca-1.pem", "root-ca-2.pem", "root-ca-3.pem"};
  std::vector<std::string> parts;
  std::vector<std::string> expired;
  int total = 0;
  for (size_t i = 0; i < kFiles.size(); ++i) {
    auto pem = ReadWholeFile((dir / kFiles[i]).string());
    if (!pem) {
      if (i > 0) continue;
      r.Fail(kName, pem.error().text());
      return;
    }
    auto certs = client::ParseCertificates(*pem);
    if (certs.empty()) {
      if (i > 0) {
        r.Warn(kName, fmt::format("{} holds no PEM certificate", kFiles[i]));
        continue;
      }
      r.Fail(kName, fmt::format("{} holds no PEM certificate", kFiles[i]));
      return;
    }
    for (const auto& c : certs) {
      auto end = ToTimePoint(X509_get0_notAfter(c.get()));
      // A root whose end date can't be read is not counted as expired.
      if (end && *end < opts.now)
        expired.push_back(
            fmt::format("{} ({})", NameText(X509_get_subject_name(c.get())), kFiles[i]));
    }
    total += static_cast<int>(certs.size());
    parts.push_back(fmt::format("{}: {}", kFiles[i], certs.size()));
  }
  // The expiry warnings come before the Ok line, so a report with expired roots holds both
  // verdicts under "root CAs".
  for (const auto& e : expired) r.Warn(kName, "expired root certificate " + e);
  r.Ok(kName,
       fmt::format("{} certificate{} ({})", total, total == 1 ? "" : "s", fmt::join(parts, ", ")));
}

// Tests run expired, then not yet valid, then near expiry. With expiryWarning at 720 h and an end
// date 240 h away, 240 < 720 gives "expires on ... (in 10 days)".
void CheckValidity(X509* cert, CheckReport& r, const CertCheckOptions& opts) {
  constexpr const char* kName = "certificate expiry";
  auto begin = ToTimePoint(X509_get0_notBefore(cert));
  auto end = ToTimePoint(X509_get0_notAfter(cert));
  if (!begin || !end) {
    r.Fail(kName, "the certificate's validity dates can't be read");
    return;
  }
  // Set before the verdict, so the JSON carries the end date even for an expired certificate.
  r.certificateNotAfter = Utc(*end);
  if (*end < opts.now) {
    r.Fail(kName, fmt::format("expired on {}", Utc(*end)));
  } else if (*begin > opts.now) {
    r.Fail(kName, fmt::format("not valid before {}", Utc(*begin)));
  } else if (*end - opts.now < opts.expiryWarning) {
    r.Warn(kName,
           fmt::format("expires on {} (in {} days)", Utc(*end), DaysBetween(opts.now, *end)));
  } else {
    r.Ok(kName, fmt::format("valid until {} ({} days)", Utc(*end), DaysBetween(opts.now, *end)));
  }
}

// The key is the hub's identity towards the cloud and the daemon writes it owner-only: any
// access for the group or others means a copy of that identity is open to other accounts.
void CheckKeyMode(const std::string& keyPath, CheckReport& r) {
  constexpr const char* kName = "key mode";
  struct stat st {};
  if (::stat(keyPath.c_str(), &st) != 0) {
    r.Fail(kName, fmt::format("stat {}: {}", keyPath, std::strerror(errno)));
    return;
  }
  // 077 covers every group and other bit. 0640 reads "its group"; 0604 reads "all users". Any bit
  // in 007 gives "all users", whatever the group bits are.
  if ((st.st_mode & 077) != 0) {
    r.Fail(kName, fmt::format("{} is mode {}: open to {}; it must be owner-only (chmod 600)",
                              client::kKeyFile, ModeText(st.st_mode),
                              (st.st_mode & 007) != 0 ? "all users" : "its group"));
  } else {
    r.Ok(kName, fmt::format("{} (owner only)", ModeText(st.st_mode)));
  }
}

}  // namespace

void CheckCertificates(const std::string& certDir, CheckReport& r, const CertCheckOptions& opts) {
  namespace fs = std::filesystem;
  // The error_code overload keeps is_directory from throwing; an unreadable path just fails the
  // check.
  if (certDir.empty()) {
    r.Fail("certificates", "the awsiot broker has no CertDir");
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(certDir, ec)) {
    r.Fail("certificates", fmt::format("{} is not a directory", certDir));
    return;
  }
  const fs::path dir(certDir);
  CheckRoots(dir, r, opts);

  const std::string certPath = (dir / client::kCertFile).string();
  const std::string keyPath = (dir / client::kKeyFile).string();
  // Returning here skips the key checks, so the key's mode is not looked at while the hub is
  // unregistered.
  if (!fs::exists(certPath, ec)) {
    r.Warn("certificate",
           fmt::format("{} not found: the hub is not registered yet (corvane registers it when the "
                       "registration command comes)",
                       certPath));
    return;
  }
  auto certPem = ReadWholeFile(certPath);
  if (!certPem) {
    r.Fail("certificate", certPem.error().text());
    return;
  }
  auto certs = client::ParseCertificates(*certPem);
  if (certs.empty()) {
    r.Fail("certificate", fmt::format("{} holds no PEM certificate", client::kCertFile));
    return;
  }
  // Only the first certificate in the file is checked; any further ones are ignored.
  X509* cert = certs.front().get();
  r.Ok("certificate", fmt::format("{}, issued by {}", NameText(X509_get_subject_name(cert)),
                                  NameText(X509_get_issuer_name(cert))));
  CheckValidity(cert, r, opts);

  auto keyPem = ReadWholeFile(keyPath);
  if (!keyPem) {
    r.Fail("private key", keyPem.error().text());
    return;
  }
  client::PkeyPtr key = client::ParsePrivateKey(*keyPem);
  if (!key) {
    r.Fail("private key",
           fmt::format("{} holds no usable PEM private key (an encrypted key can't be used)",
                       client::kKeyFile));
  } else if (!client::KeyMatchesCertificate(cert, key.get())) {
    r.Fail("private key", fmt::format("{} does not match {}", client::kKeyFile, client::kCertFile));
  } else {
    r.Ok("private key",
         fmt::format("{} {}-bit, matches the certificate", EVP_PKEY_get0_type_name(key.get()),
                     EVP_PKEY_get_bits(key.get())));
  }
  // Runs after every key verdict, including a key that failed to parse or match, because those
  // branches do not return.
  CheckKeyMode(keyPath, r);
}

}  // namespace corvane::check
