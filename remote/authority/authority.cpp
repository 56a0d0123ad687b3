#include "remote/authority/authority.hpp"

#include <algorithm>

#include "chat/runs/remote_authority.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/async/watch.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote {

Authority::Authority(Private, Grant grant, bool born_revoked, std::shared_ptr<const core::Clock> clock)
    : grant_(std::move(grant)),
      read_only_(!(holds(kit::RemoteScope::FilesWrite) && holds(kit::RemoteScope::TerminalControl))),
      clock_(std::move(clock)),
      run_(std::make_shared<chat::RemoteAuthority>(read_only_)) {
  if (born_revoked) run_->revoke();
}

Authority::~Authority() = default;

bool Authority::revoked() const { return run_->revoked(); }

bool Authority::holds(kit::RemoteScope scope) const { return std::ranges::find(grant_.scopes, scope) != grant_.scopes.end(); }

bool Authority::permits(kit::RemoteScope needed) const {
  if (revoked()) return false;
  if (kit::unix_now(*clock_) >= grant_.expires_at) return false;
  return holds(needed);
}

void Authority::revoke() const {
  std::lock_guard lock(operation_lock_);
  run_->revoke();
}

domain::ChatRunMode Authority::current_mode(const OperationScope& scope, domain::ChatRunMode mode) {
  const Authority* authority = scope.current().get();
  if (authority != nullptr && authority->read_only()) return domain::ChatRunMode::ReadOnly;
  return mode;
}

bool Authority::validate_operation(const OperationScope& scope, kit::RemoteScope needed) {
  const Authority* authority = scope.current().get();
  return authority != nullptr && authority->permits(needed);
}

boost::asio::awaitable<void> Authority::cancelled(std::shared_ptr<const Authority> authority) {
  if (authority == nullptr) {
    // Nothing ever changes this watch: the wait ends only when the waiting
    // task (or its side of a race) is cancelled.
    core::Watch<bool> never(false);
    auto seen = never.snapshot();
    co_await never.changed(seen.version);
    co_return;
  }
  auto waiting = authority->run_->cancelled();
  co_await std::move(waiting);
}

boost::asio::awaitable<bool> Authority::run_until_revoked(std::shared_ptr<const Authority> authority,
                                                          boost::asio::awaitable<void> operation) {
  if (authority->revoked()) co_return false;
  // Whichever side ends first cancels the other at its next wait; the race
  // returns once both have ended. A revocation seen afterwards still wins
  // over an operation that ended in the same turn.
  auto outcome = co_await core::either(cancelled(authority), std::move(operation));
  co_return outcome.index() == 1 && !authority->revoked();
}

}  // namespace vz::remote
