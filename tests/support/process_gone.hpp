#pragma once

// Whether a process a test started (or one its program left behind) runs
// no more: it is gone, or it is a zombie waiting for whoever adopted it.
// Header-only; tests only.

#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vz::testing {

inline bool process_gone(int pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Whether `pid` ends within five seconds (watched through a pidfd, which a
// non-child can hold).
inline bool ends_soon(int pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd watched{.fd = pidfd, .events = POLLIN, .revents = 0};
  const bool ended = ::poll(&watched, 1, 5'000) == 1;
  ::close(pidfd);
  return ended;
}

}  // namespace vz::testing
