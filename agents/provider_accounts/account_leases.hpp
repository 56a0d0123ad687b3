#pragma once

// The per-account lease gate of the Claude Code accounts: every Claude
// Code process or terminal that runs under a managed account, and every
// Claude Code run of a sign-in, holds the shared side of its account's gate
// while it runs; signing out of the account needs the exclusive side and
// only tries it, so it is refused while any shared lease is held, and new
// launches wait for the length of a sign-out in progress. Codex accounts
// have no gate.
//
// Account gates are made on first use and kept for the life of the
// process (a registry holds at most 64 accounts). Thread-safe: the map's
// lock is held for one look-up; `shared` may be awaited on any executor.

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_shared_mutex.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents::provider_accounts {

// An owned shared hold on one account's gate; dropping it gives it back.
// It keeps the gate alive.
using SharedLease = core::AsyncSharedMutex::Guard;

class Leases {
 public:
  // The account's gate, the same one for every call.
  std::shared_ptr<core::AsyncSharedMutex> gate(const core::Uuid& account);
  // Waits, without a time limit, for a shared hold on the account's gate.
  boost::asio::awaitable<SharedLease> shared(core::Uuid account);

 private:
  std::mutex mutex_;
  std::unordered_map<core::Uuid, std::shared_ptr<core::AsyncSharedMutex>> gates_;
};

// A lease shared by a leased wrapper and its output forwarding, given back
// exactly once: by `release` or with the last copy of the cell.
struct LeaseCellState {
  std::mutex mutex;
  std::optional<SharedLease> lease;
};
using LeaseCell = std::shared_ptr<LeaseCellState>;

LeaseCell lease_cell(SharedLease lease);
// Gives the cell's lease back if it still holds one; safe to repeat and to
// call from several threads at once.
void release(const LeaseCell& cell);

}  // namespace vz::agents::provider_accounts
