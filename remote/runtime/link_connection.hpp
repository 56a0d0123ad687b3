#pragma once

// The relay socket as the link task keeps it, with what it knows about it
// (Unix seconds): when the link work last looked at the snapshot, sent its
// heartbeat and retried link deletions, when the relay was last heard
// from, when the session token the socket authenticated with expires (0 or
// less: unknown), when a new token was last sent, and the SHA-256 of that
// token. The link task holds one slot: none while no socket is open.
//
// The link task's own; the link work and command delivery use it only
// while the task awaits them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/crypto.hpp"
#include "remote/relay/relay_socket.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote {

inline constexpr std::chrono::seconds kSendLimit{10};

struct Connection {
  // Shared with the task that reads it.
  std::shared_ptr<RelaySocket> socket;
  std::int64_t last_snapshot_check = 0;
  std::int64_t last_heartbeat = 0;
  std::int64_t last_frame = 0;
  std::int64_t token_expiry = 0;
  std::int64_t last_reauthentication = 0;
  std::int64_t next_revocation_attempt = 0;
  std::optional<core::Sha256Digest> token_digest = std::nullopt;
};

using ConnectionSlot = std::optional<Connection>;

// Drops what the slot holds (no closing handshake) and installs `socket`,
// opened at `now` with `bearer`.
void open_connection(ConnectionSlot& slot, std::unique_ptr<RelaySocket> socket, std::string_view bearer,
                     std::int64_t now);

// Drops the socket without a closing handshake and empties the slot.
void drop_connection(ConnectionSlot& slot);

// Writes one message within 10 seconds. Unreachable without a socket, for
// a failed write or a passed limit.
boost::asio::awaitable<std::expected<void, RemoteError>> send(ConnectionSlot& slot, OutgoingMessage message);

}  // namespace vz::remote
