/*
 * Checks that listeners, accepted connections and clients opened through the close-on-exec helpers
 * do not reach a child process, over TCP and over Unix sockets. Each test builds all three on one
 * `io_context`, notes their inodes and asks `inherited_among` which of them a child holds. The
 * sockets have to stay open until that answer, since a closed one could not be inherited anyway.
 */
#include "libs/core/async/cloexec_sockets.hpp"

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "libs/core/async/race.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/inherited_sockets.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vz::testing::inherited_among;
using vz::testing::run_to_completion;
using vz::testing::SocketInodes;

// Port 0 lets the system pick a free port, so two of these can live side by side; callers read the
// choice from `local_endpoint`.
tcp::acceptor loopback_listener(asio::io_context& io) {
  tcp::acceptor listener(io);
  boost::system::error_code error;
  open_cloexec(listener, tcp::v4(), error);
  EXPECT_FALSE(error);
  listener.bind({asio::ip::address_v4::loopback(), 0});
  listener.listen();
  return listener;
}

asio::awaitable<void> at_once() { co_return; }

// The inode of an open socket.
std::uint64_t inode_of(int fd) {
  struct stat facts {};
  return ::fstat(fd, &facts) == 0 ? facts.st_ino : 0;
}

// A listener, a connection it accepted and the client's end, the client
// connected past an address that refuses it first: a child started then
// holds none of them.
TEST(CloexecSockets, NoChildHoldsAListenerAnAcceptedConnectionOrAClient) {
  asio::io_context io;
  tcp::acceptor listener = loopback_listener(io);
  tcp::acceptor closed = loopback_listener(io);
  // The endpoints are copied while both listeners are open, because a closed one has no local
  // endpoint to give. The port about to close comes first, so the client must go on past its
  // refusal.
  const std::vector<tcp::endpoint> endpoints = {closed.local_endpoint(), listener.local_endpoint()};
  closed.close();
  tcp::socket client(io);
  auto both = [&]() -> asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> {
    auto connecting = connect_cloexec(client, endpoints);
    auto accepting = async_accept_cloexec(listener, asio::as_tuple(asio::use_awaitable));
    // The client can finish connecting before the accept is awaited: the kernel keeps the
    // connection in the listener's backlog.
    auto connected = co_await std::move(connecting);
    EXPECT_FALSE(connected) << connected.message();
    co_return co_await std::move(accepting);
  };
  auto [error, accepted] = run_to_completion(io, both());
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(client.remote_endpoint().port(), listener.local_endpoint().port());
  const SocketInodes ours = {inode_of(listener.native_handle()), inode_of(accepted.native_handle()),
                             inode_of(client.native_handle())};
  EXPECT_THAT(inherited_among(ours), ::testing::IsEmpty());
}

// The same for a Unix socket; and an accept ends when it is cancelled, as
// the terminal host's listener races it against its shutdown.
TEST(CloexecSockets, AUnixListenerAcceptsCloseOnExecAndACancelledAcceptEnds) {
  using asio::local::stream_protocol;
  vz::testing::TempDir dir;
  asio::io_context io;
  stream_protocol::acceptor listener(io);
  boost::system::error_code error;
  open_cloexec(listener, stream_protocol(), error);
  ASSERT_FALSE(error);
  const std::string path = (dir.path() / "s.sock").string();
  listener.bind(stream_protocol::endpoint(path));
  listener.listen();

  auto cancelled = [&]() -> asio::awaitable<std::size_t> {
    // No client exists yet, so the accept cannot finish and `at_once` wins at index 1. `either`
    // waits for its loser too, so the run ends only if the accept heeds its cancellation.
    auto racing = either(async_accept_cloexec(listener, asio::as_tuple(asio::use_awaitable)), at_once());
    auto raced = co_await std::move(racing);
    co_return raced.index();
  };
  EXPECT_EQ(run_to_completion(io, cancelled()), 1u);

  stream_protocol::socket client(io);
  open_cloexec(client, stream_protocol(), error);
  ASSERT_FALSE(error);
  // This blocking connect needs no accept in progress, as the backlog takes the connection. The
  // accept below then uses the same listener whose earlier accept was cancelled.
  client.connect(stream_protocol::endpoint(path));
  auto accepting = async_accept_cloexec(listener, asio::as_tuple(asio::use_awaitable));
  auto [accept_error, accepted] = run_to_completion(io, std::move(accepting));
  ASSERT_FALSE(accept_error) << accept_error.message();
  const SocketInodes ours = {inode_of(listener.native_handle()), inode_of(accepted.native_handle()),
                             inode_of(client.native_handle())};
  EXPECT_THAT(inherited_among(ours), ::testing::IsEmpty());
}

}  // namespace
}  // namespace vz::core
