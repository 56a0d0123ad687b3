#pragma once

// The image formats a pasted clipboard image may have, and the signature
// each one's data must begin with. Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"

namespace vz::terminals {

enum class TerminalImageFormat : std::uint8_t { Png, Jpeg, Gif, Webp, Bmp };

// "png", "jpeg", "gif", "webp", "bmp".
std::string_view format_name(TerminalImageFormat format);
std::optional<TerminalImageFormat> format_named(std::string_view name);
// The staged file's extension: "png", "jpg", "gif", "webp", "bmp".
std::string_view format_extension(TerminalImageFormat format);

// True when `data` begins with the format's signature.
bool format_matches(TerminalImageFormat format, core::ByteView data);

std::expected<TerminalImageFormat, core::JsonError> read_terminal_image_format(const core::Json& value,
                                                                               const std::string& path = "$");

}  // namespace vz::terminals
