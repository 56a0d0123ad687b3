#include "remote/runtime/app_host.hpp"

#include <utility>

#include "account/authenticated_resources.hpp"
#include "account/bearer_token_source.hpp"

namespace vz::remote {
namespace {

// The signed-in session's capability with one started effect; none while
// nobody is signed in or when the effect cannot start.
boost::asio::awaitable<std::unique_ptr<Lease>> begin_lease(account::SignedInSession session) {
  account::EntitledCommand command = session.entitle();
  if (!command.has_lease() || session.resources == nullptr) co_return nullptr;
  auto beginning = command.begin_effect(*session.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return nullptr;
  co_return std::make_unique<AppLease>(std::move(command), std::move(*effect));
}

}  // namespace

boost::asio::awaitable<std::expected<void, RemoteError>> AppLease::revalidate() {
  // A token refresh retires the leases of the session it refreshed; the
  // session itself (user and epoch) is the same, so the lease follows it.
  if (!command_.has_lease() || !command_.follow_refresh()) co_return std::unexpected(RemoteError::SignedOut);
  co_return std::expected<void, RemoteError>{};
}

boost::asio::awaitable<std::unique_ptr<Lease>> AppHost::tick_lease() const {
  auto beginning = begin_lease(parts_.session);
  co_return co_await std::move(beginning);
}

boost::asio::awaitable<std::expected<std::unique_ptr<Lease>, RemoteError>> AppHost::control_lease() const {
  auto beginning = begin_lease(parts_.session);
  std::unique_ptr<Lease> lease = co_await std::move(beginning);
  if (lease == nullptr) co_return std::unexpected(RemoteError::SignedOut);
  co_return std::move(lease);
}

boost::asio::awaitable<void> AppHost::refresh_session() const {
  if (parts_.tokens == nullptr) co_return;
  // The refresh answers once the session is refreshed or gone, without
  // waiting for a sign-out's teardown, which may wait for this caller's
  // own lease.
  auto refreshing = parts_.tokens->token_after_unauthorized();
  (void)co_await std::move(refreshing);
}

boost::asio::awaitable<std::optional<core::SecretText>> AppHost::bearer() const {
  if (parts_.tokens == nullptr) co_return std::nullopt;
  auto copying = parts_.tokens->token();
  co_return co_await std::move(copying);
}

boost::asio::awaitable<std::expected<void, RemoteError>> AppHost::signed_in() const {
  if (!parts_.session.entitle().has_lease()) co_return std::unexpected(RemoteError::SignedOut);
  co_return std::expected<void, RemoteError>{};
}

}  // namespace vz::remote
