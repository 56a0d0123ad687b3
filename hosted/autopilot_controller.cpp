/*
 * Keeps at most one active autopilot request per pane and tells the holder of a lease when that
 * request has ended. `begin` records an authority with a fresh signal and hands out a lease; later
 * calls are accepted only while their authority equals the recorded one. Replacing or cancelling a
 * request fires its signal. `registry_mutex_` guards the records, while the cancelling coroutines
 * first take the asynchronous transition lock, in that order. No coroutine here suspends while
 * holding `registry_mutex_`.
 */
#include "hosted/autopilot_controller.hpp"

#include <limits>
#include <vector>

namespace vz::hosted {
namespace {

// One missing part is enough: a single nil id or generation 0 makes the whole authority invalid.
bool names_nothing(const AutopilotAuthority& authority) {
  return authority.agent_id.is_nil() || authority.pane_id.is_nil() || authority.session_id.is_nil() ||
         authority.run_id.is_nil() || authority.generation == 0;
}

void fire(const std::shared_ptr<core::SetOnce<bool>>& signal) { signal->set(true); }

}  // namespace

// Resumes once the request is replaced or cancelled. The signal is shared with the record, so it
// can still be awaited after the record has been erased.
boost::asio::awaitable<void> AutopilotRequestLease::cancelled() const {
  auto waiting = signal_->wait();
  co_await std::move(waiting);
}

AutopilotController::AutopilotController(boost::asio::any_io_executor executor) : calls_(std::move(executor)) {}

AutopilotController::~AutopilotController() = default;

boost::asio::awaitable<core::AsyncMutex::Guard> AutopilotController::lock_transition() {
  auto locking = transition_.lock();
  co_return co_await std::move(locking);
}

std::expected<AutopilotRequestLease, AutopilotRefusal> AutopilotController::begin(
    const AutopilotAuthority& authority) {
  if (names_nothing(authority)) return std::unexpected(AutopilotRefusal::Invalid);
  std::lock_guard lock(registry_mutex_);
  Record record{.signal = std::make_shared<core::SetOnce<bool>>(), .authority = authority, .turns = 0};
  if (auto found = registry_.find(authority.pane_id); found != registry_.end()) {
    const Record& old = found->second;
    // The session plays no part: a run goes on over a restarted terminal.
    if (old.authority.agent_id == authority.agent_id && old.authority.run_id == authority.run_id) {
      // Within one run the generation must rise. With generation 3 recorded, another 3 or a 2 is
      // refused and the active request goes on undisturbed; a 4 takes over and keeps the turns
      // used so far. Another agent or run replaces the record whatever its generation and starts
      // at 0 turns.
      if (old.authority.generation >= authority.generation) return std::unexpected(AutopilotRefusal::NotActive);
      record.turns = old.turns;
    }
    fire(old.signal);
  }
  // Has to come before the move below, which empties `record.signal`.
  AutopilotRequestLease lease(authority, record.signal);
  registry_.insert_or_assign(authority.pane_id, std::move(record));
  return lease;
}

// Call with `registry_mutex_` held, and use the pointer only until it is released, since a cancel
// may erase the record. Null means that the lease has been replaced or cancelled.
const AutopilotController::Record* AutopilotController::leased_locked(const AutopilotRequestLease& lease) const {
  const auto found = registry_.find(lease.authority().pane_id);
  if (found == registry_.end() || !(found->second.authority == lease.authority())) return nullptr;
  return &found->second;
}

std::expected<std::uint16_t, AutopilotRefusal> AutopilotController::turns_used(
    const AutopilotRequestLease& lease) const {
  std::lock_guard lock(registry_mutex_);
  const Record* record = leased_locked(lease);
  if (record == nullptr) return std::unexpected(AutopilotRefusal::NotActive);
  return record->turns;
}

std::expected<void, AutopilotRefusal> AutopilotController::complete_turn(const AutopilotRequestLease& lease) {
  std::lock_guard lock(registry_mutex_);
  const Record* record = leased_locked(lease);
  if (record == nullptr) return std::unexpected(AutopilotRefusal::NotActive);
  // `leased_locked` gives a const pointer, so the record is looked up again for writing. It was
  // found under the same lock, so `at` cannot throw.
  Record& counted = registry_.at(lease.authority().pane_id);
  // Stops at 65,535; wrapping round to 0 would make a used-up run look new.
  if (counted.turns < std::numeric_limits<std::uint16_t>::max()) ++counted.turns;
  return {};
}

// Call with `registry_mutex_` held. Nullopt means accepted, and the pane is then certain to be in
// the registry, which the callers rely on.
std::optional<AutopilotRefusal> AutopilotController::refusal_locked(const AutopilotAuthority& authority) const {
  if (names_nothing(authority)) return AutopilotRefusal::Invalid;
  const auto found = registry_.find(authority.pane_id);
  if (found == registry_.end() || !(found->second.authority == authority)) return AutopilotRefusal::NotActive;
  return std::nullopt;
}

// The answer holds for the moment of the check; the request may end as soon as the lock is
// released.
std::optional<AutopilotRefusal> AutopilotController::authority_refusal(const AutopilotAuthority& authority) const {
  std::lock_guard lock(registry_mutex_);
  return refusal_locked(authority);
}

bool AutopilotController::ensure_authority(const AutopilotAuthority& authority) {
  return !authority_refusal(authority).has_value();
}

bool AutopilotController::move_to_session(const AutopilotAuthority& authority, core::Uuid session) {
  std::lock_guard lock(registry_mutex_);
  if (refusal_locked(authority) || session.is_nil()) return false;
  // Changes the record in place, so the signal and the turn count carry over.
  // `cancel_for_terminal` with the previous session then no longer ends this request.
  registry_.at(authority.pane_id).authority.session_id = session;
  return true;
}

boost::asio::awaitable<std::expected<void, AutopilotRefusal>> AutopilotController::cancel_request(
    AutopilotAuthority authority) {
  auto locking = lock_transition();
  core::AsyncMutex::Guard transition = co_await std::move(locking);
  // Taken after the `co_await`, so the thread mutex is not held across a suspension. The authority
  // is checked after both locks, because the request may have ended during the wait.
  std::lock_guard lock(registry_mutex_);
  if (auto refusal = refusal_locked(authority)) co_return std::unexpected(*refusal);
  auto found = registry_.find(authority.pane_id);
  fire(found->second.signal);
  registry_.erase(found);
  co_return std::expected<void, AutopilotRefusal>{};
}

boost::asio::awaitable<void> AutopilotController::cancel_for_terminal(core::Uuid agent, core::Uuid pane,
                                                                      core::Uuid session) {
  auto locking = lock_transition();
  core::AsyncMutex::Guard transition = co_await std::move(locking);
  std::lock_guard lock(registry_mutex_);
  auto found = registry_.find(pane);
  if (found == registry_.end()) co_return;
  const AutopilotAuthority& active = found->second.authority;
  // A pane can outlive its session, so a cancel that names an earlier session or another agent
  // leaves the present request alone.
  if (active.agent_id != agent || active.session_id != session) co_return;
  fire(found->second.signal);
  registry_.erase(found);
}

boost::asio::awaitable<void> AutopilotController::cancel_all() {
  auto locking = lock_transition();
  core::AsyncMutex::Guard transition = co_await std::move(locking);
  std::unordered_map<core::Uuid, Record> cleared;
  {
    // Empties the registry in one step under the lock and fires the signals after releasing it. By
    // then the cleared requests are no longer active.
    std::lock_guard lock(registry_mutex_);
    cleared.swap(registry_);
  }
  for (const auto& [pane, record] : cleared) fire(record.signal);
}

void AutopilotController::start_call(boost::asio::awaitable<void> call, std::string_view name) {
  calls_.start(std::move(call), name);
}

// Concerns the started calls only; the registry is left as it is, and ending the requests is the
// job of `cancel_all`.
boost::asio::awaitable<void> AutopilotController::stop() {
  auto stopping = calls_.stop();
  co_await std::move(stopping);
}

std::size_t AutopilotController::active_requests() const {
  std::lock_guard lock(registry_mutex_);
  return registry_.size();
}

}  // namespace vz::hosted
