#pragma once
// Ending the process is injectable: components take an ExitFn, tests replace it.

#include <functional>

namespace corvane {

using ExitFn = std::function<void(int status)>;

// Flushes the logger, then ends the process at once with `status`.
void ExitProcess(int status);

inline ExitFn DefaultExitFn() {
  return &ExitProcess;
}

}  // namespace corvane
