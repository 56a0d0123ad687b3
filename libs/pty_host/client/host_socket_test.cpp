#include "libs/pty_host/client/host_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

using vz::testing::error_of;
using vz::testing::kUnprivilegedId;
using vz::testing::mode_of;

namespace fs = std::filesystem;
using vz::testing::run_to_completion;
using vz::testing::TempDir;

std::string uid_folder() { return "vzen-" + std::to_string(::geteuid()); }

// A folder path of exactly `length` bytes under `base`.
std::string path_of_length(const fs::path& base, std::size_t length) {
  std::string path = base.native() + "/";
  path += std::string(length - path.size(), 'd');
  return path;
}

std::string hashed_name(std::string_view data_dir) {
  const auto digest = core::sha256(data_dir);
  return "h1-" + to_hex(core::ByteView(digest.data(), 8)) + ".sock";
}

// A socket file with nobody listening, as a host that died leaves it.
void leave_stale_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

int raw_connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream the listener in `data_dir` accepted from a plain socket, and that
// socket, the peer's end (-1, and no stream, when either failed).
struct AcceptedPeer {
  std::optional<Listener> listener;
  int peer = -1;
  std::unique_ptr<HostStream> stream;
};
AcceptedPeer accept_plain_peer(boost::asio::io_context& io, const fs::path& data_dir) {
  AcceptedPeer pair;
  auto listener = Listener::bind(Endpoint::for_data_dir(data_dir, std::nullopt));
  if (!listener) return pair;
  pair.listener.emplace(std::move(*listener));
  pair.peer = raw_connect(pair.listener->endpoint().path());
  if (pair.peer < 0) return pair;
  core::Watch<bool> shutdown(false);
  Accepted accepted = run_to_completion(io, pair.listener->accept_until_shutdown(shutdown));
  if (auto* stream = std::get_if<std::unique_ptr<HostStream>>(&accepted)) pair.stream = std::move(*stream);
  return pair;
}

TEST(HostSocketEndpoint, ShortPathsStayLongPathsAreHashed) {
  TempDir dir;
  TempDir tmp;
  const std::string fits = path_of_length(dir.path(), kLongestSocketPath - 8);  // + "/h1.sock"
  EXPECT_EQ(Endpoint::for_data_dir(fits, tmp.path().native()).path(), fits + "/h1.sock");

  const std::string too_long = path_of_length(dir.path(), kLongestSocketPath - 7);
  const Endpoint hashed = Endpoint::for_data_dir(too_long, tmp.path().native());
  EXPECT_EQ(hashed.path(), (tmp.path() / uid_folder() / hashed_name(too_long)).native());
  EXPECT_EQ(hashed_name(too_long).size(), 24u);

  // The path text is hashed as given: a trailing separator changes the name.
  EXPECT_NE(Endpoint::for_data_dir(too_long + "/", tmp.path().native()).path(), hashed.path());

  // A relative TMPDIR is not used; neither is one too long for the name.
  EXPECT_EQ(Endpoint::for_data_dir(too_long, "relative/tmp").path(),
            "/tmp/" + uid_folder() + "/" + hashed_name(too_long));
  const std::string long_tmp = path_of_length(tmp.path(), kLongestSocketPath - 24 - 1 - uid_folder().size());
  EXPECT_EQ(Endpoint::for_data_dir(too_long, long_tmp).path(), "/tmp/" + uid_folder() + "/" + hashed_name(too_long));
  const std::string longest_tmp = path_of_length(tmp.path(), kLongestSocketPath - 24 - 2 - uid_folder().size());
  EXPECT_EQ(Endpoint::for_data_dir(too_long, longest_tmp).path().size(), kLongestSocketPath);

  ::setenv("TMPDIR", "relative", 1);
  EXPECT_EQ(Endpoint::for_data_dir(too_long).path(), "/tmp/" + uid_folder() + "/" + hashed_name(too_long));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(fallback_dir(std::nullopt), fs::path("/tmp") / uid_folder());
}

// Serves one accepted connection: reads a frame and answers with it.
boost::asio::awaitable<void> echo_once(Listener* listener, core::Watch<bool>* shutdown, bool* served) {
  Accepted accepted = co_await listener->accept_until_shutdown(*shutdown);
  auto* stream = std::get_if<std::unique_ptr<HostStream>>(&accepted);
  if (stream == nullptr) co_return;
  auto frame = co_await read_frame(**stream);
  if (!frame || !*frame) co_return;
  auto bytes = (*frame)->encode();
  auto written = co_await (*stream)->write_all(*bytes);
  *served = written.has_value();
}

