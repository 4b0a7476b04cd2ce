/*
 * Flushes the logger and C streams, then ends the process without exit handlers or destructors.
 */
#include "utils/exit.hpp"

#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

namespace corvane {

void ExitProcess(int status) {
  if (auto l = spdlog::default_logger()) l->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace corvane
