/*
 * Fills, empties and writes to the link task's one connection slot.
 */
#include "remote/runtime/link_connection.hpp"

#include <utility>

namespace vz::remote {

void open_connection(ConnectionSlot& slot, std::unique_ptr<RelaySocket> socket, std::string_view bearer,
                     std::int64_t now) {
  // The reader shares ownership of the old socket, so replacing the slot's content alone would not
  // close it.
  drop_connection(slot);
  // The heartbeat and the last frame start at now, so silence is measured from the opening and not
  // from 1970.
  slot.emplace(Connection{.socket = std::move(socket),
                          .last_snapshot_check = 0,
                          .last_heartbeat = now,
                          .last_frame = now,
                          .token_expiry = 0,
                          .last_reauthentication = 0,
                          .next_revocation_attempt = 0,
                          .token_digest = core::sha256(bearer)});
}

void drop_connection(ConnectionSlot& slot) {
  if (slot && slot->socket) slot->socket->drop();
  slot.reset();
}

boost::asio::awaitable<std::expected<void, RemoteError>> send(ConnectionSlot& slot, OutgoingMessage message) {
  if (!slot || !slot->socket) co_return std::unexpected(RemoteError::Unreachable);
  auto sending = slot->socket->send(std::move(message), kSendLimit);
  co_return co_await std::move(sending);
}

}  // namespace vz::remote
