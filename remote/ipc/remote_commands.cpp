#include "remote/ipc/remote_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "account/session/entitled_command.hpp"
#include "remote/runtime/host.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::remote {
namespace {

using Leased = std::expected<std::unique_ptr<Lease>, RemoteError>;

// Both texts are fixed ones of static storage.
std::unexpected<domain::CommandFailure> failure(std::string_view code, std::string_view sentence) {
  return std::unexpected(
      domain::CommandFailure(domain::CommandError{code, sentence}, domain::FailureForm::MessageOnly));
}

std::unexpected<domain::CommandFailure> failure(RemoteError error) { return failure(code(error), message(error)); }

// A pairing begun while Remote is on but its socket not acknowledged (it
// connects, or reconnects after a change) is refused as not permitted; the
// phone-permission sentence of that kind would mislead here, so the user
// is told to wait for the link instead.
constexpr std::string_view kPairingWhileReconnecting =
    "Remote is reconnecting to the service. Pair a phone once it shows Connected.";

std::string_view refusal_sentence(const Inner& inner, bool begins_pairing, RemoteError error) {
  const bool reconnecting = inner.store.record().enabled && (!inner.ready || inner.reconnect);
  if (error == RemoteError::NotPermitted && begins_pairing && reconnecting) return kPairingWhileReconnecting;
  return message(error);
}

// The signed-in account the lease's capability is for; none without one.
std::optional<std::string> account_of(const Lease& lease) {
  const account::EntitledCommand* capability = lease.capability();
  if (capability == nullptr) return std::nullopt;
  return capability->user_id();
}

// What `remote_action` suspends while it runs; none for the actions that
// touch no phone's rights.
std::optional<Suspension> suspend_for(Authorities& authorities, const Action& action) {
  if (std::holds_alternative<Action::Disable>(action.value) || std::holds_alternative<Action::Reset>(action.value)) {
    return authorities.suspend();
  }
  if (const auto* revoking = std::get_if<Action::Revoke>(&action.value)) {
    return authorities.suspend(revoking->link_id);
  }
  return std::nullopt;
}

// The view under the state lock, with the outcome of an action: a failure
// becomes `last_error` and the answer, a success clears it.
boost::asio::awaitable<RemoteStatusReply> answer_after(RemoteService& service, bool begins_pairing,
                                                       std::expected<void, RemoteError> applied) {
  auto locking = service.lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return failure(RemoteError::StorageUnavailable);
  if (!applied) {
    const std::string_view sentence = refusal_sentence(*lock.state(), begins_pairing, applied.error());
    lock->last_error.emplace(sentence);
    co_return failure(code(applied.error()), sentence);
  }
  lock->last_error.reset();
  co_return decorate(lock->status(), *lock.state(), service.approvals(), service.clock());
}

}  // namespace

boost::asio::awaitable<RemoteStatusReply> remote_status_body(std::shared_ptr<RemoteService> service,
                                                             std::shared_ptr<const Host> host) {
  auto leasing = host->control_lease();
  Leased lease = co_await std::move(leasing);
  if (!lease) co_return failure(lease.error());
  auto initializing = service->initialize();
  if (auto ready = co_await std::move(initializing); !ready) co_return failure(ready.error());
  auto locking = service->lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return failure(RemoteError::StorageUnavailable);
  const std::optional<std::string> account = account_of(**lease);
  if (!account) co_return failure(RemoteError::SignedOut);
  auto revalidating = (*lease)->revalidate();
  if (auto valid = co_await std::move(revalidating); !valid) co_return failure(RemoteError::SignedOut);
  const std::optional<std::string>& bound = lock->store.record().account;
  if (bound && *bound != *account) co_return failure(RemoteError::OtherAccount);
  co_return decorate(lock->status(), *lock.state(), service->approvals(), service->clock());
}

boost::asio::awaitable<RemoteStatusReply> remote_action_body(std::shared_ptr<RemoteService> service,
                                                             std::shared_ptr<const Host> host, Action request) {
  auto leasing = host->control_lease();
  Leased lease = co_await std::move(leasing);
  if (!lease) co_return failure(lease.error());
  // Ends after the answer is built, the lease after it.
  std::optional<Suspension> suspension = suspend_for(service->authorities(), request);
  auto initializing = service->initialize();
  if (auto ready = co_await std::move(initializing); !ready) co_return failure(ready.error());
  auto copying = host->bearer();
  std::optional<core::SecretText> bearer = co_await std::move(copying);
  if (!bearer) co_return failure(RemoteError::SignedOut);
  std::optional<std::string> account = account_of(**lease);
  if (!account) co_return failure(RemoteError::SignedOut);
  const bool begins_pairing = std::holds_alternative<Action::BeginPairing>(request.value);
  auto applying =
      apply(*service, std::move(request),
            ActionContext{.lease = lease->get(), .account = std::move(*account), .bearer = std::move(*bearer)});
  std::expected<void, RemoteError> applied = co_await std::move(applying);
  auto answering = answer_after(*service, begins_pairing, applied);
  co_return co_await std::move(answering);
}

}  // namespace vz::remote
