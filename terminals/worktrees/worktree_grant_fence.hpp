#pragma once

// The process-wide fence between Agent turn starts (which hand an Agent's
// granted places to its program) and changes to managed worktrees. A turn
// start holds the fence's shared side from before its thread lock until its
// run has begun, so a worktree removal that takes the fence whole never
// overlaps a start that is handing that worktree out. Nothing takes the
// whole fence yet; the shared side never waits.
//
// Any thread; a hold may move between threads and is released on drop.

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace vz::terminals {

class WorktreeGrantFence {
  struct State {
    std::atomic<std::size_t> shared_holders{0};
  };

 public:
  class SharedHold {
   public:
    SharedHold() = default;
    SharedHold(SharedHold&& other) noexcept = default;
    SharedHold& operator=(SharedHold&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    ~SharedHold() { release(); }
    bool holds() const { return state_ != nullptr; }
    void release() {
      if (state_) std::exchange(state_, nullptr)->shared_holders.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    friend class WorktreeGrantFence;
    explicit SharedHold(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  WorktreeGrantFence() : state_(std::make_shared<State>()) {}
  WorktreeGrantFence(const WorktreeGrantFence&) = delete;
  WorktreeGrantFence& operator=(const WorktreeGrantFence&) = delete;

  boost::asio::awaitable<SharedHold> shared();
  std::size_t shared_holders() const { return state_->shared_holders.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<State> state_;
};

// The process's one fence.
WorktreeGrantFence& worktree_grant_fence();
// A shared hold on the process's fence.
boost::asio::awaitable<WorktreeGrantFence::SharedHold> admit_grant_mutation();

}  // namespace vz::terminals
