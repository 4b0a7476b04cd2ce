#include "utils/task.hpp"

#include <exception>

#include <spdlog/spdlog.h>

namespace corvane {

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

bool RunGuarded(std::string_view what, const std::function<void()>& fn) noexcept {
  try {
    fn();
    return true;
  } catch (...) {
    // Logging can throw too (allocation); the thread must survive that as well.
    try {
      spdlog::error("{} crashed with error: {}", what, CurrentExceptionText());
    } catch (...) {
    }
    return false;
  }
}

}  // namespace corvane
