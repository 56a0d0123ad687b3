#include "remote/runtime/app_host.hpp"

#include <algorithm>
#include <utility>

#include "account/hosted_service/bearer_token_source.hpp"
#include "account/session/authenticated_resources.hpp"
#include "remote/desktop/approvals.hpp"
#include "remote/desktop_resources/command_execution.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/runtime/live_host.hpp"
#include "remote/runtime/remote_service.hpp"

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

// Every event sealed for every link that may approve, by event and then by
// link; the first failure drops them all.
boost::asio::awaitable<std::expected<std::vector<core::Bytes>, RemoteError>> seal_for_approvers(
    Store& store, std::vector<kit::wire::RemoteEvent> events, const core::Clock& clock) {
  std::vector<std::string> targets;
  for (const Link& link : store.record().links) {
    const auto& scopes = link.grant.scopes;
    if (std::find(scopes.begin(), scopes.end(), kit::RemoteScope::Approve) != scopes.end()) {
      targets.push_back(link.grant.link_id);
    }
  }
  std::vector<core::Bytes> frames;
  for (const kit::wire::RemoteEvent& event : events) {
    for (const std::string& target : targets) {
      auto sealing = store.frame(target, event, clock);
      auto frame = co_await std::move(sealing);
      if (!frame) co_return std::unexpected(frame.error());
      frames.push_back(std::move(*frame));
    }
  }
  co_return frames;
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

boost::asio::awaitable<std::expected<std::vector<core::Bytes>, RemoteError>> AppHost::publish_approvals(
    RemoteService& service, const RelaySession& session) const {
  const std::uint64_t generation = session.generation;
  std::vector<LiveApproval> live;
  if (parts_.desktop.chat) {
    auto reading = live_approvals(*parts_.desktop.chat);
    live = co_await std::move(reading);
  }
  const std::int64_t now = kit::unix_now(service.clock());
  auto events = service.approvals().observe(live, now);
  if (!events) co_return std::unexpected(events.error());
  auto locking = service.lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  Record& record = lock->store.record();
  // Remote off or changed since the session: the mirror moved on all the
  // same, and what it would have announced shows in the next snapshot.
  if (lock->generation != generation || !record.enabled) co_return std::vector<core::Bytes>{};
  if (record.approvals_armed_until && *record.approvals_armed_until <= now) record.approvals_armed_until.reset();
  auto sealing = seal_for_approvers(lock->store, std::move(*events), service.clock());
  co_return co_await std::move(sealing);
}

boost::asio::awaitable<std::expected<kit::wire::Snapshot, RemoteError>> AppHost::snapshot(
    RemoteService& service, const RelaySession& session, std::string name) const {
  const std::uint64_t generation = session.generation;
  const std::int64_t now = kit::unix_now(service.clock());
  std::optional<std::int64_t> armed_until;
  {
    auto locking = service.lock_state();
    RemoteService::StateLock lock = co_await std::move(locking);
    if (lock.state() && lock->generation == generation && lock->store.record().enabled) {
      const std::optional<std::int64_t> until = lock->store.record().approvals_armed_until;
      if (until && *until > now) armed_until = until;
    }
  }
  std::vector<kit::wire::RemoteApproval> pending = service.approvals().projected(now);
  auto building = snapshot_with_approvals(parts_.desktop, std::move(pending), armed_until, std::move(name));
  co_return co_await std::move(building);
}

boost::asio::awaitable<std::optional<core::SecretText>> AppHost::bearer() const {
  if (parts_.tokens == nullptr) co_return std::nullopt;
  auto copying = parts_.tokens->token();
  co_return co_await std::move(copying);
}

boost::asio::awaitable<kit::wire::RemoteCommandResult> AppHost::decide(OperationScope scope, RemoteService& service,
                                                                       kit::SignedCommand command, Link link) const {
  // The decision runs under the scope's authority, which command delivery
  // holds; nothing in it asks the scope for more.
  (void)scope;
  auto copying = bearer();
  std::optional<core::SecretText> token = co_await std::move(copying);
  auto deciding =
      decide_from_phone(service, std::move(command), std::move(link), parts_.desktop.chat, std::move(token));
  co_return co_await std::move(deciding);
}

boost::asio::awaitable<std::expected<std::vector<kit::wire::RemoteEvent>, RemoteError>> AppHost::execute(
    OperationScope scope, kit::wire::RemoteCommand command, std::string cmd_id) const {
  auto executing = execute_command(parts_.desktop, std::move(scope), std::move(command), std::move(cmd_id));
  co_return co_await std::move(executing);
}

boost::asio::awaitable<std::expected<void, RemoteError>> AppHost::signed_in() const {
  if (!parts_.session.entitle().has_lease()) co_return std::unexpected(RemoteError::SignedOut);
  co_return std::expected<void, RemoteError>{};
}

}  // namespace vz::remote
