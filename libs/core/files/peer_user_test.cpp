// The owner of a loopback connection's other end, looked up through the
// kernel's socket diagnostics: this user's sockets over IPv4 and IPv6,
// another local user's socket, and descriptors that are no TCP connection.

#include "libs/core/files/peer_user.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/core/files/unique_fd.hpp"
#include "tests/support/other_user.hpp"

namespace vz::core {
namespace {

// A listener on the loopback address of `family` at a port the system picks.
struct Listener {
  explicit Listener(int family) : family(family), fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address = loopback(0);
    socklen_t size = sizeof(address);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length()), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  sockaddr_storage loopback(std::uint16_t at) const {
    sockaddr_storage address{};
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(at);
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(at);
      v6.sin6_addr = in6addr_loopback;
    }
    return address;
  }
  socklen_t length() const { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  // Connects `client` and gives the accepted end.
  UniqueFd accepted_from(int client) const {
    const sockaddr_storage address = loopback(port);
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&address), length()), 0);
    return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  int family;
  UniqueFd fd;
  std::uint16_t port = 0;
};

TEST(PeerUser, AConnectionOfThisUserIsServedOverBothLoopbackAddresses) {
  for (const int family : {AF_INET, AF_INET6}) {
    const Listener listener(family);
    const UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const UniqueFd accepted = listener.accepted_from(client.get());
    ASSERT_TRUE(accepted) << family;
    EXPECT_EQ(tcp_peer_owner(accepted.get()), ::geteuid()) << family;
    EXPECT_EQ(tcp_peer_user(accepted.get()), PeerUser::Same) << family;
    EXPECT_TRUE(serves_peer(accepted.get())) << family;
    // The client's own end looks the listener's socket up the same way.
    EXPECT_EQ(tcp_peer_user(client.get()), PeerUser::Same) << family;
  }
}

TEST(PeerUser, AConnectionOfAnotherUserIsNotServed) {
  const UniqueFd client(testing::unprivileged_tcp_socket());
  if (!client) GTEST_SKIP() << "another account can be taken only as root";
  const Listener listener(AF_INET);
  const UniqueFd accepted = listener.accepted_from(client.get());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(tcp_peer_owner(accepted.get()), testing::kUnprivilegedId);
  EXPECT_EQ(tcp_peer_user(accepted.get()), PeerUser::Other);
  EXPECT_FALSE(serves_peer(accepted.get()));
}

TEST(PeerUser, ADescriptorThatIsNoTcpConnectionHasNoKnownPeer) {
  int pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd one(pair[0]);
  const UniqueFd other(pair[1]);
  const UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  for (const int fd : {one.get(), unconnected.get(), -1}) {
    EXPECT_EQ(tcp_peer_owner(fd), std::nullopt) << fd;
    EXPECT_EQ(tcp_peer_user(fd), PeerUser::Unknown) << fd;
    EXPECT_FALSE(serves_peer(fd)) << fd;
  }
}

}  // namespace
}  // namespace vz::core
