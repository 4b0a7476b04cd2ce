#include "utils/clock.hpp"

#include "utils/task.hpp"

namespace corvane {
namespace {

class Steady final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool Pause(std::stop_token st, std::chrono::nanoseconds d) override { return SleepFor(st, d); }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  static const auto clock = std::make_shared<Steady>();
  return clock;
}

}  // namespace corvane
