#pragma once

// The failures the updater commands answer with. They are built directly
// from these codes and sentences, not through the application error: the
// front end tells an unsigned release from an unreachable feed by its code.

#include <cstdint>
#include <string_view>

#include "domain/app_error.hpp"

namespace vz::updates {

enum class UpdateError : std::uint8_t {
  Unavailable,  // no update target, the feed address or updater unusable, preview builds asked for
  Unsigned,     // the release names no signature
  NotReady,     // nothing found to download
  Failed,       // every other failure
};

std::string_view code(UpdateError error);
std::string_view message(UpdateError error);
domain::CommandError command_error(UpdateError error);

}  // namespace vz::updates
