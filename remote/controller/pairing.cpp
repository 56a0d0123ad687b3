/*
 * Opens a pairing at the relay and makes it the state's ceremony, or takes the ceremony out and
 * deletes its pairing. A beginning checks the state and takes out the old ceremony under one lock,
 * talks to the relay without it, and installs the new ceremony under a second lock. The state can
 * change in between, so the session's generation is carried from the first lock to the second and
 * compared there. Ceremonies leave the state before their pairings are deleted, so a relay failure
 * never brings one back.
 */
#include "remote/controller/pairing.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"
#include "remote/display_names.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/pairing_values.hpp"
#include "remote/runtime/relay_pairings.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::remote {
namespace {

using platform::HttpMethod;
using Done = std::expected<void, RemoteError>;

// Compares before adding, since signed overflow is undefined. With a lifetime of 180, now = 1000
// gives 1180, and a now within 180 of the maximum gives the maximum.
std::int64_t latest_expiry(std::int64_t now) {
  return now > std::numeric_limits<std::int64_t>::max() - kMaxPairingLifetime ? std::numeric_limits<std::int64_t>::max()
                                                                              : now + kMaxPairingLifetime;
}

// What a beginning takes out of the state before it talks to the relay.
struct Opening {
  // Made under the lock and used for all requests of the beginning; its generation is what
  // install() compares later.
  RelaySession session;
  // Already out of the state, so the caller has to delete its pairing at the relay.
  std::optional<Ceremony> displaced;
  std::optional<std::string> name;  // the computer's name for the QR code
};

boost::asio::awaitable<std::expected<Opening, RemoteError>> open_beginning(RemoteService& service) {
  auto locking = service.lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  // The lock can be held without a loaded state, so this check must come before any use of lock->.
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  // A reference into the state, valid only while the lock is held; what is needed later goes into
  // Opening.
  const Record& record = lock->store.record();
  if (!record.enabled || !lock->ready || record.links.size() >= kMaxLinkedPhones) {
    co_return std::unexpected(RemoteError::NotPermitted);
  }
  // Made before the ceremony is taken out, so a failure here, like the refusals above, leaves the
  // old ceremony in place.
  auto session = lock->session();
  if (!session) co_return std::unexpected(session.error());
  Opening opening{
      .session = std::move(*session), .displaced = std::exchange(lock->ceremony, std::nullopt), .name = std::nullopt};
  // A name that is empty once prepared for display becomes nullopt, and the QR code then carries
  // none.
  std::string name = display_name(record.name);
  if (!name.empty()) opening.name = std::move(name);
  co_return opening;
}

// The code and the QR code's secret, freshly drawn.
struct Drawn {
  // Sent to the relay only as its lookup hash.
  core::SecretText code;
  kit::SecretKey32 secret;
};

std::expected<Drawn, RemoteError> draw_secrets() {
  auto code = kit::make_code();
  if (!code) return std::unexpected(RemoteError::Unverified);
  Drawn drawn{.code = core::SecretText(std::move(*code)), .secret = {}};
  // A failed fill ends the beginning, so an unfilled secret never gets into a QR code.
  if (!kit::system_random().fill(drawn.secret.span())) return std::unexpected(RemoteError::Unverified);
  return drawn;
}

// The answer to the beginning, believed only for a pairing of this
// computer with a real id that expires within the pairing's lifetime.
std::expected<PairingView, RemoteError> check_opened(const core::Json& answer, const std::string& mac_id,
                                                     const core::Clock& clock) {
  auto view = VZ_TRY(read_pairing_view(answer));
  const std::optional<core::Uuid> id = core::Uuid::parse(view.pairing_id);
  // The nil UUID parses like any other, so it needs a check of its own.
  if (!id || id->is_nil() || view.mac_id != mac_id) return std::unexpected(RemoteError::Unverified);
  // An expiry equal to now is already too late.
  if (view.expires_at <= kit::unix_now(clock)) return std::unexpected(RemoteError::Unverified);
  // The limit itself is accepted: at now = 1000 an expiry of 1180 passes and 1181 is refused.
  if (view.expires_at > latest_expiry(kit::unix_now(clock))) {
    return std::unexpected(RemoteError::Unverified);
  }
  return view;
}

std::expected<Ceremony, RemoteError> make_ceremony(const PairingView& view, const kit::DeviceIdentity& identity,
                                                   Drawn drawn, std::optional<std::string> name) {
  const kit::PairingPayload payload{
      .pairing_id = view.pairing_id,
      .mac_id = identity.device_id(),
      .mac_keys = {.sig_pub = identity.signing_public_key_bytes(), .ka_pub = identity.key_agreement_public_key_bytes()},
      .secret = kit::SecretBytes(drawn.secret.view()),
      .name = std::move(name)};
  std::string uri = kit::encode_qr(payload);
  auto qr = qr_view(uri);
  // The URI contains the secret, so it is wiped before the error check and thus on both ways out.
  core::wipe_string(uri);
  if (!qr) return std::unexpected(qr.error());
  return Ceremony(view.pairing_id, view.expires_at, std::move(drawn.code), std::move(drawn.secret), std::move(*qr));
}

// Puts the new ceremony in while the link is as it was when the beginning
// started; gives the ceremony that must be deleted at the relay: the one
// it displaced, or the new one when it was kept out.
struct Installing {
  bool installed = false;
  // Set whenever installed is false, and then it is the new ceremony. After an installation it is
  // set only if another ceremony had taken the place.
  std::optional<Ceremony> to_delete;
};

boost::asio::awaitable<std::expected<Installing, RemoteError>> install(RemoteService& service, Ceremony ceremony,
                                                                       std::uint64_t generation) {
  auto locking = service.lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  // Repeats the checks that may have gone stale during the requests. A beginning that started at
  // generation 4 and finds 5 is kept out, even if Remote is on and the socket ready again.
  if (lock->generation != generation || !lock->store.record().enabled || !lock->ready) {
    co_return Installing{.installed = false, .to_delete = std::move(ceremony)};
  }
  // The beginning emptied this place under its first lock, so a ceremony found here was put in
  // between the two locks, for example by a second beginning.
  Installing installing{.installed = true, .to_delete = std::exchange(lock->ceremony, std::move(ceremony))};
  co_return installing;
}

}  // namespace

