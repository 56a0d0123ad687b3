#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::terminals {

boost::asio::awaitable<WorktreeGrantFence::SharedHold> WorktreeGrantFence::shared() {
  state_->shared_holders.fetch_add(1, std::memory_order_acq_rel);
  co_return SharedHold(state_);
}

WorktreeGrantFence& worktree_grant_fence() {
  static WorktreeGrantFence fence;
  return fence;
}

boost::asio::awaitable<WorktreeGrantFence::SharedHold> admit_grant_mutation() {
  return worktree_grant_fence().shared();
}

}  // namespace vz::terminals
