#pragma once

// The failure kind of every operation of the browser pane, and the one
// command error each kind is answered with.

#include <cstdint>
#include <expected>
#include <string_view>

#include "domain/app_error.hpp"

namespace vz::browser {

enum class BrowserError : std::uint8_t { InvalidRequest, NotFound, Busy, Limit, Unavailable };

std::string_view code(BrowserError error);
std::string_view message(BrowserError error);
domain::CommandError to_command_error(BrowserError error);

// The most common answer, ready to return.
inline constexpr std::unexpected<BrowserError> kUnavailable{BrowserError::Unavailable};

}  // namespace vz::browser
