#include "remote/runtime/link_work.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "account/session/entitled_command.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/encoding.hpp"
#include "remote/desktop/desktop_snapshot.hpp"
#include "remote/kit/device_proof.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/runtime/host.hpp"
#include "remote/runtime/relay_pairings.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::remote {
namespace {

using Done = std::expected<void, RemoteError>;
using StateLock = RemoteService::StateLock;
using platform::HttpMethod;

// What a pass carries from its second look at the state.
struct Pass {
  RelaySession session;
  std::string name;
  std::vector<std::string> revocations;
  bool has_links = false;
};

std::int64_t seconds_after(std::int64_t now, std::int64_t seconds) {
  return now > std::numeric_limits<std::int64_t>::max() - seconds ? std::numeric_limits<std::int64_t>::max()
                                                                  : now + seconds;
}

// The state is still the one the pass began with, and Remote is on.
bool is_current(const std::optional<Inner>& state, std::uint64_t generation) {
  return state && state->generation == generation && state->store.record().enabled;
}

boost::asio::awaitable<bool> still_current(RemoteService& service, std::uint64_t generation) {
  auto locking = service.lock_state();
  StateLock lock = co_await std::move(locking);
  co_return is_current(lock.state(), generation);
}

// No phone acts and no socket stays while Remote is off.
void switch_off(RemoteService& service, Inner& inner, ConnectionSlot& slot) {
  service.authorities().revoke();
  drop_connection(slot);
  inner.ready = false;
}

boost::asio::awaitable<std::expected<bool, RemoteError>> switched_off(RemoteService& service, ConnectionSlot& slot) {
  auto locking = service.lock_state();
  StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  if (lock->store.record().enabled) co_return false;
  switch_off(service, *lock.state(), slot);
  co_return true;
}

// The lease, the account's binding and the session, under one hold of the
// state lock; none when Remote was switched off meanwhile.
boost::asio::awaitable<std::expected<std::optional<Pass>, RemoteError>> second_look(RemoteService& service,
                                                                                    Lease* lease,
                                                                                    ConnectionSlot& slot) {
  auto locking = service.lock_state();
  StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  if (lease == nullptr) co_return std::unexpected(RemoteError::SignedOut);
  auto revalidating = lease->revalidate();
  if (auto valid = co_await std::move(revalidating); !valid) co_return std::unexpected(valid.error());
  Inner& inner = *lock.state();
  Record& record = inner.store.record();
  if (!record.enabled) {
    switch_off(service, inner, slot);
    co_return std::nullopt;
  }
  const account::EntitledCommand* capability = lease->capability();
  const std::optional<std::string> account = capability ? capability->user_id() : std::nullopt;
  if (!account) co_return std::unexpected(RemoteError::SignedOut);
  auto bound = record.bind(*account);
  if (!bound) co_return std::unexpected(bound.error());
  if (*bound) {
    auto saving = inner.store.save_inner(Overwrite::No);
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(saved.error());
  }
  auto session = inner.session();
  if (!session) co_return std::unexpected(session.error());
  if (inner.reconnect) {
    switch_off(service, inner, slot);
    inner.reconnect = false;
  }
  co_return Pass{.session = std::move(*session),
                 .name = record.name,
                 .revocations = record.revocations,
                 .has_links = !record.links.empty()};
}

boost::asio::awaitable<std::expected<core::Json, RemoteError>> request(const Pass& pass, HttpMethod method,
                                                                       std::string path, core::SecretText bearer,
                                                                       std::optional<core::Json> body) {
  auto sending = pass.session.relay.send(method, path, bearer, pass.session.identity, std::move(body));
  co_return co_await std::move(sending);
}

core::Json registration(const Pass& pass) {
  const kit::DeviceIdentity& identity = pass.session.identity;
  return {{"app_version", pass.session.relay.app_version()},
          {"device_id", identity.device_id()},
          {"keys", kit::to_json(kit::DevicePublicKeys{.sig_pub = identity.signing_public_key_bytes(),
                                                      .ka_pub = identity.key_agreement_public_key_bytes()})},
          {"kind", "mac"},
          {"name", pass.name},
          {"platform", "linux"},
          {"secure_enclave", false}};
}

// The device registered and switched on at the relay: false when the state
// changed on the way (the relay is then told Remote is off).
boost::asio::awaitable<std::expected<bool, RemoteError>> register_device(RemoteService& service, const Pass& pass,
                                                                         core::SecretText bearer) {
  auto posting = request(pass, HttpMethod::Post, "/remote/devices", bearer, registration(pass));
  if (auto posted = co_await std::move(posting); !posted) co_return std::unexpected(posted.error());
  for (int look = 0; look < 2; ++look) {
    auto looking = still_current(service, pass.session.generation);
    if (!co_await std::move(looking)) {
      auto reasserting = reassert_disabled(service, pass.session, std::move(bearer));
      co_await std::move(reasserting);
      co_return false;
    }
    if (look == 1) break;
    const std::string path = "/remote/devices/" + pass.session.identity.device_id();
    auto patching = request(pass, HttpMethod::Patch, path, bearer, core::Json{{"remote_enabled", true}});
    if (auto patched = co_await std::move(patching); !patched) co_return std::unexpected(patched.error());
  }
  co_return true;
}

struct OpenedSocket {
  std::unique_ptr<RelaySocket> socket;
  std::string proof;
};

boost::asio::awaitable<std::expected<OpenedSocket, RemoteError>> open_socket(const Pass& pass,
                                                                             core::SecretText bearer) {
  const Relay& relay = pass.session.relay;
  auto endpoint = relay.endpoint("/remote/ws");
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto proof = kit::DeviceProof::create(
      pass.session.identity,
      {.method = "GET", .url = endpoint->serialized, .bearer_token = core::as_bytes(bearer.reveal())});
  if (!proof) co_return std::unexpected(RemoteError::Unverified);
  auto url = relay.socket_url();
  if (!url) co_return std::unexpected(url.error());
  RelaySocket::Target target{.url = std::move(*url),
                             .headers = {{"X-App-Name", "velmora-zenth"},
                                         {"X-App-Version", relay.app_version()},
                                         {"User-Agent", relay_user_agent(relay.app_version())}},
                             .extra_trust_pem = relay.extra_trust_pem()};
  auto opening = RelaySocket::open(std::move(target), kSocketOpenLimit);
  auto socket = co_await std::move(opening);
  if (!socket) co_return std::unexpected(socket.error());
  co_return OpenedSocket{.socket = std::move(*socket), .proof = std::move(*proof)};
}

boost::asio::awaitable<Done> say_hello(RelaySocket& socket, const Pass& pass, const OpenedSocket& opened,
                                       core::SecretText bearer) {
  std::string hello = core::write_json(core::Json{{"device_id", pass.session.identity.device_id()},
                                                  {"device_proof", opened.proof},
                                                  {"jwt", std::string(bearer.reveal())},
                                                  {"resume_after", core::Json::object()},
                                                  {"t", "hello"}});
  auto sending = socket.send({.kind = OutgoingMessage::Kind::Text, .data = hello}, kSendLimit);
  core::wipe_string(hello);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(RemoteError::Unreachable);
  co_return Done{};
}

// Puts the greeted socket in the slot while the state is still the pass's;
// false when it was dropped instead.
boost::asio::awaitable<std::expected<bool, RemoteError>> install_link(RemoteService& service, ConnectionSlot& slot,
                                                                      const Pass& pass,
                                                                      std::unique_ptr<RelaySocket> socket,
                                                                      core::SecretText bearer) {
  auto locking = service.lock_state();
  StateLock lock = co_await std::move(locking);
  if (!lock.state() || !is_current(lock.state(), pass.session.generation)) {
    socket->drop();
    if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
    co_return false;
  }
  open_connection(slot, std::move(socket), bearer.reveal(), kit::unix_now(service.clock()));
  lock->snapshot_digest.reset();
  lock->snapshot_published_at = 0;
  co_return true;
}

// Registers, opens the socket and says hello; the socket is kept only
// while the state is still the pass's.
boost::asio::awaitable<Done> connect(RemoteService& service, Lease& lease, ConnectionSlot& slot, const Pass& pass,
                                     core::SecretText bearer) {
  auto registering = register_device(service, pass, bearer);
  auto registered = co_await std::move(registering);
  if (!registered) co_return std::unexpected(registered.error());
  if (!*registered) co_return Done{};
  auto opening = open_socket(pass, bearer);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  auto revalidating = lease.revalidate();
  if (auto valid = co_await std::move(revalidating); !valid) {
    opened->socket->drop();
    co_return valid;
  }
  auto greeting = say_hello(*opened->socket, pass, *opened, bearer);
  if (auto greeted = co_await std::move(greeting); !greeted) {
    opened->socket->drop();
    co_return greeted;
  }
  auto installing = install_link(service, slot, pass, std::move(opened->socket), bearer);
  auto installed = co_await std::move(installing);
  if (!installed) co_return std::unexpected(installed.error());
  if (!*installed) {
    auto reasserting = reassert_disabled(service, pass.session, std::move(bearer));
    co_await std::move(reasserting);
  }
  co_return Done{};
}

// The relay's liveness and the heartbeat; false when the pass ends here
// (the hello not yet acknowledged, within its time).
boost::asio::awaitable<std::expected<bool, RemoteError>> keep_alive(RemoteService& service, ConnectionSlot& slot,
                                                                    const Pass& pass, core::SecretText bearer) {
  const std::int64_t now = kit::unix_now(service.clock());
  Connection& connection = *slot;
  if (now - connection.last_frame > kRelaySilenceLimit) co_return std::unexpected(RemoteError::Unreachable);
  bool ready = false;
  {
    auto locking = service.lock_state();
    StateLock lock = co_await std::move(locking);
    ready = lock.state() && lock->ready;
  }
  if (!ready) {
    if (now - connection.last_heartbeat < kHelloAcknowledgementLimit) co_return false;
    co_return std::unexpected(RemoteError::Unreachable);
  }
  if (now - connection.last_heartbeat <= kHeartbeatAfter) co_return true;
  auto posting = request(pass, HttpMethod::Post, "/remote/devices/heartbeat", bearer,
                         core::Json{{"app_version", pass.session.relay.app_version()}});
  if (auto posted = co_await std::move(posting); !posted) co_return std::unexpected(posted.error());
  auto pinging = send(slot, {.kind = OutgoingMessage::Kind::Ping});
  if (auto pinged = co_await std::move(pinging); !pinged) co_return std::unexpected(pinged.error());
  slot->last_heartbeat = now;
  co_return true;
}

// Deletes the revoked links at the relay, one at a time, and forgets each
// deleted one; a failure other than SignedOut leaves the rest for 30 s.
boost::asio::awaitable<Done> revoke_links(RemoteService& service, ConnectionSlot& slot, const Pass& pass,
                                          core::SecretText bearer) {
  for (const std::string& link_id : pass.revocations) {
    auto deleting = request(pass, HttpMethod::Delete, std::string(kLinkDeletionPrefix) + link_id, bearer, std::nullopt);
    auto deleted = co_await std::move(deleting);
    if (!deleted && deleted.error() == RemoteError::SignedOut) co_return std::unexpected(RemoteError::SignedOut);
    if (!deleted) {
      core::log_warn("remote.link_revocation_deferred");
      slot->next_revocation_attempt = seconds_after(kit::unix_now(service.clock()), kRevocationRetryAfter);
      co_return Done{};
    }
    auto locking = service.lock_state();
    StateLock lock = co_await std::move(locking);
    if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
    std::vector<std::string>& revocations = lock->store.record().revocations;
    if (std::erase(revocations, link_id) == 0) continue;
    auto saving = lock->store.save_inner(Overwrite::No);
    if (auto saved = co_await std::move(saving); !saved) co_return saved;
  }
  co_return Done{};
}

// An open pairing: deleted at the relay at its expiry, else watched for
// the phone's claim, which the ceremony then checks.
boost::asio::awaitable<Done> poll_pairing(RemoteService& service, const Pass& pass, core::SecretText bearer) {
  const std::int64_t now = kit::unix_now(service.clock());
  std::string pairing_id;
  bool expired = false;
  {
    auto locking = service.lock_state();
    StateLock lock = co_await std::move(locking);
    if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
    if (!lock->ceremony || lock->ceremony->claim()) co_return Done{};
    pairing_id = lock->ceremony->pairing_id();
    expired = now >= lock->ceremony->expires_at();
    if (expired) lock->ceremony.reset();
  }
  if (expired) {
    auto deleting = delete_pairing(pass.session, bearer, pairing_id);
    co_return co_await std::move(deleting);
  }
  auto fetching = fetch_pairing(pass.session, bearer, pairing_id);
  auto view = co_await std::move(fetching);
  if (!view) co_return std::unexpected(view.error());
  if (view->state != "claimed") co_return Done{};
  Done accepted;
  {
    auto locking = service.lock_state();
    StateLock lock = co_await std::move(locking);
    if (!lock.state()) co_return Done{};
    std::optional<Ceremony>& ceremony = lock->ceremony;
    if (!ceremony || ceremony->pairing_id() != pairing_id || ceremony->claim()) co_return Done{};
    accepted = accept_claim(*ceremony, pass.session.identity, *view, now);
    if (!accepted) ceremony.reset();
  }
  if (!accepted) {
    auto deleting = delete_pairing(pass.session, bearer, pairing_id);
    (void)co_await std::move(deleting);
  }
  co_return accepted;
}

boost::asio::awaitable<Done> send_approvals(RemoteService& service, const Host& host, ConnectionSlot& slot,
                                            const Pass& pass) {
  auto publishing = host.publish_approvals(service, pass.session);
  auto frames = co_await std::move(publishing);
  if (!frames) co_return std::unexpected(frames.error());
  for (const core::Bytes& frame : *frames) {
    auto sending = send(slot, {.kind = OutgoingMessage::Kind::Binary,
                               .data = std::string(reinterpret_cast<const char*>(frame.data()), frame.size())});
    if (auto sent = co_await std::move(sending); !sent) co_return sent;
  }
  co_return Done{};
}

struct SnapshotTarget {
  std::string link_id;
  bool files_read = false;
};

// What the snapshot step decided under the lock: none when the state moved
// on; otherwise the links and whether a publication is due.
struct SnapshotPlan {
  std::vector<SnapshotTarget> targets;
  bool due = false;
  bool stale = false;
};

boost::asio::awaitable<std::expected<std::optional<SnapshotPlan>, RemoteError>> plan_snapshot(
    RemoteService& service, ConnectionSlot& slot, const Pass& pass, const core::Sha256Digest& digest) {
  const std::int64_t now = kit::unix_now(service.clock());
  auto locking = service.lock_state();
  StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  if (!is_current(lock.state(), pass.session.generation)) co_return std::nullopt;
  const core::Bytes known(digest.begin(), digest.end());
  SnapshotPlan plan;
  plan.stale = now - lock->snapshot_published_at >= kSnapshotStoredEvery;
  plan.due = plan.stale || lock->snapshot_digest != known;
  for (const Link& link : lock->store.record().links) plan.targets.push_back({link.grant.link_id, link.files_read});
  slot->last_snapshot_check = now;
  co_return plan;
}

// The snapshot sealed for one link: its stored copy (when stale) and its
// live copy; none when the state moved on.
struct SealedSnapshot {
  std::optional<core::Bytes> stored;
  core::Bytes live;
};

boost::asio::awaitable<std::expected<std::optional<SealedSnapshot>, RemoteError>> seal_snapshot(
    RemoteService& service, const Pass& pass, const kit::wire::RemoteEvent& event, SnapshotTarget target, bool stale) {
  auto locking = service.lock_state();
  StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  if (!is_current(lock.state(), pass.session.generation)) co_return std::nullopt;
  const std::optional<kit::wire::RemoteEvent> narrowed = for_link(event, target.files_read);
  const kit::wire::RemoteEvent& sent = narrowed ? *narrowed : event;
  SealedSnapshot sealed;
  if (stale) {
    auto sealing = lock->store.seal(target.link_id, sent, std::nullopt);
    auto stored = co_await std::move(sealing);
    if (!stored) co_return std::unexpected(stored.error());
    sealed.stored = std::move(*stored);
  }
  auto framing = lock->store.frame(target.link_id, sent, service.clock());
  auto live = co_await std::move(framing);
  if (!live) co_return std::unexpected(live.error());
  sealed.live = std::move(*live);
  co_return sealed;
}

boost::asio::awaitable<Done> deliver_snapshot(ConnectionSlot& slot, const Pass& pass, core::SecretText bearer,
                                              const SnapshotTarget& target, SealedSnapshot sealed) {
  if (sealed.stored) {
    core::Json body = {{"frame", core::base64_encode(*sealed.stored)}};
    auto putting = request(pass, HttpMethod::Put, "/remote/snapshot/" + target.link_id, bearer, std::move(body));
    if (auto put = co_await std::move(putting); !put) co_return std::unexpected(put.error());
  }
  auto sending =
      send(slot, {.kind = OutgoingMessage::Kind::Binary,
                  .data = std::string(reinterpret_cast<const char*>(sealed.live.data()), sealed.live.size())});
  co_return co_await std::move(sending);
}

// The snapshot for every link when it changed or was last stored 30 s or
// more ago; false when the pass ends without its finish.
boost::asio::awaitable<std::expected<bool, RemoteError>> publish_snapshot(RemoteService& service, const Host& host,
                                                                          Lease& lease, ConnectionSlot& slot,
                                                                          const Pass& pass, core::SecretText bearer) {
  auto taking = host.snapshot(service, pass.session, pass.name);
  auto snapshot = co_await std::move(taking);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  snapshot->generated_at = 0;
  std::string text;
  try {
    text = kit::wire::snapshot_text(*snapshot);
  } catch (...) {
    co_return std::unexpected(RemoteError::Unverified);
  }
  const core::Sha256Digest digest = core::sha256(text);
  auto planning = plan_snapshot(service, slot, pass, digest);
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::unexpected(plan.error());
  if (!*plan || !(*plan)->due) co_return false;
  snapshot->generated_at = kit::unix_now(service.clock());
  const kit::wire::RemoteEvent event{kit::wire::SnapshotEvent{.snapshot = std::move(*snapshot)}};
  auto revalidating = lease.revalidate();
  if (auto valid = co_await std::move(revalidating); !valid) co_return std::unexpected(valid.error());
  for (const SnapshotTarget& target : (*plan)->targets) {
    auto checking = lease.revalidate();
    if (auto valid = co_await std::move(checking); !valid) co_return std::unexpected(valid.error());
    auto sealing = seal_snapshot(service, pass, event, target, (*plan)->stale);
    auto sealed = co_await std::move(sealing);
    if (!sealed) co_return std::unexpected(sealed.error());
    if (!*sealed) co_return false;
    auto delivering = deliver_snapshot(slot, pass, bearer, target, std::move(**sealed));
    if (auto delivered = co_await std::move(delivering); !delivered) co_return std::unexpected(delivered.error());
  }
  auto locking = service.lock_state();
  StateLock lock = co_await std::move(locking);
  if (!lock.state()) co_return std::unexpected(RemoteError::StorageUnavailable);
  const std::int64_t now = kit::unix_now(service.clock());
  if (is_current(lock.state(), pass.session.generation)) {
    lock->snapshot_digest = core::Bytes(digest.begin(), digest.end());
    if ((*plan)->stale) lock->snapshot_published_at = now;
  }
  slot->last_snapshot_check = now;
  co_return true;
}

// Steps of a pass with an open socket, after its liveness; false when the
// pass ends before its finish.
boost::asio::awaitable<std::expected<bool, RemoteError>> publish(RemoteService& service, const Host& host, Lease& lease,
                                                                 ConnectionSlot& slot, const Pass& pass,
                                                                 core::SecretText bearer) {
  const std::int64_t now = kit::unix_now(service.clock());
  if (!pass.revocations.empty() && now >= slot->next_revocation_attempt) {
    auto revoking = revoke_links(service, slot, pass, bearer);
    if (auto revoked = co_await std::move(revoking); !revoked) co_return std::unexpected(revoked.error());
  }
  auto polling = poll_pairing(service, pass, bearer);
  if (auto polled = co_await std::move(polling); !polled) co_return std::unexpected(polled.error());
  if (!pass.has_links) co_return true;
  auto approving = send_approvals(service, host, slot, pass);
  if (auto approved = co_await std::move(approving); !approved) co_return std::unexpected(approved.error());
  if (kit::unix_now(service.clock()) - slot->last_snapshot_check <= kSnapshotCheckAfter) co_return true;
  auto publishing = publish_snapshot(service, host, lease, slot, pass, bearer);
  co_return co_await std::move(publishing);
}

// A pass with an open socket after its liveness, and its finish: the
// status text of an earlier failure goes once a pass went well.
boost::asio::awaitable<Done> carry_on(RemoteService& service, const Host& host, Lease& lease, ConnectionSlot& slot,
                                      const Pass& pass, core::SecretText bearer) {
  auto keeping = keep_alive(service, slot, pass, bearer);
  auto alive = co_await std::move(keeping);
  if (!alive) co_return std::unexpected(alive.error());
  if (!*alive) co_return Done{};
  auto publishing = publish(service, host, lease, slot, pass, bearer);
  auto published = co_await std::move(publishing);
  if (!published) co_return std::unexpected(published.error());
  if (!*published) co_return Done{};
  auto locking = service.lock_state();
  StateLock lock = co_await std::move(locking);
  if (is_current(lock.state(), pass.session.generation)) lock->last_error.reset();
  co_return Done{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, RemoteError>> tick_work(RemoteService& service, const Host& host,
                                                                   ConnectionSlot& slot) {
  auto checking = host.signed_in();
  if (auto signed_in = co_await std::move(checking); !signed_in) co_return signed_in;
  auto initializing = service.initialize();
  if (auto loaded = co_await std::move(initializing); !loaded) co_return loaded;
  auto looking = switched_off(service, slot);
  auto off = co_await std::move(looking);
  if (!off) co_return std::unexpected(off.error());
  if (*off) co_return Done{};
  auto leasing = host.tick_lease();
  const std::unique_ptr<Lease> lease = co_await std::move(leasing);
  auto copying = host.bearer();
  std::optional<core::SecretText> bearer = co_await std::move(copying);
  if (!bearer) co_return std::unexpected(RemoteError::SignedOut);
  auto second = second_look(service, lease.get(), slot);
  auto pass = co_await std::move(second);
  if (!pass) co_return std::unexpected(pass.error());
  if (!*pass) co_return Done{};
  if (!slot) {
    auto connecting = connect(service, *lease, slot, **pass, std::move(*bearer));
    co_return co_await std::move(connecting);
  }
  auto carrying = carry_on(service, host, *lease, slot, **pass, *bearer);
  co_return co_await std::move(carrying);
}

boost::asio::awaitable<void> reassert_disabled(RemoteService& service, const RelaySession& session,
                                               core::SecretText bearer) {
  {
    auto locking = service.lock_state();
    StateLock lock = co_await std::move(locking);
    if (!lock.state() || lock->store.record().enabled) co_return;
    auto identity = kit::DeviceIdentity::from_stored(lock->store.record().identity);
    if (!identity || identity->device_id() != session.identity.device_id()) co_return;
  }
  const std::string path = "/remote/devices/" + session.identity.device_id();
  auto patching = session.relay.send(HttpMethod::Patch, path, bearer, session.identity,
                                     core::Json{{"remote_enabled", false}});
  (void)co_await std::move(patching);
}

}  // namespace vz::remote
