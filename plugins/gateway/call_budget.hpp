#pragma once

// The time a tool call may take: kCallLimit of its own work. The clock stops
// while the call waits for the user (the dialog lock and the answer), so an
// approval given after minutes still approves; that wait has a bound of its
// own (kApprovalLimit). Any thread; the budget outlives its waiters.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"

namespace vz::plugins::gateway {

inline constexpr std::chrono::minutes kApprovalLimit{10};

class CallBudget {
 public:
  CallBudget(const core::Clock& clock, std::chrono::steady_clock::duration limit);
  CallBudget(const CallBudget&) = delete;
  CallBudget& operator=(const CallBudget&) = delete;

  void pause();
  void resume();
  // Completes once the budget is used up while running.
  boost::asio::awaitable<void> spent();

 private:
  struct State {
    bool paused = false;
    core::SteadyTime deadline{};                // while running
    std::chrono::steady_clock::duration left{};  // while paused
  };
  const core::Clock& clock_;
  core::Watch<State> state_;
};

// Pauses a budget (when there is one) for as long as it lives.
class BudgetPause {
 public:
  explicit BudgetPause(CallBudget* budget) : budget_(budget) {
    if (budget_ != nullptr) budget_->pause();
  }
  BudgetPause(const BudgetPause&) = delete;
  BudgetPause& operator=(const BudgetPause&) = delete;
  ~BudgetPause() {
    if (budget_ != nullptr) budget_->resume();
  }

 private:
  CallBudget* budget_;
};

}  // namespace vz::plugins::gateway
