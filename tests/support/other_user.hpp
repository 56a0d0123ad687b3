#pragma once

#include <functional>
#include <optional>

#include <sys/types.h>

// Checks that root would pass by privilege alone (unreadable folders,
// read-only files), asked as an account without it.
namespace vz::testing {

// The "nobody" account: no rights of its own, no supplementary groups.
inline constexpr uid_t kUnprivilegedId = 65534;

// Runs `check` in a forked child that has become kUnprivilegedId (user and
// group) and returns its answer; nullopt when the child could not take that
// account or did not end normally. Only the answer comes back: use it for
// file-system checks, never with open databases or other threads' state.
std::optional<bool> check_as_unprivileged(const std::function<bool()>& check);

}  // namespace vz::testing
