#include "utils/clock.hpp"

#include "utils/task.hpp"

namespace corvane {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  TimePoint WallNow() const override { return std::chrono::system_clock::now(); }
  bool Pause(std::stop_token st, std::chrono::nanoseconds d) override { return SleepFor(st, d); }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace corvane
