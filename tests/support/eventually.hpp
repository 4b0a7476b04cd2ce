#pragma once
// Waiting for a state that nothing signals (a counter another thread moves, a broker's view):
// polls the condition until it holds or the timeout passes.

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::testing {

inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvane::testing
