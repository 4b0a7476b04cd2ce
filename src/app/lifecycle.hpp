#pragma once
// Application state and the in-process bus of states and system events.
// Thread-safety: every member is safe to call from any thread; broadcasts never block.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/chan.hpp"

namespace corvane::app {

using State = std::string;
using Params = std::map<std::string, std::string>;

namespace states {
inline constexpr std::string_view kConfLoading = "CONF_LOADING";
inline constexpr std::string_view kConfLoaded = "CONF_LOADED";
inline constexpr std::string_view kConfBrokers = "CONF_BROKERS";
inline constexpr std::string_view kConfError = "CONF_ERROR";
inline constexpr std::string_view kConfigured = "CONFIGURED";
inline constexpr std::string_view kConnecting = "CONNECTING";
inline constexpr std::string_view kConnected = "CONNECTED";
inline constexpr std::string_view kStartingMsgEx = "STARTING_MSG_EX";
inline constexpr std::string_view kStartedMsgEx = "STARTED_MSG_EX";
inline constexpr std::string_view kRunning = "RUNNING";
inline constexpr std::string_view kRunningUnpaired = "RUNNING_UNPAIRED";
inline constexpr std::string_view kAddingToSite = "ADDING_TO_SITE";
inline constexpr std::string_view kRemovingFromSite = "REMOVING_FROM_SITE";
inline constexpr std::string_view kResettingToUnpaired = "RESETTING_TO_UNPAIRED";
inline constexpr std::string_view kRegV1 = "REG_V1";
inline constexpr std::string_view kRegV2 = "REG_V2";
inline constexpr std::string_view kRegistered = "REGISTERED";
inline constexpr std::string_view kMigratingBackendV1ToV2 = "MIGRATING_BACKEND_V1_TO_V2";
inline constexpr std::string_view kTerminate = "TERMINATE";
// Cloud connectivity values.
inline constexpr std::string_view kCloudConnected = "CONNECTED";
inline constexpr std::string_view kCloudDisconnected = "DISCONNECTED";
}  // namespace states

namespace events {
inline constexpr std::string_view kConfFailed = "CONF_FAILED";
inline constexpr std::string_view kHubNotRegistered = "HUB_NOT_REGISTERED";
inline constexpr std::string_view kConfLoaded = "CONF_LOADED";
inline constexpr std::string_view kConfigured = "CONFIGURED";
inline constexpr std::string_view kConnected = "CONNECTED";
inline constexpr std::string_view kMexStarted = "MEX_STARTED";
inline constexpr std::string_view kRegistered = "REGISTERED";
inline constexpr std::string_view kIncompState = "INCOMP_STATE";
inline constexpr std::string_view kPaired = "PAIRED";
inline constexpr std::string_view kResetToUnpaired = "RESET_TO_UNPAIRED";
inline constexpr std::string_view kRemovedFromSite = "REMOVED_FROM_SITE";
inline constexpr std::string_view kStartConfLoading = "START_CONF_LOADING";
inline constexpr std::string_view kMigrateV1ToV2 = "MIGRATE_V1_TO_V2";
inline constexpr std::string_view kAddToSite = "ADD_TO_SITE";
inline constexpr std::string_view kRemoveFromSite = "REMOVE_FROM_SITE";
}  // namespace events

inline constexpr std::string_view kTypeState = "STATE";
inline constexpr std::string_view kTypeEvent = "EVENT";

struct SystemEvent {
  std::string Type;  // "STATE" or "EVENT"
  std::string Name;  // event name; empty on state messages
  app::State State;  // the new state, or the state current when the event was published
  std::string Info;  // "sys" on state messages
  std::optional<app::Params> Params;
};

using SystemEventChan = Chan<SystemEvent>;

// What the transition table makes of one event: the states to set, in order, and whether the
// event's parameters go with each; or a warning when the event is not allowed now.
struct Transition {
  struct Step {
    app::State state;
    bool withParams = false;
  };
  std::vector<Step> steps;
  std::string warning;  // full log text, empty when none
};
Transition TransitionFor(std::string_view event, std::string_view currentState, bool isPaired,
                         int backendVersion);

class Lifecycle {
 public:
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // A new queue under `name` (replacing one of the same name).
  std::shared_ptr<SystemEventChan> Subscribe(const std::string& name, std::size_t capacity);
  // Removes the entry; the queue is not closed.
  void Unsubscribe(const std::string& name);

  void SetCurrentState(std::string_view state, std::optional<Params> params = std::nullopt);
  // Broadcasts the event (Name and Info filled by the publisher), then applies the transition
  // table. `publisher` is the caller's own bookkeeping.
  void PublishEvent(SystemEvent event, std::string_view publisher,
                    std::optional<Params> params = std::nullopt);
  // Returns once `state` is reached: true, or false when `st` is stopped first. `subscriber`
  // names the waiter in the log.
  bool WaitForState(const std::string& subscriber, std::string_view state, std::stop_token st = {});
  // The number of state changes so far. A wait from a mark taken before the states can move sees
  // every state entered after it, also one that came and went before the wait began.
  uint64_t StateMark() const;
  // Returns once `state` has been entered after `mark`: true, or false when `st` is stopped.
  bool WaitForStateSince(std::string_view state, uint64_t mark, std::stop_token st = {});
  // True when `state` has been entered after `mark`.
  bool EnteredSince(std::string_view state, uint64_t mark) const;

  struct Change {
    State current;      // the state now
    uint64_t mark = 0;  // the mark of that state's entry
  };
  // Returns once the state has changed after `mark` (several changes may come back as one), or
  // nothing when `st` is stopped first.
  std::optional<Change> WaitForChangeSince(uint64_t mark, std::stop_token st = {});

  State CurrentState() const;
  // CurrentState() == RUNNING, without a lock (read for every message fanned out to sessions).
  bool IsRunning() const { return running_.load(std::memory_order_relaxed); }
  State PreviousState() const;
  State CloudConnectivityState() const;
  void SetCloudConnectivityState(std::string_view state);
  int BackendVersion() const { return backendVersion_.load(); }
  void SetBackendVersion(int v) { backendVersion_.store(v); }
  bool IsPaired() const { return isPaired_.load(); }
  void SetPaired(bool paired) { isPaired_.store(paired); }

 private:
  void Broadcast(const SystemEvent& msg, std::string_view busyFormat);  // busMux held

  mutable std::mutex busMux_;
  std::condition_variable_any stateChanged_;
  std::map<std::string, std::shared_ptr<SystemEventChan>> systemEventBus_;
  uint64_t stateMark_ = 0;
  std::map<State, uint64_t, std::less<>> lastEntered_;  // state -> mark of its latest entry
  State currentState_;
  State previousState_;
  State cloudConnectivityState_;
  std::atomic<int> backendVersion_{0};
  std::atomic<bool> isPaired_{false};
  std::atomic<bool> running_{false};
};

}  // namespace corvane::app
