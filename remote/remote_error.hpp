#pragma once

// The failure kinds of the computer's end of the companion link. Each kind
// has one fixed sentence, shown wherever a failure reaches the user: the
// window's Remote commands, the link's last error and a phone's command
// result. A kind carries nothing else, so no outside text (a relay answer,
// a token) can travel inside it.
//
// A plain value; any thread.

#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace vz::remote {

enum class RemoteError : std::uint8_t {
  SignedOut,
  OtherAccount,
  StorageUnavailable,
  Unreachable,
  Unavailable,
  Unverified,
  NotPermitted,
  Removed,
};

inline constexpr std::size_t kRemoteErrorCount = 8;

// Stable snake_case code ("storage_unavailable").
std::string_view code(RemoteError error);
// The sentence shown to the user.
std::string_view message(RemoteError error);

void PrintTo(RemoteError error, std::ostream* out);

}  // namespace vz::remote
