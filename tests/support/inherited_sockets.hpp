#pragma once

// Which of this process's sockets a program started now would take with it.
// Our own children close every descriptor they were not given, but a
// library's launcher may not (the browser pane's web process is started by
// WebKit): `sockets_a_child_inherits` starts a child the way such a launcher
// does, with posix_spawn and nothing closed, reads the child's
// /proc/<pid>/fd while it runs, and ends and reaps it. A test names the
// sockets that must not be among them by where they are bound: a loopback
// port (the listener and every connection it accepted have it as their
// local port) or a Unix socket's path.
//
// Header-only; tests only. One test thread at a time.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vz::testing {

using SocketInodes = std::set<std::uint64_t>;

namespace detail {

// The inode of "socket:[N]", the target of a descriptor's link.
inline bool socket_inode(std::string_view target, std::uint64_t& inode) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!target.starts_with(kPrefix) || !target.ends_with(']')) return false;
  inode = std::stoull(std::string(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1)));
  return true;
}

inline SocketInodes sockets_in(const std::filesystem::path& descriptors) {
  SocketInodes inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    std::uint64_t inode = 0;
    if (!unreadable && socket_inode(target, inode)) inodes.insert(inode);
  }
  return inodes;
}

enum class PortEnd : std::uint8_t { Local, Remote };

// The inodes of the rows of a /proc/net/tcp table whose local (or remote)
// port is `port`.
inline void tcp_rows_on(const char* table, std::uint16_t port, SocketInodes& inodes, PortEnd end = PortEnd::Local) {
  std::ifstream rows(table);
  std::string row;
  std::getline(rows, row);  // the heading
  while (std::getline(rows, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const std::string& address = end == PortEnd::Local ? local : remote;
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos || !fields) continue;
    if (std::stoul(address.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
}

}  // namespace detail

// The sockets a child started now holds: /bin/cat with its input on a
// pipe, read from /proc/<pid>/fd once posix_spawn has returned (glibc
// returns after the child's exec), then ended by closing that pipe.
inline SocketInodes sockets_a_child_inherits() {
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  char program[] = "/bin/cat";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  SocketInodes inodes;
  if (spawned == 0) inodes = detail::sockets_in("/proc/" + std::to_string(pid) + "/fd");
  ::close(input[1]);
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return inodes;
}

namespace detail {

inline SocketInodes own_tcp_sockets(std::uint16_t port, PortEnd end) {
  SocketInodes inodes;
  tcp_rows_on("/proc/net/tcp", port, inodes, end);
  tcp_rows_on("/proc/net/tcp6", port, inodes, end);
  const SocketInodes own = sockets_in("/proc/self/fd");
  std::erase_if(inodes, [&own](std::uint64_t inode) { return !own.contains(inode); });
  return inodes;
}

}  // namespace detail

// This process's TCP sockets whose local port is `port`: a listener and
// the connections it accepted.
inline SocketInodes tcp_sockets_on_port(std::uint16_t port) {
  return detail::own_tcp_sockets(port, detail::PortEnd::Local);
}

// This process's TCP connections to `port`: the client ends of its
// connections to a service.
inline SocketInodes tcp_sockets_connected_to(std::uint16_t port) {
  return detail::own_tcp_sockets(port, detail::PortEnd::Remote);
}

// Waits until this process holds at least `count` sockets on `port` (the
// listener and the connections it has accepted by then), and answers them;
// fewer when that took longer than `limit`.
inline SocketInodes tcp_sockets_once_accepted(std::uint16_t port, std::size_t count,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  SocketInodes inodes = tcp_sockets_on_port(port);
  while (inodes.size() < count && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    inodes = tcp_sockets_on_port(port);
  }
  return inodes;
}

// This process's Unix sockets bound at `path`: a listener and the
// connections it accepted, which carry its address.
inline SocketInodes unix_sockets_at(const std::filesystem::path& path) {
  SocketInodes inodes;
  std::ifstream rows("/proc/net/unix");
  std::string row;
  std::getline(rows, row);  // the heading
  while (std::getline(rows, row)) {
    std::istringstream fields(row);
    std::string slot, references, protocol, flags, type, state, name;
    std::uint64_t inode = 0;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
    if (fields && name == path.string()) inodes.insert(inode);
  }
  const SocketInodes own = detail::sockets_in("/proc/self/fd");
  std::erase_if(inodes, [&own](std::uint64_t inode) { return !own.contains(inode); });
  return inodes;
}

// The sockets of `sockets` that a child started now holds.
inline SocketInodes inherited_among(const SocketInodes& sockets) {
  SocketInodes inherited;
  for (std::uint64_t inode : sockets_a_child_inherits()) {
    if (sockets.contains(inode)) inherited.insert(inode);
  }
  return inherited;
}

}  // namespace vz::testing
