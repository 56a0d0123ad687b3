#pragma once

// Whose process is at the other end of a loopback TCP connection.
//
// Every local listener of the programs (the plugin pages, the sign-in and
// OAuth callbacks, the plugin gateway, both hook listeners) serves only
// processes of the user it runs as: any user of the machine can reach
// 127.0.0.1, and the addresses of these listeners travel in command lines
// that every user can read. A listener asks right after accepting, before it
// reads a byte, and closes the connection unanswered unless the answer is
// `Same`.
//
// The kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag) look up
// the TCP socket whose own address and port are the connection's peer and
// whose peer is the connection's own end, and report that socket's owner.
// One request and one answer over a netlink socket of the call's own;
// nothing is kept. Any thread.

#include <cstdint>
#include <optional>

#include <sys/types.h>

namespace vz::core {

enum class PeerUser : std::uint8_t {
  Same,     // the peer's socket belongs to this process's effective user
  Other,    // it belongs to another user
  Unknown,  // the peer could not be looked up: treated as another user
};

// The owner of the socket at the other end of `connection`, a connected
// TCP socket over IPv4 or IPv6; nothing when the lookup fails.
std::optional<uid_t> tcp_peer_owner(int connection);

// `tcp_peer_owner` against the effective user id.
PeerUser tcp_peer_user(int connection);

// Whether the listener may serve `connection`: its peer is a process of
// this user.
inline bool serves_peer(int connection) { return tcp_peer_user(connection) == PeerUser::Same; }

}  // namespace vz::core
