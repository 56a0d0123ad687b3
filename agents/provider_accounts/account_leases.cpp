/*
 * Hands out one shared gate per account and wraps a granted hold so that several owners can give
 * it back once.
 */
#include "agents/provider_accounts/account_leases.hpp"

#include <utility>

namespace vz::agents::provider_accounts {

std::shared_ptr<core::AsyncSharedMutex> Leases::gate(const core::Uuid& account) {
  std::lock_guard lock(mutex_);
  // A first look-up inserts a null pointer, which the next line fills under the same lock.
  auto& gate = gates_[account];
  if (!gate) gate = std::make_shared<core::AsyncSharedMutex>();
  return gate;
}

boost::asio::awaitable<SharedLease> Leases::shared(core::Uuid account) {
  const std::shared_ptr<core::AsyncSharedMutex> account_gate = gate(account);
  auto waiting = account_gate->lock_shared();
  co_return co_await std::move(waiting);
}

LeaseCell lease_cell(SharedLease lease) {
  auto cell = std::make_shared<LeaseCellState>();
  cell->lease.emplace(std::move(lease));
  return cell;
}

void release(const LeaseCell& cell) {
  if (!cell) return;
  // Declared outside the locked block, so the lease is dropped after the cell's mutex is free.
  std::optional<SharedLease> taken;
  {
    std::lock_guard lock(cell->mutex);
    taken.swap(cell->lease);
  }
}

}  // namespace vz::agents::provider_accounts
