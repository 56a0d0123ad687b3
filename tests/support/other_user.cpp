/*
 * Answers a yes-or-no check in a forked child that first gives up root's groups and ids; the exit
 * status carries the answer back, 0 for true and 1 for false.
 */
#include "tests/support/other_user.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vz::testing {

std::optional<bool> check_as_unprivileged(const std::function<bool()>& check) {
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0) {
      ::_exit(2);
    }
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

}  // namespace vz::testing
