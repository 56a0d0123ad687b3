/*
 * Keeps the socket's authentication current and turns a failure into one clean-up and a retry
 * time. renew decides whether a token is due and leaves the sending to reauth; their errors go
 * back to the caller, whose way to recover is fail. The slot and the back-off are the caller's,
 * while the ready flag, the ceremony and the status text sit behind the service's state lock. That
 * lock is taken for short stretches, so what was read under it may have changed by the next one.
 */
#include "remote/runtime/link_recovery.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "remote/kit/link_encoding.hpp"
#include "remote/runtime/host.hpp"
#include "remote/runtime/link_frames.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::remote {
namespace {

using Done = std::expected<void, RemoteError>;
using StateLock = RemoteService::StateLock;

// A connection without a digest matches no token, so the token then counts as new.
bool same_token(const Connection& connection, const core::SecretText& token) {
  return connection.token_digest && *connection.token_digest == core::sha256(token.reveal());
}

// Whether the socket is acknowledged; `reconnecting` tells a refusal that
// only waits for the new socket a Remote action asked for.
struct Seen {
  bool ready = false;
  bool reconnecting = false;
};

boost::asio::awaitable<Seen> look(RemoteService& service) {
  auto locking = service.lock_state();
  StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return Seen{};
  // A pending reconnect counts only while Remote is on; otherwise a refusal is planned as an
  // ordinary error.
  co_return Seen{.ready = lock->ready, .reconnecting = lock->reconnect && lock->store.record().enabled};
}

// This computer was removed from Remote.
boost::asio::awaitable<void> removed(RemoteService& service, ConnectionSlot& slot, Backoff& backoff, std::int64_t now) {
  // Revoking comes before the wait for the state lock, so a busy lock does not delay it.
  service.authorities().revoke();
  drop_connection(slot);
  {
    auto locking = service.lock_state();
    StateLock lock = co_await std::move(locking);
    if (lock.state()) {
      lock->ready = false;
      lock->ceremony.reset();
      lock->store.record().enabled = false;
      // The result is ignored on purpose: if the save fails, Remote is still off in memory and the
      // removal text is still shown.
      auto saving = lock->store.save_inner(Overwrite::No);
      (void)co_await std::move(saving);
      lock->last_error.emplace(message(RemoteError::Removed));
    }
  }
  // Comparing with the maximum less the wait avoids an overflow in the sum; close to the end the
  // time stays at the maximum.
  backoff.retry_time = now > std::numeric_limits<std::int64_t>::max() - kRemovedWait
                           ? std::numeric_limits<std::int64_t>::max()
                           : now + kRemovedWait;
}

}  // namespace

boost::asio::awaitable<Done> reauth(const Host& host, ConnectionSlot& slot, std::int64_t now) {
  if (!slot) co_return Done{};
  if (now - slot->last_reauthentication < kReauthenticationSpacing) co_return Done{};
  // Stamped before anything is known to be sent, so a failed or needless attempt also uses up the
  // spacing: one at 1000 holds back the next until 1030.
  slot->last_reauthentication = now;
  auto copying = host.bearer();
  std::optional<core::SecretText> token = co_await std::move(copying);
  if (!token) co_return std::unexpected(RemoteError::SignedOut);
  if (same_token(*slot, *token)) {
    auto refreshing = host.refresh_session();
    co_await std::move(refreshing);
    auto again = host.bearer();
    token = co_await std::move(again);
    if (!token) co_return std::unexpected(RemoteError::SignedOut);
    // The slot is tested again after the awaits, before it is dereferenced.
    if (!slot || same_token(*slot, *token)) co_return Done{};
  }
  std::string text = reauthentication(token->reveal());
  auto sending = send(slot, {.kind = OutgoingMessage::Kind::Text, .data = text});
  // Wiped ahead of the await, so the early return after a failed send leaves no token in this
  // string.
  core::wipe_string(text);
  if (auto sent = co_await std::move(sending); !sent) co_return sent;
  // Recorded only after a successful send; set earlier, it would make renew take a token the relay
  // never got for the current one.
  if (slot) slot->token_digest = core::sha256(token->reveal());
  co_return Done{};
}

boost::asio::awaitable<Done> renew(RemoteService& service, const Host& host, ConnectionSlot& slot) {
  auto looking = look(service);
  if (!(co_await std::move(looking)).ready || !slot) co_return Done{};
  const std::int64_t now = kit::unix_now(service.clock());
  // An expiry of 1000 counts as near from 880 on, and still does once it has passed. Then the
  // token is not compared here, since reauth does that itself.
  const bool expiring = slot->token_expiry > 0 && slot->token_expiry - now <= kReauthenticateBefore;
  if (!expiring) {
    auto copying = host.bearer();
    std::optional<core::SecretText> token = co_await std::move(copying);
    if (!token) co_return std::unexpected(RemoteError::SignedOut);
    if (same_token(*slot, *token)) co_return Done{};
  }
  auto renewing = reauth(host, slot, now);
  co_return co_await std::move(renewing);
}

boost::asio::awaitable<void> fail(RemoteService& service, const Host& host, ConnectionSlot& slot, Backoff& backoff,
                                  LinkOutcome outcome, std::uint32_t random) {
  // The wait counts from the failure, not from when the state was free.
  const std::int64_t failed_at = kit::unix_now(service.clock());
  // The state is read before the clean-up below clears `ready`, because that flag decides what a
  // close 4410 means.
  auto looking = look(service);
  const Seen seen = co_await std::move(looking);
  const bool is_close = outcome.kind == LinkOutcome::Kind::Close;
  if (is_close && outcome.close_code == 4410 && !seen.ready) {
    auto removing = removed(service, slot, backoff, failed_at);
    co_return co_await std::move(removing);
  }
  // Rewritten before planning, since plan_failure sees only the outcome and the 4401 count, not
  // the pending reconnect.
  if (outcome.kind == LinkOutcome::Kind::Error && outcome.error == RemoteError::NotPermitted && seen.reconnecting) {
    outcome.kind = LinkOutcome::Kind::RefusedWhileReconnecting;
  }
  // Counted before planning, so the first such close plans with 1 and a second with 2. The count
  // stops at its maximum, as wrapping to 0 would lose the history.
  if (is_close && outcome.close_code == 4401 && backoff.closes_4401 < std::numeric_limits<std::uint32_t>::max()) {
    ++backoff.closes_4401;
  }
  const FailurePlan plan = plan_failure(outcome, backoff.closes_4401);
  if (plan.revoke_all) service.authorities().revoke();
  drop_connection(slot);
  {
    auto locking = service.lock_state();
    StateLock lock = co_await std::move(locking);
    if (lock.state()) {
      lock->ready = false;
      lock->ceremony.reset();
      if (plan.sets_last_error) {
        lock->last_error = plan.last_error ? std::optional<std::string>(message(*plan.last_error)) : std::nullopt;
      }
    }
  }
  if (plan.refresh_session) {
    auto refreshing = host.refresh_session();
    co_await std::move(refreshing);
  }
  // If the refresh took 20 s, a 15 s wait from failed_at is already over and the next pass may run
  // at once.
  backoff.wait(plan.wait, failed_at, random);
}

}  // namespace vz::remote
