#pragma once

#include <cstdint>

namespace vz::domain {

// How the application is asked to end; the codes are stored data.
enum class AppExitIntent : std::uint8_t { Detach = 0, EndSessions = 1, Update = 2, Restart = 3, External = 4 };

}  // namespace vz::domain
