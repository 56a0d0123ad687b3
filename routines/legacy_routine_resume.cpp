/*
 * Enables routines again that were waiting for a provider account, once that account is the one
 * they would run under. For each stored wait it picks the accounts of the wait's provider, loads
 * the Agent's routine book, checks the account and replaces the book with a copy in which the
 * routine is enabled. Waits are handled one by one, and one that cannot be resumed yet stays
 * stored for a later call.
 */
#include "routines/legacy_routine_resume.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "agents/provider_accounts/account_bindings.hpp"
#include "libs/core/log.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "platform/routines/native_routine_time.hpp"

namespace vz::routines {
namespace {

namespace waits = persistence::legacy_routine_waits;

// Wall-clock milliseconds; 0 before 1970.
std::int64_t now_unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::max<std::int64_t>(ms, 0);
}

// Whether a new chat of the Agent in the routine's workspace would run
// under exactly the account the routine waits for. A fresh session that no
// binding names stands for that chat.
boost::asio::awaitable<bool> account_ready(const agents::provider_accounts::ProviderAccounts& accounts,
                                           const domain::Routine& routine, const waits::LegacyRoutineWait& wait) {
  auto selecting =
      accounts.selected_account(agents::provider_accounts::session_key("chat", core::Uuid::v4()), true,
                                agents::provider_accounts::scope_keys(wait.agent_id, routine.workspace_id));
  auto selected = co_await std::move(selecting);
  // In order: the lookup succeeded, it named an account, the account is connected, and it is the
  // very one in the wait. Another connected account is not enough, because the routine would then
  // run under that one.
  co_return selected&&* selected && (*selected)->connected && (*selected)->id == wait.account_id;
}

// The book with the waiting routine enabled, its next run not in the past.
std::optional<domain::RoutineBook> resumed_book(const domain::RoutineBook& book, const core::Uuid& routine_id) {
  // Read once, so that the overdue test and the search for the next run use the same instant.
  const std::int64_t now = now_unix_ms();
  const platform::NativeRoutineCalendar calendar = platform::NativeRoutineCalendar::native();
  std::vector<domain::Routine> routines = book.routines();
  for (domain::Routine& routine : routines) {
    if (routine.id != routine_id) continue;
    // A run due exactly now also counts as past. With `now` at 1000, a next run at 900 or 1000 is
    // replaced by the first one the cadence gives after 1000, while one at 1200 is kept. Without
    // this the routine would be enabled with a run already overdue.
    if (routine.next_run_at_unix_ms <= now) {
      auto next = domain::RoutineCadence::next_after(routine.cadence, now, calendar);
      if (!next) return std::nullopt;
      routine.next_run_at_unix_ms = *next;
    }
    routine.enabled = true;
  }
  auto rebuilt = domain::RoutineBook::from_routines(book.schema_version(), std::move(routines));
  if (!rebuilt) return std::nullopt;
  return std::move(*rebuilt);
}

}  // namespace

// True only when the book was replaced. False covers everything else: a failed load or write, an
// account that is not ready, and a wait that was merely cleared.
boost::asio::awaitable<bool> resume_one(persistence::PersistenceService persistence,
                                        const agents::provider_accounts::ProviderAccounts* accounts,
                                        waits::LegacyRoutineWait wait) {
  auto loading = persistence::load_agent_routine_book(persistence, wait.agent_id);
  auto book = co_await std::move(loading);
  if (!book) co_return false;
  const auto& routines = book->routines();
  auto found = std::find_if(routines.begin(), routines.end(),
                            [&](const domain::Routine& routine) { return routine.id == wait.routine_id; });
  // A routine that is gone or already enabled has nothing left to wait for. This comes before the
  // account checks, so such a wait is dropped even without accounts. A failed clearing is ignored,
  // since the next pass meets the same wait again.
  if (found == routines.end() || found->enabled) {
    auto clearing = waits::clear_legacy_routine_wait(persistence, wait.routine_id);
    (void)co_await std::move(clearing);
    co_return false;
  }
  if (accounts == nullptr) co_return false;
  auto checking = account_ready(*accounts, *found, wait);
  if (!co_await std::move(checking)) co_return false;
  std::optional<domain::RoutineBook> next = resumed_book(*book, wait.routine_id);
  if (!next) co_return false;
  // `found` points into `book` and must not be used once the book is moved from here. Completing
  // the wait goes into the same call as the new book, not into a separate clearing as above.
  auto replacing = persistence::replace_routines_with_intent(persistence, wait.agent_id, std::move(*book),
                                                             std::move(*next), waits::CompleteWait{wait});
  auto replaced = co_await std::move(replacing);
  // A write that went through but answered false does not count as resumed.
  co_return replaced&&* replaced;
}

boost::asio::awaitable<void> resume_routines_waiting_for_accounts(
    persistence::PersistenceService persistence,
    std::shared_ptr<const agents::provider_accounts::ClaudeAccounts> claude,
    std::shared_ptr<const agents::provider_accounts::CodexAccounts> codex) {
  auto listing = waits::waiting_legacy_routines(persistence);
  auto listed = co_await std::move(listing);
  if (!listed) co_return;
  std::size_t resumed = 0;
  // Each wait is finished before the next begins, and `resume_one` loads the book afresh. Two
  // waits of one Agent therefore build on each other: the second sees the routine that the first
  // enabled.
  for (const waits::LegacyRoutineWait& wait : *listed) {
    const agents::provider_accounts::ProviderAccounts* accounts = nullptr;
    // With another provider, or no accounts object for this one, `accounts` stays null, and
    // `resume_one` can then only clear a wait that no longer applies.
    if (wait.provider == waits::WaitProvider::Claude) accounts = claude.get();
    if (wait.provider == waits::WaitProvider::Codex) accounts = codex.get();
    auto resuming = resume_one(persistence, accounts, wait);
    if (co_await std::move(resuming)) ++resumed;
  }
  if (resumed > 0) core::log_info("legacy_swift.routines_resumed", {{"count", resumed}});
}

}  // namespace vz::routines