boost::asio::awaitable<std::optional<Frame>> ask(Endpoint endpoint, Frame question) {
  auto stream = co_await connect(std::move(endpoint));
  if (!stream) co_return std::nullopt;
  EXPECT_TRUE(require_same_user(**stream));
  auto bytes = question.encode();
  if (!(co_await (*stream)->write_all(*bytes))) co_return std::nullopt;
  auto answer = co_await read_frame(**stream);
  if (!answer || !*answer) co_return std::nullopt;
  co_return std::move(**answer);
}

TEST(HostSocketTransport, ConnectsAndCarriesFramesBothWays) {
  boost::asio::io_context io;  // outlives the sockets tied to it
  TempDir dir;
  const fs::path data = dir / "pty-host";
  auto listener = Listener::bind(Endpoint::for_data_dir(data, std::nullopt));
  ASSERT_TRUE(listener) << listener.error().describe();
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "h1.sock"), 0600u);

  core::Watch<bool> shutdown(false);
  bool served = false;
  boost::asio::co_spawn(io, echo_once(&*listener, &shutdown, &served), boost::asio::detached);
  const Frame question{Frame::Data{core::Uuid::v4(), 9, core::to_bytes("hello host")}};
  auto answer = run_to_completion(io, ask(listener->endpoint(), question));
  io.run();
  EXPECT_TRUE(served);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, question);
}

TEST(HostSocketTransport, LongDataFoldersListenInThePerUserFallback) {
  boost::asio::io_context io;  // outlives the sockets tied to it
  TempDir dir;
  TempDir tmp;
  const std::string data = path_of_length(dir.path(), 150);
  const Endpoint endpoint = Endpoint::for_data_dir(data, tmp.path().native());
  auto listener = Listener::bind(endpoint);
  ASSERT_TRUE(listener) << listener.error().describe();
  EXPECT_EQ(mode_of(tmp / uid_folder()), 0700u);

  core::Watch<bool> shutdown(false);
  bool served = false;
  boost::asio::co_spawn(io, echo_once(&*listener, &shutdown, &served), boost::asio::detached);
  auto answer = run_to_completion(io, ask(endpoint, Frame{Frame::Json{"{}"}}));
  io.run();
  EXPECT_TRUE(answer && served);
}

TEST(HostSocketTransport, StaleSocketsAreReplacedLiveHostsAndForeignFilesRefused) {
  TempDir dir;
  const Endpoint endpoint((dir / "h1.sock").native());
  leave_stale_socket(endpoint.path());
  auto first = Listener::bind(endpoint);
  ASSERT_TRUE(first) << first.error().describe();

  auto second = Listener::bind(endpoint);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, HostIoErrorKind::AnotherHostListening);
  EXPECT_EQ(second.error().os, std::errc::address_in_use);

  const Endpoint blocked((dir / "blocked.sock").native());
  dir.write("blocked.sock", "not a socket");
  auto refused = Listener::bind(blocked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HostIoErrorKind::NotOurSocket);
  EXPECT_EQ(vz::testing::read_file(blocked.path()), "not a socket");

  EXPECT_EQ(error_of(Listener::bind(Endpoint("h1.sock"))).kind, HostIoErrorKind::EndpointNoParent);
}

TEST(HostSocketTransport, CleanupRemovesOnlyItsOwnSocket) {
  TempDir dir;
  const Endpoint endpoint((dir / "h1.sock").native());
  auto first = Listener::bind(endpoint);
  ASSERT_TRUE(first);
  // Another host took the path over meanwhile.
  fs::remove(endpoint.path());
  auto second = Listener::bind(endpoint);
  ASSERT_TRUE(second);
  first->cleanup();
  EXPECT_TRUE(fs::exists(fs::symlink_status(endpoint.path())));
  second->cleanup();
  EXPECT_FALSE(fs::exists(fs::symlink_status(endpoint.path())));
  second->cleanup();  // already gone: nothing happens
}

boost::asio::awaitable<void> request_shutdown(core::Watch<bool>* shutdown) {
  shutdown->set(true);
  co_return;
}

