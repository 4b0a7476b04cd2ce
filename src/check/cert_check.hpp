#pragma once
// Checks of the cloud certificate directory: the root certificates, the hub's certificate and
// key, that they belong together, the certificate's validity dates and the key file's mode.
// Reads only; never prints key material.
// Thread-safety: a free function.

#include <chrono>
#include <string>

#include "check/check_report.hpp"
#include "utils/clock.hpp"

namespace corvane::check {

struct CertCheckOptions {
  std::chrono::system_clock::time_point now = RealClock()->WallNow();
  // A certificate that ends sooner than this is reported as a warning.
  std::chrono::hours expiryWarning = std::chrono::hours(24 * 30);
};

void CheckCertificates(const std::string& certDir, CheckReport& report,
                       const CertCheckOptions& opts = {});

}  // namespace corvane::check
