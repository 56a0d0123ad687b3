#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>
#include <string_view>
#include <thread>

#include "tests/support/this_test_again.hpp"

// Checks that root would pass by privilege alone (unreadable folders,
// read-only files), asked as an account without it; and sockets of another
// local user, for the listeners that serve only their own user.
namespace vz::testing {

// The "nobody" account: no rights of its own, no supplementary groups.
inline constexpr uid_t kUnprivilegedId = 65534;

namespace detail {

// Runs `check` as kUnprivilegedId (user and group, no supplementary
// groups) and becomes root again; nothing when the account could not be
// taken or given back.
inline std::optional<bool> checked_unprivileged(const std::function<bool()>& check) {
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  if (::getgroups(static_cast<int>(groups.size()), groups.data()) < 0) return std::nullopt;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivilegedId, kUnprivilegedId, 0) != 0 ||
      ::setresuid(kUnprivilegedId, kUnprivilegedId, 0) != 0) {
    return std::nullopt;
  }
  const bool passed = check();
  if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0 || ::setgroups(groups.size(), groups.data()) != 0) {
    return std::nullopt;
  }
  return passed;
}

}  // namespace detail

// Runs `check` in a child process as kUnprivilegedId and returns its
// answer; nullopt when the child could not take that account or did not
// answer. The child is this test run again up to this call, over folders
// of its own built the same way, so `check` must find everything it needs
// through the test's own steps (its fixture, the paths it made). The child
// answers on its input, then finishes the test as root, so that its
// folders are removed, and the call waits for its end.
inline std::optional<bool> check_as_unprivileged(const std::function<bool()>& check) {
  if (child_part() == "unprivileged") {
    const std::optional<bool> answer = detail::checked_unprivileged(check);
    const char reply = answer ? (*answer ? '1' : '0') : '?';
    while (::write(STDIN_FILENO, &reply, 1) < 0 && errno == EINTR) {
    }
    return answer;
  }
  ChildCommand command = this_test_again("unprivileged");
  command.input = ChildCommand::Input::Socket;
  command.output = ChildCommand::Output::Discarded;
  command.errors = ChildCommand::Errors::Discarded;
  ChildProcess child(std::move(command));
  if (!child.started()) return std::nullopt;
  char reply = 0;
  ssize_t got = 0;
  do {
    got = ::read(child.input_descriptor(), &reply, 1);
  } while (got < 0 && errno == EINTR);
  child.wait_for(std::chrono::seconds(60));
  if (got != 1 || (reply != '0' && reply != '1')) return std::nullopt;
  return reply == '1';
}

// A TCP socket (not yet connected) that belongs to kUnprivilegedId, as one
// of that user's processes would open it: made on a thread of its own whose
// credentials alone are that user's (raw system calls, since glibc's
// setresuid changes every thread of the test). The kernel records the
// socket's owner when it is made, so the test may connect and use it from
// any thread. -1 when the account could not be taken (not run as root).
inline int unprivileged_tcp_socket(int family = AF_INET) {
  int made = -1;
  std::thread([&made, family] {
    // The thread ends with these credentials; nothing gives them back.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::syscall(SYS_setresuid, kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
      return;
    }
    made = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  return made;
}

// A connection of kUnprivilegedId to 127.0.0.1:`port`, which the caller
// closes; -1 when the account could not be taken or the connection was not
// made.
inline int connect_as_unprivileged(std::uint16_t port) {
  const int fd = unprivileged_tcp_socket();
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a listener on 127.0.0.1:`port` did with a connection of
// kUnprivilegedId that sent `request`: the bytes it wrote, and whether it
// closed the connection within `wait`.
struct UnprivilegedExchange {
  std::string answer;
  bool closed = false;
};

// Connects as kUnprivilegedId, writes `request` (a refused write is fine:
// the listener may already have closed) and reads until the listener closes
// or `wait` passes; nullopt when the account could not be taken or the
// connection was not made.
inline std::optional<UnprivilegedExchange> exchange_as_unprivileged(
    std::uint16_t port, std::string_view request, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  const int fd = connect_as_unprivileged(port);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timeval bound{.tv_sec = seconds.count(),
                      .tv_usec = static_cast<suseconds_t>((wait - seconds).count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  UnprivilegedExchange exchange;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got > 0) {
      exchange.answer.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    exchange.closed = got == 0 || (got < 0 && errno == ECONNRESET);
    return exchange;
  }
}

}  // namespace vz::testing