TEST(HostSocketTransport, ShutdownEndsTheAcceptWait) {
  boost::asio::io_context io;  // outlives the sockets tied to it
  TempDir dir;
  auto listener = Listener::bind(Endpoint((dir / "h1.sock").native()));
  ASSERT_TRUE(listener);
  core::Watch<bool> shutdown(false);
  boost::asio::co_spawn(io, request_shutdown(&shutdown), boost::asio::detached);
  Accepted accepted = run_to_completion(io, listener->accept_until_shutdown(shutdown));
  EXPECT_TRUE(std::holds_alternative<ShutdownNotice>(accepted));
}

TEST(HostSocketTransport, AbstractNamesAreBoundedBeforeConnecting) {
  const std::string name = "vz-test-" + core::random_hex(8).value();
  auto too_long = run_to_completion(connect(Endpoint(std::string(1, '\0') + std::string(108, 'n'))));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, HostIoErrorKind::NameTooLong);
  auto nobody = run_to_completion(connect(Endpoint(std::string(1, '\0') + name + std::string(107 - name.size(), 'n'))));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().os, std::errc::connection_refused);
}

boost::asio::awaitable<std::optional<std::optional<Frame>>> read_within(const core::Clock* clock, HostStream* stream) {
  auto reading = read_frame(*stream);
  auto read = co_await core::with_timeout(*clock, kHandshakeTimeout, std::move(reading));
  if (!read) co_return std::nullopt;  // the deadline passed
  co_return read->has_value() ? std::move(read->value()) : std::optional<Frame>();
}

TEST(HostSocketTransport, AReadCanBeBoundedByADeadline) {
  boost::asio::io_context io;  // outlives the sockets tied to it
  TempDir dir;
  auto listener = Listener::bind(Endpoint((dir / "h1.sock").native()));
  ASSERT_TRUE(listener);
  core::Watch<bool> shutdown(false);
  auto client = run_to_completion(io, connect(listener->endpoint()));
  ASSERT_TRUE(client);
  Accepted accepted = run_to_completion(io, listener->accept_until_shutdown(shutdown));
  auto& host_side = std::get<std::unique_ptr<HostStream>>(accepted);

  // The client sends nothing; the host gives up at the handshake deadline.
  core::ManualClock clock;
  std::optional<std::optional<std::optional<Frame>>> outcome;
  boost::asio::co_spawn(io, read_within(&clock, host_side.get()),
                        [&](std::exception_ptr, auto value) { outcome.emplace(std::move(value)); });
  io.restart();
  while (clock.pending_waits() == 0 && io.run_one() > 0) {
  }
  ASSERT_EQ(clock.pending_waits(), 1u);
  clock.advance(kHandshakeTimeout);
  while (!outcome && io.run_one() > 0) {
  }
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->has_value());
}

// Writes one frame through `writer` and counts how it ended.
boost::asio::awaitable<void> write_counted(std::shared_ptr<FrameWriter> writer, std::string text, int* written,
                                           int* failed) {
  Frame frame{Frame::Json{std::move(text)}};
  auto result = co_await writer->write(std::move(frame));
  ++*(result ? written : failed);
}

