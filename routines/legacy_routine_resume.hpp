#pragma once

// The pass that ends the account waits of routines carried over from the
// older application: each routine that arrived paused because its provider
// account was not connected here is enabled again once the Agent's chats
// would use exactly that account (its next run moved to the cadence's next
// time when it lies in the past); a wait whose routine is gone or was
// enabled by other means is cleared; any other wait stays for a later
// pass. Called after an account is connected and by the migration steps
// that carry accounts and routines.
//
// Takes no routine lock: the store's compare-and-swap refuses the write
// when the Agent's book changed since it was read, and the routine is
// looked at again next time. Every failure is absorbed; one info event
// "legacy_swift.routines_resumed" with `count` tells how many resumed.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agents/provider_accounts/provider_accounts.hpp"
#include "persistence/legacy_import/legacy_routine_waits.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::routines {

boost::asio::awaitable<void> resume_routines_waiting_for_accounts(
    persistence::PersistenceService persistence,
    std::shared_ptr<const agents::provider_accounts::ClaudeAccounts> claude,
    std::shared_ptr<const agents::provider_accounts::CodexAccounts> codex);

// One wait: whether its routine was enabled again.
boost::asio::awaitable<bool> resume_one(persistence::PersistenceService persistence,
                                        const agents::provider_accounts::ProviderAccounts* accounts,
                                        persistence::legacy_routine_waits::LegacyRoutineWait wait);

}  // namespace vz::routines
