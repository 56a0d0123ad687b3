#pragma once

// The fence between launches and folder-grant changes (an Agent turn start
// hands an Agent's granted places to its program) and the removal of a lane.
// One run of the program has one fence, which the worktrees module owns
// (ManualWorktreeService) and hands to every taker. A turn
// start holds the fence's shared side from before its thread lock until its
// run has begun, so a worktree removal that takes the fence whole never
// overlaps a start that is handing that worktree out.
//
// The exclusive side waits until no shared hold is left; while it waits or
// holds, new shared holds wait behind it, so a removal is never starved by a
// stream of starts. A task that holds the shared side must therefore never
// ask for it again while it holds another lock that a holder of the first
// hold may wait for: take the shared side once, first, and hand the hold on.
//
// Any thread; a hold may move between threads and is released on drop.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vz::core::detail {
class WaitQueue;
}

namespace vz::terminals {

class WorktreeGrantFence {
  struct State;

 public:
  // One side of the fence, released on drop.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    bool holds() const { return state_ != nullptr; }
    void release();

   private:
    friend class WorktreeGrantFence;
    Hold(std::shared_ptr<State> state, bool exclusive) : state_(std::move(state)), exclusive_(exclusive) {}
    std::shared_ptr<State> state_;
    bool exclusive_ = false;
  };
  using SharedHold = Hold;
  using ExclusiveHold = Hold;

  WorktreeGrantFence();
  ~WorktreeGrantFence();
  WorktreeGrantFence(const WorktreeGrantFence&) = delete;
  WorktreeGrantFence& operator=(const WorktreeGrantFence&) = delete;

  // Waits while the exclusive side is held or asked for.
  boost::asio::awaitable<SharedHold> shared();
  // Waits until no shared hold is left.
  boost::asio::awaitable<ExclusiveHold> exclusive();
  std::size_t shared_holders() const;
  // Shared holds asked for and not yet given.
  std::size_t shared_waiting() const;
  // The exclusive side is held or waited for.
  bool exclusive_pending() const;

 private:
  std::shared_ptr<State> state_;
};

// A shared hold on `fence`, taken by a launch or a folder-grant change.
boost::asio::awaitable<WorktreeGrantFence::SharedHold> admit_grant_mutation(std::shared_ptr<WorktreeGrantFence> fence);

}  // namespace vz::terminals
