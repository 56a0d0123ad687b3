#pragma once

// The single outcome of one sign-in operation (a refresh, an invalidation,
// a restore...), shared between the task that finishes it and any number of
// waiters. The first `finish` wins; later ones change nothing. A waiter
// registers for the wake-up before it looks at the outcome, under one
// mutex, so a `finish` that lands between the two is never missed.
//
// Thread-safe; `wait` may be awaited from any task and resumes on the
// waiter's own executor. Abandoning a wait (its task cancelled) is harmless.

#include <atomic>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/shell/auth_service_error.hpp"
#include "libs/core/async/set_once.hpp"

namespace vz::account {

using OperationOutcome = std::expected<void, domain::AuthServiceError>;

class OperationCompletion {
 public:
  static std::shared_ptr<OperationCompletion> create() { return std::make_shared<OperationCompletion>(); }

  // Waits until the outcome is set and answers it.
  boost::asio::awaitable<OperationOutcome> wait() {
    ++waiting_;
    const Leave leave{waiting_};
    co_return co_await outcome_.wait();
  }
  // Sets the outcome unless one is set already; true when this call set it.
  bool finish(OperationOutcome outcome) { return outcome_.set(outcome); }
  std::optional<OperationOutcome> outcome() const { return outcome_.get(); }
  // Waits in progress (tests use it to know that a caller joined).
  int waiting() const { return waiting_.load(); }

 private:
  struct Leave {
    std::atomic<int>& waiting;
    ~Leave() { --waiting; }
  };
  core::SetOnce<OperationOutcome> outcome_;
  std::atomic<int> waiting_{0};
};

// Finishes a completion with `fallback` when the task that owes its outcome
// ends without setting one (it threw or was cancelled), so that no waiter
// is left waiting.
class FinishOnExit {
 public:
  FinishOnExit(std::shared_ptr<OperationCompletion> completion, domain::AuthServiceError fallback)
      : completion_(std::move(completion)), fallback_(fallback) {}
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;
  ~FinishOnExit() {
    if (completion_) completion_->finish(std::unexpected(fallback_));
  }

 private:
  std::shared_ptr<OperationCompletion> completion_;
  domain::AuthServiceError fallback_;
};

// Runs a task's body and answers whether it ended abnormally (it threw, or
// was cancelled): the supervisor then settles what the body owed.
inline boost::asio::awaitable<bool> ended_abnormally(boost::asio::awaitable<void> body) {
  bool faulted = false;
  try {
    co_await std::move(body);
  } catch (...) {
    faulted = true;
  }
  co_return faulted;
}

}  // namespace vz::account
