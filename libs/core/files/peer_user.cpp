/*
 * Finds out which user owns the far end of a TCP connection with one netlink request and one
 * answer. The descriptor's two addresses are read first, then swapped into a lookup, and the
 * datagram that comes back is searched for an entry with the same addresses and ports. A failure
 * at any step ends in an empty result, which the last function turns into Unknown, so a caller
 * learns that the lookup failed but not where.
 */
#include "libs/core/files/peer_user.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "libs/core/files/unique_fd.hpp"

namespace vz::core {
namespace {

// The kernel answers at once; the bound only keeps a caller's thread from
// hanging on a kernel that never does.
constexpr timeval kAnswerWait{.tv_sec = 1, .tv_usec = 0};

struct Ends {
  sockaddr_storage local{};
  sockaddr_storage peer{};
};

// Gives both addresses of the connection, or nothing when the socket has no peer. On success both
// have the same family, either IPv4 or IPv6, and the rest of the lookup relies on that.
std::optional<Ends> ends_of(int connection) {
  Ends ends;
  socklen_t local_size = sizeof(ends.local);
  socklen_t peer_size = sizeof(ends.peer);
  if (::getsockname(connection, reinterpret_cast<sockaddr*>(&ends.local), &local_size) != 0) return std::nullopt;
  if (::getpeername(connection, reinterpret_cast<sockaddr*>(&ends.peer), &peer_size) != 0) return std::nullopt;
  if (ends.local.ss_family != ends.peer.ss_family) return std::nullopt;
  // A Unix socket pair passes the calls above and is turned away here. `put` reads whatever is not
  // AF_INET as an IPv6 address, so no other family may get through.
  if (ends.local.ss_family != AF_INET && ends.local.ss_family != AF_INET6) return std::nullopt;
  return ends;
}

// Puts the address and port of `end` into the lookup's address words.
void put(const sockaddr_storage& end, __be32 (&address)[4], __be16& port) {
  if (end.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(end);
    // IPv4 takes the first of the four words; the other three keep the zeros that `Lookup{}` gave
    // them, and `same_socket` compares all four. The port is copied in network byte order, without
    // conversion.
    std::memcpy(address, &v4.sin_addr, sizeof(v4.sin_addr));
    port = v4.sin_port;
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(end);
    std::memcpy(address, &v6.sin6_addr, sizeof(v6.sin6_addr));
    port = v6.sin6_port;
  }
}

// Header and request lie back to back and are sent as one message, so `nlmsg_len` is the size of
// the whole struct.
struct Lookup {
  nlmsghdr head;
  inet_diag_req_v2 request;
};

// The socket whose own end is the connection's peer and whose peer is the
// connection's own end: the other process's socket.
Lookup lookup_for(const Ends& ends) {
  Lookup lookup{};
  lookup.head.nlmsg_len = sizeof(Lookup);
  lookup.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP this asks for the one socket named by the id, not for a listing.
  lookup.head.nlmsg_flags = NLM_F_REQUEST;
  lookup.head.nlmsg_seq = 1;
  lookup.request.sdiag_family = static_cast<__u8>(ends.local.ss_family);
  lookup.request.sdiag_protocol = IPPROTO_TCP;
  lookup.request.idiag_states = ~0u;
  // The ends are swapped. For a connection accepted on port 8080 from port 50000, the request
  // names source port 50000 and destination port 8080, which is how the other process's socket
  // sees itself.
  put(ends.peer, lookup.request.id.idiag_src, lookup.request.id.idiag_sport);
  put(ends.local, lookup.request.id.idiag_dst, lookup.request.id.idiag_dport);
  lookup.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  lookup.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return lookup;
}

// Compares addresses and ports but not the cookie: the request carries INET_DIAG_NOCOOKIE where
// the answer has the socket's real one. The check matters because the kernel's lookup can fall
// back to a listening socket on the same port, whose owner may be someone else.
bool same_socket(const inet_diag_sockid& found, const inet_diag_sockid& asked) {
  return found.idiag_sport == asked.idiag_sport && found.idiag_dport == asked.idiag_dport &&
         std::memcmp(found.idiag_src, asked.idiag_src, sizeof(asked.idiag_src)) == 0 &&
         std::memcmp(found.idiag_dst, asked.idiag_dst, sizeof(asked.idiag_dst)) == 0;
}

// The owner in the kernel's answer, when it is the socket asked for.
std::optional<uid_t> owner_in(const std::array<char, 8192>& answer, std::size_t size, const Lookup& lookup) {
  // NLMSG_NEXT also lowers `size` by the message it steps over, so NLMSG_OK tests each header
  // against the bytes that are left.
  for (auto* head = reinterpret_cast<const nlmsghdr*>(answer.data()); NLMSG_OK(head, size);
       head = NLMSG_NEXT(head, size)) {
    if (head->nlmsg_type == NLMSG_ERROR || head->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
    if (same_socket(message->id, lookup.request.id)) return message->idiag_uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcp_peer_owner(int connection) {
  const std::optional<Ends> ends = ends_of(connection);
  if (!ends) return std::nullopt;
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  // When the wait runs out, recv fails with an error other than EINTR, so the loop below ends and
  // the owner stays unknown.
  if (::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &kAnswerWait, sizeof(kAnswerWait)) != 0) return std::nullopt;
  const Lookup lookup = lookup_for(*ends);
  // The port id stays zero, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = 0;
  do {
    sent = ::sendto(diag.get(), &lookup, sizeof(lookup), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof(lookup))) return std::nullopt;
  // Aligned because `owner_in` reads message headers straight out of this buffer.
  alignas(nlmsghdr) std::array<char, 8192> answer{};
  ssize_t got = 0;
  do {
    got = ::recv(diag.get(), answer.data(), answer.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  return owner_in(answer, static_cast<std::size_t>(got), lookup);
}

PeerUser tcp_peer_user(int connection) {
  const std::optional<uid_t> owner = tcp_peer_owner(connection);
  if (!owner) return PeerUser::Unknown;
  return *owner == ::geteuid() ? PeerUser::Same : PeerUser::Other;
}

}  // namespace vz::core
