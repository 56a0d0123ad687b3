/*
 * Turns a claimed pairing into a linked phone in three steps: store the link under the state lock,
 * post its grant to the relay with that lock released, then lock again to settle the outcome. The
 * link is saved before the relay hears of it, and a relay failure still goes through the last step
 * before it is returned. Between the steps the link's id stands in `newest_link`. The scope rules
 * and the approvals deadline are worked out here too.
 */
#include "remote/controller/link_approval.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "libs/core/try.hpp"
#include "remote/controller/pairing.hpp"
#include "remote/kit/link_crypto.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/link_grant.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::remote {
namespace {

using kit::RemoteScope;
using Done = std::expected<void, RemoteError>;

bool contains(const std::vector<RemoteScope>& scopes, RemoteScope scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// The claimed ceremony may become a link now.
bool may_link(const Inner& inner, std::string_view pairing_id, std::string_view verification_code, std::int64_t now) {
  // `make_link` relies on this check, since it dereferences the claim without looking. The expiry
  // second itself is already too late, and with `kMaxLinkedPhones` links stored no further one is
  // allowed.
  const std::optional<Ceremony>& ceremony = inner.ceremony;
  const Record& record = inner.store.record();
  return ceremony && record.enabled && ceremony->pairing_id() == pairing_id && now < ceremony->expires_at() &&
         ceremony->verification_code() == verification_code && record.links.size() < kMaxLinkedPhones &&
         ceremony->claim().has_value() && ceremony->claimed_by_code().has_value();
}

// The new link for the ceremony's phone: a fresh id, the grant of its
// scopes and the root key from the ECDH secret and the key that verified
// the claim.
std::expected<Link, RemoteError> make_link(const Ceremony& ceremony, const kit::DeviceIdentity& identity,
                                           const PairingPermissions& permissions, std::int64_t now) {
  // Comes first, so a refused combination of permissions ends here before any id or key is made.
  auto scopes = VZ_TRY(permissions.scopes());
  auto link_id = kit::uuidv7();
  if (!link_id) return std::unexpected(RemoteError::Unverified);
  const PhoneClaim& claim = *ceremony.claim();
  auto grant = kit::LinkGrant::make(*link_id, identity.device_id(), claim.phone_id, claim.keys, std::move(scopes),
                                    identity, now);
  if (!grant) return std::unexpected(RemoteError::Unverified);
  auto shared = identity.shared_secret(claim.keys.ka_pub);
  if (!shared) return std::unexpected(RemoteError::Unverified);
  const kit::LinkKeys keys =
      kit::derive_link_keys(core::as_bytes(*link_id), shared->view(), ceremony.pairing_key().view());
  Link link;
  link.files_read = permissions.files_read;
  link.grant = std::move(*grant);
  link.name = ceremony.phone_name().value_or(std::string(kDefaultPhoneName));
  link.root = keys.link_key();
  link.counter = kit::Counter{.epoch = 0, .send_seq = 0, .highest_received_seq = 0, .opened_at = now};
  return link;
}

// What goes to the relay once the link is stored.
struct Announcement {
  // The session is taken out along with the grant so that the relay request needs no access to the
  // locked state.
  RelaySession session;
  kit::LinkGrant grant;
};

boost::asio::awaitable<std::expected<Announcement, RemoteError>> store_link(RemoteService& service,
                                                                            std::string pairing_id,
                                                                            std::string verification_code,
                                                                            PairingPermissions permissions) {
  auto locking = service.lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  auto identity = kit::DeviceIdentity::from_stored(lock->store.record().identity);
  if (!identity) co_return std::unexpected(RemoteError::Unverified);
  const std::int64_t now = kit::unix_now(service.clock());
  // The lock stays held from this check through the insert and the save, so the ceremony and the
  // number of links cannot change in between.
  if (!may_link(*lock.state(), pairing_id, verification_code, now)) co_return std::unexpected(RemoteError::Unverified);
  auto link = make_link(*lock->ceremony, *identity, permissions, now);
  if (!link) co_return std::unexpected(link.error());
  // Copied before the link is moved into the record; the relay request needs it afterwards.
  kit::LinkGrant grant = link->grant;
  lock->store.record().links.push_back(std::move(*link));
  auto saving = lock->store.save_inner(Overwrite::No);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  // From here a repeated approval of this pairing fails in `may_link`, which needs a ceremony.
  lock->ceremony.reset();
  auto session = lock->session();
  if (!session) co_return std::unexpected(session.error());
  // Set only once the session exists: `settle`, which clears it, is reached only when this
  // function succeeds.
  lock->newest_link = grant.link_id;
  co_return Announcement{.session = std::move(*session), .grant = std::move(grant)};
}

// After the relay heard of the link (or failed to): the link work
// reconnects with it, and a phone that may approve arms the approvals.
boost::asio::awaitable<Done> settle(RemoteService& service, kit::LinkGrant grant, Done announced) {
  auto locking = service.lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  // Runs before the error return so that a failed announcement clears the mark too; the comparison
  // leaves alone the mark of another link approved in the meantime.
  if (lock->newest_link == grant.link_id) lock->newest_link.reset();
  if (!announced) co_return announced;
  lock->reconnect = true;
  ++lock->generation;
  // Without the Approve scope the deadline is left as it was and nothing is saved.
  if (!contains(grant.scopes, RemoteScope::Approve)) co_return Done{};
  lock->store.record().approvals_armed_until = approvals_deadline(kit::unix_now(service.clock()));
  auto saving = lock->store.save_inner(Overwrite::No);
  co_return co_await std::move(saving);
}

}  // namespace

std::int64_t approvals_deadline(std::int64_t now) {
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  // Compares by subtraction because `now + kApprovalsArmedFor` could overflow: a `now` equal to
  // `kLatest` gives `kLatest`.
  return now > kLatest - kApprovalsArmedFor ? kLatest : now + kApprovalsArmedFor;
}

std::expected<std::vector<RemoteScope>, RemoteError> PairingPermissions::scopes() const {
  // Read needs no switch: with all of them off the result is just Read.
  std::vector<RemoteScope> scopes = {RemoteScope::Read};
  if (control) scopes.push_back(RemoteScope::Control);
  if (manage) scopes.push_back(RemoteScope::Manage);
  if (files_write) scopes.push_back(RemoteScope::FilesWrite);
  if (terminal_control) scopes.push_back(RemoteScope::TerminalControl);
  if (approve) scopes.push_back(RemoteScope::Approve);
  if (approve_session) scopes.push_back(RemoteScope::ApproveSession);
  // Terminal control needs both Control and FilesWrite: `terminal_control` with `control` but no
  // `files_write` is refused, not reduced to a smaller set.
  const bool terminal_alone = contains(scopes, RemoteScope::TerminalControl) &&
                              (!contains(scopes, RemoteScope::Control) || !contains(scopes, RemoteScope::FilesWrite));
  // Session approval likewise builds on plain approval and is refused without it.
  const bool session_alone = contains(scopes, RemoteScope::ApproveSession) && !contains(scopes, RemoteScope::Approve);
  if (terminal_alone || session_alone) return std::unexpected(RemoteError::Unverified);
  return scopes;
}

boost::asio::awaitable<std::expected<void, RemoteError>> approve(RemoteService& service, core::SecretText bearer,
                                                                 std::string pairing_id, std::string verification_code,
                                                                 PairingPermissions permissions) {
  // The id is copied, not moved, because the path below still needs it.
  auto storing = store_link(service, pairing_id, std::move(verification_code), permissions);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(stored.error());
  const std::string path = "/remote/pairings/" + pairing_id + "/approve";
  core::Json body = {{"grant", kit::to_json(stored->grant)}};
  auto sending =
      stored->session.relay.send(platform::HttpMethod::Post, path, bearer, stored->session.identity, body);
  auto answer = co_await std::move(sending);
  // A relay error is carried on instead of returned, so that `settle` still runs.
  Done announced = answer ? Done{} : Done(std::unexpected(answer.error()));
  auto settling = settle(service, std::move(stored->grant), announced);
  co_return co_await std::move(settling);
}

}  // namespace vz::remote