// A peer that stops reading and then goes away: the write that waits for
// room fails, and so must every writer queued behind it, at once and without
// touching the broken socket again; the connection is ended for its reader
// too.
TEST(HostSocketWriter, AFailedWriteFailsEveryQueuedWriterAndEndsTheConnection) {
  boost::asio::io_context io;  // outlives the sockets tied to it
  TempDir dir;
  AcceptedPeer accepted = accept_plain_peer(io, dir / "pty-host");
  const int peer = accepted.peer;
  ASSERT_GE(peer, 0);
  ASSERT_NE(accepted.stream, nullptr);
  std::shared_ptr<HostStream> stream = std::move(accepted.stream);
  // Shared with the writing tasks, so that it outlives any of them.
  auto writer = std::make_shared<FrameWriter>(stream);

  // Far more than the socket holds; the peer reads none of it.
  constexpr int kWriters = 300;
  int written = 0;
  int failed = 0;
  for (int i = 0; i < kWriters; ++i) {
    boost::asio::co_spawn(boost::asio::make_strand(io),
                          write_counted(writer, std::string(4096, 'x'), &written, &failed), boost::asio::detached);
  }
  // Run until the socket is full: one write waits for room, the rest for
  // the writer.
  io.restart();
  while (io.poll() > 0) {
  }
  ASSERT_GT(written, 0);
  ASSERT_LT(written, kWriters);
  ASSERT_EQ(failed, 0);

  ::close(peer);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (written + failed < kWriters && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(written + failed, kWriters) << "writers still waiting";
  EXPECT_GT(failed, 0);
  // Later writes fail at once too.
  io.restart();
  auto later = run_to_completion(io, writer->write(Frame{Frame::Json{"{}"}}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, FrameErrorKind::Io);
  // The connection is over for its reader as well.
  auto read = run_to_completion(io, read_frame(*stream));
  EXPECT_TRUE(!read || !*read);
}

// Pieces of every size, empty ones among them, far more than the socket
// holds: what the socket takes at once and what waits for the slow reader
// arrive whole and in order, cut wherever the socket cut them.
TEST(HostSocketWriter, GatheredPiecesArriveWholeAndInOrder) {
  boost::asio::io_context io;  // outlives the sockets tied to it
  TempDir dir;
  AcceptedPeer accepted = accept_plain_peer(io, dir / "pty-host");
  const int peer = accepted.peer;
  ASSERT_GE(peer, 0);
  ASSERT_NE(accepted.stream, nullptr);

  std::vector<core::Bytes> owned;
  std::string expected;
  for (std::size_t i = 0; expected.size() < 3'000'000; ++i) {
    const std::size_t size = i % 7 == 0 ? 0 : (i * 7919) % 70'000;
    core::Bytes piece(size);
    for (std::size_t j = 0; j < size; ++j) piece[j] = static_cast<std::uint8_t>((i + j) % 251);
    expected.append(piece.begin(), piece.end());
    owned.push_back(std::move(piece));
  }
  std::vector<core::ByteView> pieces(owned.begin(), owned.end());

  std::string received;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the socket fill first
    char buffer[65'536];
    while (received.size() < expected.size()) {
      const ssize_t count = ::read(peer, buffer, sizeof buffer);
      if (count <= 0) break;
      received.append(buffer, static_cast<std::size_t>(count));
    }
  });
  auto written = run_to_completion(io, accepted.stream->write_gathered(pieces));
  reader.join();
  ::close(peer);
  ASSERT_TRUE(written);
  ASSERT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST(HostSocketPeers, TheHostClosesAnotherUsersConnectionAndKeepsAccepting) {
  boost::asio::io_context io;  // outlives the sockets tied to it
  if (::geteuid() != 0) GTEST_SKIP() << "running a peer as another user needs root";
  TempDir dir;
  const fs::path data = dir / "pty-host";
  auto listener = Listener::bind(Endpoint::for_data_dir(data, std::nullopt));
  ASSERT_TRUE(listener);
  // Open the way so that another user can reach the socket at all.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(data.c_str(), 0755);
  ::chmod(listener->endpoint().path().c_str(), 0666);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string path = listener->endpoint().path();
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) ::_exit(2);
    const int fd = raw_connect(path);
    if (fd < 0) ::_exit(3);
    (void)::write(ready[1], "c", 1);
    char byte = 0;
    // The host closes the connection without a word.
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 4);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const int own = raw_connect(path);  // queued behind the other user's
  ASSERT_GE(own, 0);

  core::Watch<bool> shutdown(false);
  Accepted accepted = run_to_completion(io, listener->accept_until_shutdown(shutdown));
  auto* stream = std::get_if<std::unique_ptr<HostStream>>(&accepted);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(require_same_user(**stream));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(own);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(HostSocketPeers, AClientRefusesAHostOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a host as another user needs root";
  const std::string name = "vz-test-host-" + core::random_hex(8).value();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    (void)::write(ready[1], "l", 1);
    const int peer = ::accept(fd, nullptr, nullptr);
    char byte = 0;
    ::_exit(peer >= 0 && ::read(peer, &byte, 1) == 0 ? 0 : 4);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto connected = run_to_completion(connect(Endpoint(std::string(1, '\0') + name)));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, HostIoErrorKind::PeerOtherUser);
  EXPECT_EQ(connected.error().message(), "peer is another user");
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace vz::pty
