#pragma once
// `corvane --check`: loads the configuration the way start-up does and reports what the daemon
// would run with and what would stop it. Connects nowhere and writes no file.
// Thread-safety: a free function; it logs nothing itself (the loader's own lines go to the
// process logger, which the caller silences).

#include <string>

#include "check/cert_check.hpp"
#include "check/check_report.hpp"

namespace corvane::check {

CheckReport CheckConfiguration(const std::string& configPath, const CertCheckOptions& opts = {});

}  // namespace corvane::check
