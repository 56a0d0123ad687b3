// What hostile or careless clients cost the real host: a client that floods
// requests, stops reading and leaves; connections that announce huge frames
// before the handshake. Driven with plain blocking sockets so the test
// decides exactly when it reads, writes and closes.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "libs/pty_host/client/host_socket.hpp"
#include "libs/pty_host/protocol/host_protocol.hpp"
#include "pty_host/daemon_harness.hpp"

namespace vz::pty_host::testing {
namespace {

// A client socket without a runtime: writes and reads happen exactly when
// the test makes them.
class PlainSocket {
 public:
  explicit PlainSocket(const std::filesystem::path& data_dir) {
    const std::string path = pty::Endpoint::for_data_dir(data_dir).path();
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
    fd_ = std::move(fd);
  }

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  // Writes every byte, waiting for room at most `limit` each time.
  bool send(core::ByteView bytes, std::chrono::milliseconds limit = 20s) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      if (!wait_for(POLLOUT, limit)) return false;
      const ssize_t wrote = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (wrote > 0) sent += static_cast<std::size_t>(wrote);
    }
    return true;
  }
  // Writes what fits without waiting; how many bytes that was.
  std::size_t send_what_fits(core::ByteView bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t wrote = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    return sent;
  }
  bool send_message(const pty::ClientMessage& message) {
    auto frame = pty::Frame::json(message);
    return frame && send(*frame->encode());
  }

  // The next frame, or nullopt when the host closed the connection (or
  // nothing came within `limit`).
  std::optional<pty::Frame> receive(std::chrono::milliseconds limit = 20s) {
    pty::FrameDecoder decoder;
    for (;;) {
      if (!wait_for(POLLIN, limit)) return std::nullopt;
      std::span<std::uint8_t> room = decoder.buffer();
      const ssize_t got = ::recv(fd_.get(), room.data(), room.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) return std::nullopt;
      if (auto result = decoder.commit(static_cast<std::size_t>(got))) {
        if (!*result) return std::nullopt;
        return std::move(**result);
      }
    }
  }
  // Bytes that arrived and were not read yet.
  std::size_t unread() const {
    int count = 0;
    return ::ioctl(fd_.get(), FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
  }
  bool wait_for(short events, std::chrono::milliseconds limit) const {
    pollfd ready{fd_.get(), events, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) > 0;
  }

 private:
  core::UniqueFd fd_;
};

pty::Hello control_hello(const pty::HostToken& token) {
  pty::Hello hello;
  hello.token = token.to_hex();
  hello.role = pty::Role::Control;
  return hello;
}

// The open descriptors of a process.
std::size_t descriptor_count(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// A memory figure of a process in KiB: "VmRSS" (resident now) or "VmHWM"
// (the most it was ever resident).
std::size_t memory_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1));
    }
  }
  return 0;
}

std::size_t resident_kib(pid_t pid) { return memory_kib(pid, "VmRSS"); }

// `count` status requests back to back, as one client would send them.
core::Bytes status_requests(int count) {
  core::Bytes out;
  for (int i = 1; i <= count; ++i) {
    auto frame =
        pty::Frame::json(pty::ClientMessage{pty::Request{static_cast<std::uint64_t>(i), pty::Call{pty::StatusCall{}}}});
    auto bytes = frame->encode();
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return out;
}

class HostResources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.started());
    auto token = pty::HostToken::read(host_.paths().token());
    ASSERT_TRUE(token);
    token_.emplace(*token);
  }

  std::optional<pty::HostStatus> status(TestClient& client) {
    auto outcome = client.call(pty::Call{pty::StatusCall{}});
    if (!outcome) return std::nullopt;
    return std::get<pty::StatusReply>(outcome->value).status;
  }

  RunningHost host_;
  std::optional<pty::HostToken> token_;
};

