#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include "tests/support/this_test_again.hpp"

// Checks that root would pass by privilege alone (unreadable folders,
// read-only files), asked as an account without it.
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

}  // namespace vz::testing
