#pragma once

// One pass of the link task's periodic work: it brings what the relay and
// the paired phones expect of this computer up to date with the stored
// record. In order: the signed-in session and the loaded state; Remote
// switched off (every phone's operations cancelled, the socket dropped,
// nothing sent); the tick's lease, token and account binding; a reconnect
// the window asked for; without a socket, the device's registration, the
// switch at the relay and a new socket with its hello (and the pass ends);
// with one, the relay's liveness (silent for more than 90 s, or no hello
// acknowledgement 11 s after opening, is Unreachable) and the heartbeat
// every 25 s; deleting revoked links at the relay (a failure other than
// SignedOut waits 30 s, warning "remote.link_revocation_deferred"); an
// open pairing's expiry or claim; the mirrored approvals; the snapshot,
// sent again only when it changed (`generatedAt` aside) or every 30 s,
// when it is also stored at the relay.
//
// A pass acts on the relay or the socket only while the state is still the
// generation it began with and Remote is on (`is_current`); a window action
// in between stops it, and `reassert_disabled` tells the relay Remote is
// off. The state lock is never held across a relay request or a send.
//
// Registration body: {app_version, device_id, keys {ka_pub, sig_pub},
// kind "mac", name, platform "linux", secure_enclave false}. The hello:
// {device_id, device_proof, jwt, resume_after {}, t "hello"}, the proof
// made for GET of the socket's https address with the token.
//
// Awaited by the link task, one pass at a time.

#include <chrono>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret_text.hpp"
#include "remote/remote_error.hpp"
#include "remote/runtime/link_connection.hpp"

namespace vz::remote {

class Host;
class RemoteService;
struct RelaySession;

inline constexpr std::chrono::seconds kSocketOpenLimit{15};
inline constexpr std::int64_t kRelaySilenceLimit = 90;
inline constexpr std::int64_t kHelloAcknowledgementLimit = 11;
inline constexpr std::int64_t kHeartbeatAfter = 24;
inline constexpr std::int64_t kRevocationRetryAfter = 30;
inline constexpr std::int64_t kSnapshotCheckAfter = 3;
inline constexpr std::int64_t kSnapshotStoredEvery = 30;

boost::asio::awaitable<std::expected<void, RemoteError>> tick_work(RemoteService& service, const Host& host,
                                                                   ConnectionSlot& slot);

// PATCH of the device with `remote_enabled` false, when the record is
// there, switched off and still this session's device; failures dropped.
boost::asio::awaitable<void> reassert_disabled(RemoteService& service, const RelaySession& session,
                                               core::SecretText bearer);

}  // namespace vz::remote