// Requests pile up behind a socket the client no longer reads; when the
// client goes, every one of them must let go of the connection, so nothing
// of it stays: not its entry among the clients, not its descriptors.
TEST_F(HostResources, AClientThatFloodsStopsReadingAndLeavesIsForgotten) {
  TestClient checker(host_.data_dir());
  ASSERT_TRUE(checker.connected());
  ASSERT_TRUE(status(checker));
  const pid_t pid = host_.process().pid();
  const std::size_t descriptors_before = descriptor_count(pid);
  const std::size_t resident_before = resident_kib(pid);

  // Far more answers than a socket buffer holds.
  const core::Bytes flood = status_requests(3000);

  constexpr int kClients = 20;
  for (int c = 0; c < kClients; ++c) {
    PlainSocket flooder(host_.data_dir());
    ASSERT_TRUE(flooder.connected());
    ASSERT_TRUE(flooder.send_message(pty::ClientMessage{control_hello(*token_)}));
    ASSERT_TRUE(flooder.receive());
    std::size_t sent = flooder.send_what_fits(flood);
    ASSERT_GT(sent, 0u);
    // Once answers arrive the host is writing; more requests go in as the
    // host takes them, until it stops taking any. Then the client leaves
    // without having read a single answer.
    ASSERT_TRUE(flooder.wait_for(POLLIN, 20s));
    while (sent < flood.size() && flooder.wait_for(POLLOUT, 200ms)) {
      const std::size_t more = flooder.send_what_fits(core::ByteView(flood).subspan(sent));
      if (more == 0) break;
      sent += more;
    }
    flooder.close();
  }

  EXPECT_TRUE(eventually([&] {
    auto now = status(checker);
    return now && now->clients == 1;
  })) << "clients still listed: "
      << status(checker).value_or(pty::HostStatus{}).clients;
  EXPECT_TRUE(eventually([&] { return descriptor_count(pid) <= descriptors_before; }))
      << descriptors_before << " descriptors before, " << descriptor_count(pid) << " after";
  std::cout << "resident memory: " << resident_before << " KiB before, " << resident_kib(pid) << " KiB after "
            << kClients << " flooding clients\n";
}

// A client that sends and never reads is not read either once enough of
// its answers wait: the host takes a bounded number of its requests, not
// all it is sent, and goes on serving everyone else.
TEST_F(HostResources, AClientThatStopsReadingIsNotReadWithoutBound) {
  const pid_t pid = host_.process().pid();
  const std::size_t resident_before = resident_kib(pid);
  PlainSocket flooder(host_.data_dir());
  ASSERT_TRUE(flooder.connected());
  ASSERT_TRUE(flooder.send_message(pty::ClientMessage{control_hello(*token_)}));
  ASSERT_TRUE(flooder.receive());

  // Many times what the host may hold plus what the socket buffers hold.
  const core::Bytes flood = status_requests(40'000);
  std::size_t sent = flooder.send_what_fits(flood);
  // The host reads as long as it takes requests; it stops for good once
  // the answers in flight reach the bound, and the writes stall.
  while (sent < flood.size() && flooder.wait_for(POLLOUT, 2s)) {
    sent += flooder.send_what_fits(core::ByteView(flood).subspan(sent));
  }
  EXPECT_LT(sent, flood.size()) << "the host read every request of a client that reads nothing";
  // A few hundred waiting answers, not tens of thousands.
  const std::size_t resident = resident_kib(pid);
  EXPECT_LT(resident, resident_before + 32 * 1024) << resident_before << " KiB before the flood";

  TestClient other(host_.data_dir());
  ASSERT_TRUE(other.connected());
  auto now = status(other);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->clients, 2u);
  std::cout << "requests taken before the host stopped reading: at most " << sent * 40'000 / flood.size()
            << "; host resident memory " << resident_before << " KiB before, " << resident << " KiB after\n";

  flooder.close();
  EXPECT_TRUE(eventually([&] {
    auto later = status(other);
    return later && later->clients == 1;
  }));
}

