#pragma once

// How a file's path is typed into a terminal: checked against the file
// system when it was dropped, turned into its place inside WSL when the
// terminal runs there, quoted for the terminal's shell, and joined into one
// text that ends with a space and never with Enter, so the user (or the
// agent program) decides what to do with it.
//
// The checks and the file-system resolution block; call them from the
// blocking pool. Everything else is pure. Any thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/app_error.hpp"
#include "domain/shell/terminal_owner.hpp"

namespace vz::terminals {

inline constexpr domain::CommandError kDropInvalid{"invalid_request", "The terminal file drop is invalid."};
inline constexpr domain::CommandError kDropNotInWsl{"invalid_request",
                                                    "The terminal file drop is not available in WSL."};

// Longest path accepted from a drop, and longest text typed at once.
inline constexpr std::size_t kMaxDroppedPathBytes = 32'768;
inline constexpr std::size_t kMaxInsertedTextBytes = 1'048'576;

enum class QuotingStyle : std::uint8_t { Posix, PowerShell, CommandPrompt };

// A dropped path: 1 to 32,768 bytes, no control character, absolute, and
// existing; answers the display form of its canonical path (links resolved).
// Blocks on the file system.
std::expected<std::string, domain::CommandError> validate_dropped_path(std::string_view text);

// The path as text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string displayable_local_path(const std::filesystem::path& path);

// A path of another system's share of WSL ("\\wsl$\<distribution>\..." or
// "\\wsl.localhost\<distribution>\..."), split into the distribution and the
// Linux path inside it.
struct WslLocation {
  std::string distribution;
  std::string linux_path;
};
std::optional<WslLocation> wsl_location(std::string_view path);

// The place of a path inside a WSL distribution: a share path of that
// distribution (names compared ignoring ASCII case) or a drive path ("C:\x"
// becomes "/mnt/c/x"); nothing for anything else, so every path that begins
// with "/" has none.
std::optional<std::string> linux_path_for_wsl(std::string_view path, const std::optional<std::string>& distribution);

std::expected<std::string, domain::CommandError> quote_for_shell(QuotingStyle style, std::string_view text);
// The text in double quotes, refused when it holds one of `refused` or any
// double quote (U+0022, U+201C to U+201E).
std::expected<std::string, domain::CommandError> quote_double_unless(std::string_view text,
                                                                     std::span<const char32_t> refused);

// The text that types `paths` (already checked) into the terminal of
// `owner`, whose recorded WSL distribution is `wsl_distribution`: each path
// converted and quoted as the terminal needs, joined with single spaces, one
// space at the end. Refused when there is no path, when the text would pass
// 1 MiB, or when it holds a control character, U+2028 or U+2029.
std::expected<std::string, domain::CommandError> terminal_paths_insertion(
    const domain::TerminalOwner& owner, const std::optional<std::string>& wsl_distribution,
    std::span<const std::string> paths);
std::expected<std::string, domain::CommandError> terminal_path_insertion(
    const domain::TerminalOwner& owner, const std::optional<std::string>& wsl_distribution, std::string_view path);

// A drop: every path checked in order (the first refusal answers), then the
// text built from the resolved paths. Blocks on the file system.
std::expected<std::string, domain::CommandError> drop_paths_insertion(
    const domain::TerminalOwner& owner, const std::optional<std::string>& wsl_distribution,
    std::span<const std::string> dropped);

}  // namespace vz::terminals
