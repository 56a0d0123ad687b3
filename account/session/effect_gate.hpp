#pragma once

// The gate between the work a command does for the signed-in session and the
// sign-out that ends that session's work: a read-write lock for coroutines
// that guards no data. Each effect of a command holds the shared side while
// it acts; the sign-out teardown takes the exclusive side, and so waits for
// every effect in flight, and effects that ask after it wait until it is
// done.
//
// Requests are served in arrival order: once a request for the exclusive
// side waits, later requests for the shared side wait behind it. Both sides
// are owned guards that may be kept across waits and are released by
// dropping them; a guard keeps the gate alive. A task cancelled while it
// waits leaves the wait (operation_aborted) holding nothing. Any thread.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_mutex.hpp"

namespace vz::account {

class EffectGate {
  struct State;

 public:
  // The shared side, held by one effect.
  class SharedGuard {
   public:
    SharedGuard() = default;
    SharedGuard(SharedGuard&&) noexcept = default;
    SharedGuard& operator=(SharedGuard&& other) noexcept;
    ~SharedGuard() { release(); }
    bool holds() const { return state_ != nullptr; }
    void release();

   private:
    friend class EffectGate;
    explicit SharedGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // The exclusive side: nobody holds the shared side meanwhile.
  class ExclusiveGuard {
   public:
    ExclusiveGuard() = default;
    ExclusiveGuard(ExclusiveGuard&&) noexcept = default;
    ExclusiveGuard& operator=(ExclusiveGuard&& other) noexcept {
      if (this != &other) {
        release();
        turn_ = std::move(other.turn_);
        state_ = std::move(other.state_);
      }
      return *this;
    }
    bool holds() const { return turn_.owns_lock(); }
    void release() { turn_.release(); }

   private:
    friend class EffectGate;
    // Member order: the turn is released before the state may go.
    std::shared_ptr<State> state_;
    core::AsyncMutex::Guard turn_;
  };

  EffectGate();

  boost::asio::awaitable<SharedGuard> shared();
  boost::asio::awaitable<ExclusiveGuard> exclusive();

  // Effects holding the shared side now, and requests for it still waiting
  // (diagnostics and tests).
  std::size_t shared_holders() const;
  std::size_t shared_waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vz::account
