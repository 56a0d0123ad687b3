#pragma once

// The fixed answers of the loopback listener: status line, headers (no
// cache, a closed content security policy, "Connection: close") and a
// self-contained page without script or outside resource.

#include <cstdint>
#include <string>

namespace vz::account {

enum class LoopbackPage : std::uint8_t { SignedIn, NotFinished, Refused };

// The whole answer, head and page; made once.
const std::string& loopback_answer(LoopbackPage page);

}  // namespace vz::account