// Before anyone has proved the token, a connection costs what it sent, not
// what it announced: a hello that would be larger than any hello is refused
// at its length, and the host serves a real client meanwhile.
TEST_F(HostResources, ConnectionsAnnouncingHugeFramesBeforeTheHandshakeCostLittle) {
  const pid_t pid = host_.process().pid();
  const std::size_t peak_before = memory_kib(pid, "VmHWM");

  // 45 bytes each: a length prefix of 4 MiB, a JSON kind byte and a little text.
  core::Bytes announcement = {0x00, 0x40, 0x00, 0x00, pty::kFrameKindJson};
  announcement.resize(45, '{');
  constexpr int kConnections = 100;
  std::vector<std::unique_ptr<PlainSocket>> connections;
  for (int i = 0; i < kConnections; ++i) {
    auto connection = std::make_unique<PlainSocket>(host_.data_dir());
    ASSERT_TRUE(connection->connected());
    ASSERT_TRUE(connection->send(announcement));
    connections.push_back(std::move(connection));
  }
  TestClient client(host_.data_dir());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(status(client));
  // Each is closed without a word; once all are, none holds anything.
  for (auto& connection : connections) EXPECT_EQ(connection->receive(), std::nullopt);

  const std::size_t peak_after = memory_kib(pid, "VmHWM");
  std::cout << "peak resident memory: " << peak_before << " KiB before, " << peak_after << " KiB after " << kConnections
            << " connections announcing 4 MiB\n";
  // Far below the 400 MiB that reserving each announced frame would take.
  EXPECT_LT(peak_after, peak_before + 32 * 1024);
}

// Sessions that filled their screens and scrollback and then ended leave
// their memory behind in the allocator unless the host hands it back; after
// several rounds of them the host's heap is back near where it started.
TEST_F(HostResources, MemoryOfEndedSessionsIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory in quarantine instead of the process's heaps";
#endif
  TestClient client(host_.data_dir());
  ASSERT_TRUE(client.connected());
  const pid_t pid = host_.process().pid();
  // Anonymous memory only: the heap, without the pages of mapped programs.
  const std::size_t heap_before = memory_kib(pid, "RssAnon");

  constexpr int kCycles = 4;
  constexpr int kSessions = 63;
  std::vector<std::size_t> after_cycle;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::set<core::Uuid> running;
    for (int i = 0; i < kSessions; ++i) {
      const core::Uuid id = core::Uuid::v4();
      // More lines than the scrollback keeps.
      ASSERT_TRUE(client.call(create_call(id, shell_launch("seq -w 1 7 30000000 | head -n 6000", host_.root()))));
      running.insert(id);
    }
    // Every session's output has been taken in once its exit is reported.
    while (!running.empty()) {
      auto frame = client.next_frame();
      ASSERT_TRUE(frame);
      auto* json = std::get_if<pty::Frame::Json>(&frame->content);
      if (json == nullptr) continue;
      auto message = pty::decode_host_message(json->text);
      ASSERT_TRUE(message);
      if (auto* event = std::get_if<pty::Event>(&message->value)) {
        if (auto* exited = std::get_if<pty::ExitedEvent>(&event->value)) running.erase(exited->session_id);
      }
    }
    after_cycle.push_back(memory_kib(pid, "RssAnon"));
    ASSERT_TRUE(client.call(pty::Call{pty::KillAllCall{}}));
  }

  // Most of what the sessions took comes back (thread stacks and the
  // allocator's own bookkeeping may keep a little).
  const std::size_t peak = *std::max_element(after_cycle.begin(), after_cycle.end());
  const std::size_t allowed = heap_before + (peak - std::min(peak, heap_before)) / 3;
  const bool given_back = eventually([&] { return memory_kib(pid, "RssAnon") < allowed; });
  std::cout << "anonymous resident memory: " << heap_before << " KiB before;";
  for (std::size_t figure : after_cycle) std::cout << " " << figure;
  std::cout << " KiB with each round of " << kSessions << " sessions ended but not removed; "
            << memory_kib(pid, "RssAnon") << " KiB once all were removed\n";
  EXPECT_TRUE(given_back);
}

}  // namespace
}  // namespace vz::pty_host::testing
