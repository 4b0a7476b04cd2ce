#include "utils/mqtt_link.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "utils/task.hpp"

namespace corvane::mqttlink {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRefusedCode = 0x80;

}  // namespace

Error ErrorOf(const std::exception& e) {
  return Error(e.what());
}

bool WaitToken(const mqtt::token_ptr& tok, Ms timeout, std::stop_token st, Ms step) {
  const bool bounded = timeout != Ms::max();
  const auto deadline = bounded ? Clock::now() + timeout : Clock::time_point::max();
  while (true) {
    auto left = bounded ? std::chrono::duration_cast<Ms>(deadline - Clock::now()) : step;
    if (tok->wait_for(std::clamp(left, Ms(0), step))) return true;
    if (st.stop_requested() || Clock::now() >= deadline) return false;
  }
}

bool IsRefusal(const mqtt::exception& e) {
  return e.get_return_code() == kRefusedCode || e.get_reason_code() == kRefusedCode;
}

ManySubscribed SubscribeMany(mqtt::async_client& client, TokenKeeper& kept,
                             const std::vector<std::pair<std::string, int>>& topics, Ms timeout,
                             std::stop_token st, Ms step) {
  auto names = std::make_shared<mqtt::string_collection>();
  mqtt::iasync_client::qos_collection qos;
  for (const auto& [topic, q] : topics) {
    names->push_back(topic);
    qos.push_back(q);
  }
  auto tok = client.subscribe(names, qos);
  kept.Keep(tok);
  ManySubscribed out;
  if (!WaitToken(tok, timeout, st, step)) return out;
  out.completed = true;
  auto codes = tok->get_subscribe_response().get_reason_codes();
  for (size_t i = 0; i < codes.size() && i < topics.size(); ++i)
    if (static_cast<int>(codes[i]) >= kRefusedCode)
      out.refused.emplace_back(topics[i].first, static_cast<int>(codes[i]));
  return out;
}

// ---- re-subscription --------------------------------------------------------------------------

Resubscriber::Resubscriber(ResubscribeSchedule schedule, ResubscribeNotes notes)
    : schedule_(schedule), notes_(std::move(notes)) {}

Resubscriber::~Resubscriber() {
  Interrupt();
  std::lock_guard lk(mu_);
  if (task_.joinable()) task_.join();
}

Status Resubscriber::Run(Attempt attempt, std::stop_token outer) {
  std::shared_ptr<Chan<Error>> errC;
  std::thread::id id;
  {
    std::lock_guard lk(mu_);
    stopTask();
    if (outer.stop_requested()) return Fail(kResubscribeStopped);
    errC = std::make_shared<Chan<Error>>(1);
    std::stop_source src;
    {
      // Published before the task starts: an Interrupt as soon as the attempt runs is not lost.
      std::lock_guard slk(stopMu_);
      stop_ = src;
    }
    task_ = std::jthread([this, src, outer, errC, attempt = std::move(attempt)]() mutable {
      // The owner's stop reaches the task even when it came before the task began.
      std::stop_callback link(outer, [&src] { src.request_stop(); });
      loop(src.get_token(), attempt, errC);
    });
    id = task_.get_id();
  }
  auto result = errC->recv();  // closed without a value: success
  {
    std::lock_guard lk(mu_);
    if (task_.joinable() && task_.get_id() == id) {
      task_.join();
      task_ = std::jthread();
      std::lock_guard slk(stopMu_);
      stop_ = std::stop_source(std::nostopstate);
    }
  }
  if (result) return Fail(*result);
  return {};
}

void Resubscriber::Cancel() {
  std::lock_guard lk(mu_);
  stopTask();
}

void Resubscriber::Interrupt() {
  std::stop_source src{std::nostopstate};
  {
    std::lock_guard lk(stopMu_);
    src = stop_;
  }
  if (src.stop_possible()) src.request_stop();
}

void Resubscriber::stopTask() {
  if (!task_.joinable()) return;
  if (!notes_.cancelling.empty()) spdlog::info("{}", notes_.cancelling);
  Interrupt();
  task_.join();
  task_ = std::jthread();
  {
    std::lock_guard slk(stopMu_);
    stop_ = std::stop_source(std::nostopstate);
  }
  if (!notes_.cancelled.empty()) spdlog::info("{}", notes_.cancelled);
}

void Resubscriber::loop(std::stop_token st, const Attempt& attempt,
                        const std::shared_ptr<Chan<Error>>& errC) {
  std::optional<Clock::time_point> last;
  int failures = 0;
  while (true) {
    if (st.stop_requested()) {
      if (!notes_.stopping.empty()) spdlog::info("{}", notes_.stopping);
      errC->try_send(Error(kResubscribeStopped));
      break;
    }
    if (last) {
      auto left = schedule_.PauseAfter(failures) - (Clock::now() - *last);
      if (left > Clock::duration::zero()) {
        SleepFor(st, left);  // wakes at once on a stop request
        continue;
      }
    }
    auto r = attempt(st);
    if (r) break;
    ++failures;
    if (schedule_.attempts != kNoLimit && failures >= schedule_.attempts) {
      errC->try_send(r.error());
      break;
    }
    last = Clock::now();
  }
  errC->close();
}

// ---- connecting -------------------------------------------------------------------------------

Status RetryWithPauses(std::stop_token st, int attempts, const std::function<Status()>& attempt,
                       const std::function<std::optional<Ms>(int, const Error&)>& afterFailure,
                       const std::function<void()>& beforeRetry) {
  for (int n = 1;; ++n) {
    auto r = attempt();
    if (r || st.stop_requested()) return r;
    auto pause = afterFailure(n, r.error());
    if (!pause || !SleepFor(st, *pause) || (attempts != kNoLimit && n >= attempts)) return r;
    if (beforeRetry) beforeRetry();
  }
}

}  // namespace corvane::mqttlink
