#include "terminals/attachments/terminal_image_format.hpp"

#include <algorithm>
#include <array>

namespace vz::terminals {
namespace {

struct FormatRow {
  TerminalImageFormat format;
  std::string_view name;
  std::string_view extension;
};

constexpr std::array<FormatRow, 5> kFormats{{
    {TerminalImageFormat::Png, "png", "png"},
    {TerminalImageFormat::Jpeg, "jpeg", "jpg"},
    {TerminalImageFormat::Gif, "gif", "gif"},
    {TerminalImageFormat::Webp, "webp", "webp"},
    {TerminalImageFormat::Bmp, "bmp", "bmp"},
}};

const FormatRow& row_of(TerminalImageFormat format) { return kFormats[static_cast<std::size_t>(format)]; }

bool begins_with(core::ByteView data, std::size_t offset, std::string_view signature) {
  if (data.size() < offset + signature.size()) return false;
  return std::equal(signature.begin(), signature.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char expected, std::uint8_t actual) { return static_cast<std::uint8_t>(expected) == actual; });
}

}  // namespace

std::string_view format_name(TerminalImageFormat format) { return row_of(format).name; }

std::string_view format_extension(TerminalImageFormat format) { return row_of(format).extension; }

std::optional<TerminalImageFormat> format_named(std::string_view name) {
  for (const FormatRow& row : kFormats) {
    if (row.name == name) return row.format;
  }
  return std::nullopt;
}

bool format_matches(TerminalImageFormat format, core::ByteView data) {
  using namespace std::string_view_literals;
  switch (format) {
    case TerminalImageFormat::Png:
      return begins_with(data, 0, "\x89PNG\r\n\x1a\n"sv);
    case TerminalImageFormat::Jpeg:
      return begins_with(data, 0, "\xFF\xD8\xFF"sv);
    case TerminalImageFormat::Gif:
      return begins_with(data, 0, "GIF87a"sv) || begins_with(data, 0, "GIF89a"sv);
    case TerminalImageFormat::Webp:
      return begins_with(data, 0, "RIFF"sv) && begins_with(data, 8, "WEBP"sv);
    case TerminalImageFormat::Bmp:
      return begins_with(data, 0, "BM"sv);
  }
  return false;
}

std::expected<TerminalImageFormat, core::JsonError> read_terminal_image_format(const core::Json& value,
                                                                               const std::string& path) {
  if (!value.is_string()) return std::unexpected(core::JsonError{path, "expected a string"});
  auto format = format_named(value.get_ref<const std::string&>());
  if (!format)
    return std::unexpected(core::JsonError{path, "expected \"png\", \"jpeg\", \"gif\", \"webp\" or \"bmp\""});
  return *format;
}

}  // namespace vz::terminals
