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

std::unexpected<domain::CommandFailure> failure(RemoteError error) {
  return std::unexpected(
      domain::CommandFailure(domain::CommandError{code(error), message(error)}, domain::FailureForm::MessageOnly));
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
boost::asio::awaitable<RemoteStatusReply> answer_after(RemoteService& service,
                                                       std::expected<void, RemoteError> applied) {
  auto locking = service.lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return failure(RemoteError::StorageUnavailable);
  if (!applied) {
    lock->last_error.emplace(message(applied.error()));
    co_return failure(applied.error());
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
  auto applying =
      apply(*service, std::move(request),
            ActionContext{.lease = lease->get(), .account = std::move(*account), .bearer = std::move(*bearer)});
  std::expected<void, RemoteError> applied = co_await std::move(applying);
  auto answering = answer_after(*service, applied);
  co_return co_await std::move(answering);
}

}  // namespace vz::remote