boost::asio::awaitable<std::expected<void, RemoteError>> begin_pairing(RemoteService& service,
                                                                       core::SecretText bearer) {
  auto taking = open_beginning(service);
  auto opening = co_await std::move(taking);
  if (!opening) co_return std::unexpected(opening.error());
  const RelaySession& session = opening->session;
  if (opening->displaced) {
    auto deleting = delete_pairing(session, bearer, opening->displaced->pairing_id());
    // Dropped once its id has been read, so the old secrets are not kept during the wait.
    opening->displaced.reset();
    auto deleted = co_await std::move(deleting);
    // Ends the beginning before a new pairing is opened. The old ceremony is gone from the state
    // by then, so none is left.
    if (!deleted) co_return std::unexpected(deleted.error());
  }
  auto drawn = draw_secrets();
  if (!drawn) co_return std::unexpected(drawn.error());
  core::Json body = {{"code_lookup", kit::code_lookup_hash(drawn->code.reveal())}};
  auto posting =
      session.relay.send(HttpMethod::Post, std::string(kPairingsPath), bearer, session.identity, std::move(body));
  auto answer = co_await std::move(posting);
  if (!answer) co_return std::unexpected(answer.error());
  auto view = check_opened(*answer, session.identity.device_id(), service.clock());
  // An answer that is not believed ends here, and no delete is sent for the id it named.
  if (!view) co_return std::unexpected(view.error());
  auto ceremony = make_ceremony(*view, session.identity, std::move(*drawn), std::move(opening->name));
  if (!ceremony) co_return std::unexpected(ceremony.error());
  auto installing = install(service, std::move(*ceremony), session.generation);
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(installed.error());
  if (installed->to_delete) {
    // Best effort: the relay drops a pairing nobody deletes at its expiry.
    auto deleting = delete_pairing(session, bearer, installed->to_delete->pairing_id());
    installed->to_delete.reset();
    co_await std::move(deleting);
  }
  // Reported only after the deletion above, so a pairing that was kept out does not stay open at
  // the relay because of an early return.
  if (!installed->installed) co_return std::unexpected(RemoteError::NotPermitted);
  co_return Done{};
}

boost::asio::awaitable<std::expected<void, RemoteError>> cancel_pairing(RemoteService& service,
                                                                        core::SecretText bearer) {
  std::optional<Ceremony> ceremony;
  std::optional<RelaySession> session;
  {
    // The block ends the lock's life before the relay request below.
    auto locking = service.lock_state();
    RemoteService::StateLock lock = co_await std::move(locking);
    if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
    // Taken out before anything that can fail, so the ceremony is gone even if the session or the
    // relay gives an error.
    ceremony = std::exchange(lock->ceremony, std::nullopt);
    if (!ceremony) co_return Done{};
    auto made = lock->session();
    if (!made) co_return std::unexpected(made.error());
    session.emplace(std::move(*made));
  }
  // Copied because the ceremony, with its secrets, is dropped before the request.
  const std::string pairing_id = ceremony->pairing_id();
  ceremony.reset();
  auto deleting = delete_pairing(*session, std::move(bearer), pairing_id);
  co_return co_await std::move(deleting);
}

}  // namespace vz::remote
