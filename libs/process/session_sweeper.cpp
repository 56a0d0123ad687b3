/*
 * Carries `watch` and `forget` as fixed-size messages over a socket pair to a forked process,
 * which keeps a map from session leader to start time. The end of its receive loop is what
 * triggers the kill, so the program needs no farewell message.
 */
#include "libs/process/session_sweeper.hpp"

#include <cerrno>
#include <csignal>
#include <map>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "libs/process/process_tree.hpp"

namespace vz::pty {
namespace {

constexpr std::int32_t kWatch = 1;
constexpr std::int32_t kForget = 2;

struct Message {
  std::int32_t kind = 0;
  std::int32_t leader = 0;
};

// The sweeper's whole life, in the forked copy of a single-threaded program.
[[noreturn]] void run_sweeper(int socket) {
  ::setsid();
  ::prctl(PR_SET_NAME, "vz-sweeper");
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int target = 0; target <= 2 && null >= 0; ++target) ::dup2(null, target);
  std::map<std::int32_t, std::uint64_t> sessions;
  for (;;) {
    Message message;
    // SOCK_SEQPACKET keeps message boundaries, so one call yields one whole `Message`.
    const ssize_t got = ::recv(socket, &message, sizeof message, 0);
    if (got < 0 && errno == EINTR) continue;
    // A closed peer gives 0; that, an error or a short message ends the loop and starts the sweep.
    if (got != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == kForget) {
      sessions.erase(message.leader);
    } else if (message.kind == kWatch && message.leader > 0) {
      // Watching a reused number again replaces the older start time; a leader already gone is not
      // listed.
      if (auto started = process_start_ticks(message.leader)) sessions[message.leader] = *started;
    }
  }
  kill_listed_sessions(sessions);
  ::_exit(0);
}

}  // namespace

IoResult<std::shared_ptr<SessionSweeper>> SessionSweeper::start() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0) return std::unexpected(IoError{errno, {}});
  core::UniqueFd ours(ends[0]);
  core::UniqueFd theirs(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(IoError{errno, {}});
  if (pid == 0) {
    // While the sweeper held a copy of this end, `recv` would never report the program's death.
    ours.reset();
    // Nothing else the program held stays open in the sweeper.
    if (theirs.get() != 3) ::dup2(theirs.get(), 3);
    ::syscall(SYS_close_range, 4U, ~0U, 0);
    run_sweeper(3);
  }
  return std::make_shared<SessionSweeper>(std::move(ours), static_cast<std::int32_t>(pid));
}

void SessionSweeper::watch(std::int32_t leader) const { send(kWatch, leader); }

void SessionSweeper::forget(std::int32_t leader) const { send(kForget, leader); }

void SessionSweeper::send(std::int32_t kind, std::int32_t leader) const {
  const Message message{.kind = kind, .leader = leader};
  // With MSG_NOSIGNAL a vanished sweeper gives EPIPE instead of a fatal SIGPIPE; errors other than
  // EINTR drop the message.
  while (::send(socket_.get(), &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace vz::pty
