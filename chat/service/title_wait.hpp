#pragma once

// How long a chat's title job may take, and how long a load that asks for
// the title waits for it.

#include <chrono>

namespace vz::chat {

inline constexpr std::chrono::seconds kTitleDeadline{30};
// A little past the job's own deadline, so a job that keeps to it is always
// waited for.
inline constexpr std::chrono::seconds kTitleWait{31};

}  // namespace vz::chat
