/*
 * Runs the application state machine and its in-process bus. PublishEvent broadcasts an event to
 * every subscriber queue under busMux_, then asks TransitionFor which states follow. It enters
 * those states one at a time through SetCurrentState, which broadcasts a STATE message, records
 * the entry's mark and wakes waiters. Because of the marks, a waiter can still see a state that
 * was entered and left before its wait began.
 */
#include "app/lifecycle.hpp"

#include <spdlog/spdlog.h>

namespace corvane::app {

namespace s = states;
namespace e = events;

// A pure table from event and current state to steps. Unknown events, and HUB_NOT_REGISTERED under
// a backend version other than 1 or 2, give no steps and no warning.
Transition TransitionFor(std::string_view event, std::string_view current, bool isPaired,
                         int backendVersion) {
  using Step = Transition::Step;
  auto to = [](std::initializer_list<Step> steps) { return Transition{steps, {}}; };
  auto plain = [](std::string_view st) { return Step{State(st), false}; };
  auto withP = [](std::string_view st) { return Step{State(st), true}; };
  auto refuse = [&](std::string_view text) {
    // The current state is appended to the fixed text, for example "... Current state =
    // RUNNING_UNPAIRED".
    return Transition{{}, fmt::format("<sysEvt> {}{}", text, current)};
  };

  if (event == e::kPaired) return to({withP(s::kRunning)});
  if (event == e::kConnected) return to({plain(s::kConnected), plain(s::kStartingMsgEx)});
  if (event == e::kConfigured) return to({plain(s::kConfigured), plain(s::kConnecting)});
  if (event == e::kRegistered) return to({plain(s::kRegistered), plain(s::kConfLoading)});
  if (event == e::kConfFailed) return to({plain(s::kConfError), plain(s::kTerminate)});
  if (event == e::kConfLoaded) return to({plain(s::kConfLoaded), plain(s::kConfBrokers)});
  if (event == e::kAddToSite) {
    if (current == s::kRunningUnpaired || current == s::kRunning)
      return to({withP(s::kAddingToSite)});
    return refuse("Can't add the hub to the site , incompatible state . Current state = ");
  }
  if (event == e::kMexStarted) {
    // Whether RUNNING or RUNNING_UNPAIRED follows depends on isPaired at the moment the event is
    // processed.
    return to({plain(s::kStartedMsgEx), plain(isPaired ? s::kRunning : s::kRunningUnpaired)});
  }
  if (event == e::kIncompState) return to({plain(s::kTerminate)});
  if (event == e::kMigrateV1ToV2) return to({plain(s::kMigratingBackendV1ToV2)});
  if (event == e::kRemoveFromSite) {
    if (current == s::kRunning) return to({withP(s::kRemovingFromSite)});
    return refuse("Can't the hub from the site , incompatible state . Current state = ");
  }
  if (event == e::kRemovedFromSite) {
    if (current == s::kRemovingFromSite) return to({withP(s::kRunningUnpaired)});
    return refuse("Can't the hub from the site , incompatible state . Current state = ");
  }
  if (event == e::kResetToUnpaired)
    return to({plain(s::kResettingToUnpaired), plain(s::kRunningUnpaired)});
  if (event == e::kHubNotRegistered) {
    if (backendVersion == 1) return to({withP(s::kRegV1)});
    if (backendVersion == 2) return to({withP(s::kRegV2)});
    return {};
  }
  if (event == e::kStartConfLoading) return to({plain(s::kConfLoading)});
  return {};
}

std::shared_ptr<SystemEventChan> Lifecycle::Subscribe(const std::string& name,
                                                      std::size_t capacity) {
  auto ch = std::make_shared<SystemEventChan>(capacity);
  std::lock_guard lk(busMux_);
  // A subscriber of the same name is replaced. The old queue stops receiving but stays usable for
  // whoever still holds it.
  systemEventBus_[name] = ch;
  return ch;
}

void Lifecycle::Unsubscribe(const std::string& name) {
  std::lock_guard lk(busMux_);
  systemEventBus_.erase(name);
}

void Lifecycle::Broadcast(const SystemEvent& msg, std::string_view busyFormat) {
  for (const auto& [name, ch] : systemEventBus_) {
    // try_send never waits, so a full queue loses this message and the subscriber's name is
    // logged. fmt::runtime is needed because the format text arrives at run time.
    if (!ch->try_send(msg)) spdlog::warn(fmt::runtime(busyFormat), name);
  }
}

void Lifecycle::SetCurrentState(std::string_view state, std::optional<app::Params> params) {
  std::lock_guard lk(busMux_);
  // Once the migration has been left, it stays the previous state for good.
  if (previousState_ != s::kMigratingBackendV1ToV2) previousState_ = currentState_;
  currentState_ = State(state);
  running_.store(state == states::kRunning, std::memory_order_relaxed);
  // Every entry gets a new, higher mark, so entering a state again lets waits from any older mark
  // succeed.
  lastEntered_[currentState_] = ++stateMark_;
  spdlog::debug("<sysEvt> New system state = {}", currentState_);
  SystemEvent msg{std::string(kTypeState), {}, currentState_, "sys", std::move(params)};
  Broadcast(msg, "<sysEvt> State listener {} is busy , event dropped");
  // Waiters are notified while busMux_ is still held, after the broadcast has gone out.
  stateChanged_.notify_all();
}

void Lifecycle::PublishEvent(SystemEvent event, std::string_view /*publisher*/,
                             std::optional<app::Params> params) {
  State current;
  {
    std::lock_guard lk(busMux_);
    event.Type = std::string(kTypeEvent);
    event.State = currentState_;
    // The params passed here replace any the caller set on the event, and nullopt clears them.
    event.Params = std::move(params);
    current = currentState_;
    Broadcast(event, "<sysEvt> Event listener {} is busy , event dropped");
  }
  // Evaluated after the lock is released, using the state seen at broadcast time. Each step locks
  // again, so another thread's state change may fall between steps.
  auto t = TransitionFor(event.Name, current, IsPaired(), BackendVersion());
  if (!t.warning.empty()) spdlog::warn("{}", t.warning);
  for (const auto& step : t.steps) {
    // Only steps flagged withParams carry the event's parameters into the new state.
    SetCurrentState(step.state, step.withParams ? event.Params : std::nullopt);
  }
}

bool Lifecycle::WaitForState(const std::string& subscriber, std::string_view state,
                             std::stop_token st) {
  uint64_t mark = 0;
  {
    std::lock_guard lk(busMux_);
    // If the state is already current, this returns at once. Otherwise the mark is taken under the
    // same lock, so any entry after this point still counts.
    if (currentState_ == state) return true;
    mark = stateMark_;
  }
  spdlog::debug("<sysEvt> {} waits for state {}", subscriber, state);
  return WaitForStateSince(state, mark, st);
}

uint64_t Lifecycle::StateMark() const {
  std::lock_guard lk(busMux_);
  return stateMark_;
}

bool Lifecycle::WaitForStateSince(std::string_view state, uint64_t mark, std::stop_token st) {
  // No queue in between: a burst of states and events cannot push the one we wait for out.
  std::unique_lock lk(busMux_);
  spdlog::debug("<sysEvt> Waiting from event = {} , current state = {}", state, currentState_);
  // Returns false only when a stop is requested before the predicate holds.
  return stateChanged_.wait(lk, st, [&] {
    auto it = lastEntered_.find(state);
    return it != lastEntered_.end() && it->second > mark;
  });
}

bool Lifecycle::EnteredSince(std::string_view state, uint64_t mark) const {
  std::lock_guard lk(busMux_);
  auto it = lastEntered_.find(state);
  return it != lastEntered_.end() && it->second > mark;
}

std::optional<Lifecycle::Change> Lifecycle::WaitForChangeSince(uint64_t mark, std::stop_token st) {
  std::unique_lock lk(busMux_);
  if (!stateChanged_.wait(lk, st, [&] { return stateMark_ > mark; })) return std::nullopt;
  // Intermediate states collapse: only the state and mark current at wake-up are returned.
  return Change{currentState_, stateMark_};
}

State Lifecycle::CurrentState() const {
  std::lock_guard lk(busMux_);
  return currentState_;
}

State Lifecycle::PreviousState() const {
  std::lock_guard lk(busMux_);
  return previousState_;
}

State Lifecycle::CloudConnectivityState() const {
  std::lock_guard lk(busMux_);
  return cloudConnectivityState_;
}

void Lifecycle::SetCloudConnectivityState(std::string_view state) {
  std::lock_guard lk(busMux_);
  cloudConnectivityState_ = State(state);
}

}  // namespace corvane::app
