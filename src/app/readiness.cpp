/*
 * Tells the service manager about start-up progress through the notifier. A thread started only
 * when the notifier is enabled waits on the lifecycle for changes after a mark taken at
 * construction. For each change it sends STATUS= with the text for the current state. It puts
 * READY=1 in front the first time a settled state has been entered since the previous mark. The
 * mark then moves to the change's mark, so the next wait starts where this one ended.
 */
#include "app/readiness.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace corvane::app {
namespace {

// The order matters: when several settled states were entered in one change, Run logs the first
// one in this order.
constexpr std::array<std::string_view, 3> kSettled = {states::kRunning, states::kRunningUnpaired,
                                                      states::kRegV2};

}  // namespace

bool IsSettledState(std::string_view state) {
  return std::ranges::find(kSettled, state) != kSettled.end();
}

std::string StatusText(std::string_view state) {
  std::string_view meaning;
  if (state == states::kRunning) meaning = "forwarding";
  if (state == states::kRunningUnpaired) meaning = "connected, not paired to a site";
  if (state == states::kRegV1 || state == states::kRegV2) meaning = "registering the hub";
  // Later matches overwrite earlier ones: REG_V2 first gets "registering the hub" and then this
  // text, so only REG_V1 keeps the line above.
  if (state == states::kRegV2) meaning = "waiting for the registration command";
  if (state == states::kConnecting) meaning = "connecting to the brokers";
  if (state == states::kTerminate) meaning = "stopping after an unrecoverable error";
  // An unknown state is sent as its bare name, with no colon.
  if (meaning.empty()) return std::string(state);
  return fmt::format("{}: {}", state, meaning);
}

ReadinessReporter::ReadinessReporter(Lifecycle& lifecycle, sysd::Notifier notifier)
    : lifecycle_(lifecycle), notifier_(std::move(notifier)) {
  if (!notifier_.Enabled()) return;
  // The mark is taken here, on the constructing thread, so a state entered before the thread first
  // runs still counts as a change.
  task_ =
      std::jthread([this, mark = lifecycle_.StateMark()](std::stop_token st) { Run(st, mark); });
}

ReadinessReporter::~ReadinessReporter() = default;

void ReadinessReporter::Run(std::stop_token st, uint64_t mark) {
  bool ready = false;
  while (auto change = lifecycle_.WaitForChangeSince(mark, st)) {
    // Changes may come together: a settled state that came and went still counts.
    auto settled = std::ranges::find_if(
        kSettled, [&](std::string_view s) { return lifecycle_.EnteredSince(s, mark); });
    // A failed send leaves ready false, so READY=1 is tried again only when a later change shows a
    // settled state entered after the new mark.
    const bool becomesReady = !ready && settled != kSettled.end();
    std::string message = "STATUS=" + StatusText(change->current);
    if (becomesReady) message = "READY=1\n" + message;
    if (auto sent = notifier_.Send(message); !sent) {
      spdlog::warn("<main> Can't notify the service manager: {}", sent.error());
    } else if (becomesReady) {
      ready = true;
      spdlog::info("<main> Start-up done ({}), the service manager is told", *settled);
    }
    mark = change->mark;
  }
}

}  // namespace corvane::app
