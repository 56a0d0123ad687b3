#pragma once

// The shell commands that agent programs run for their hooks and status
// line, and the documents that declare them: the Claude Code settings file
// and the Codex "-c" override with its trust hashes.
//
// The per-launch hook secret never appears in any of them: it sits in an
// owner-only header file in the hooks folder ("X-Velmora-Hook: <secret>"),
// which curl reads with "--header @<file>". Command lines are visible to
// every user of the machine (/proc/<pid>/cmdline); the file is not.
//
// Pure functions except `write_hook_header` and `write_claude_settings`,
// which write files (blocking).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

inline constexpr std::string_view kHookHeader = "X-Velmora-Hook";
inline constexpr std::size_t kMaxUserStatusLineBytes = 8192;

// Native: "curl"; WSL: "curl.exe" first, the distribution's curl after.
enum class HookCommandForm : std::uint8_t { Native = 1, Wsl = 2 };

// Where a hook posts and how it proves itself.
struct HookTarget {
  std::string url;                    // "http://127.0.0.1:<port>/t/<id>" or "/u/"
  std::string secret;                 // 64 lower-case hex digits
  std::filesystem::path header_file;  // holds the secret for curl
};

// InvalidRequest unless the URL is longer than 16 bytes, begins
// "http://127.0.0.1:" and holds only ASCII letters, digits, "-", ".", "/"
// and ":", and the secret is exactly 64 lower-case hexadecimal digits.
std::expected<void, core::PlatformError> validate_hook_target(std::string_view url, std::string_view secret);


// The command every turn hook runs: posts the agent's JSON from standard
// input within 1 second, discards all output and always succeeds.
std::expected<std::string, core::PlatformError> hook_command(const HookTarget& target, HookCommandForm form);

// The status-line command: posts the status JSON within 2 seconds; with the
// user's own status-line command it pipes the listener's answer (the same
// JSON, echoed) into that command under "sh -c". An unusable user command
// (blank, over 8,192 bytes, a NUL byte) is refused.
std::expected<std::string, core::PlatformError> status_line_command(const HookTarget& target,
                                                                    const std::optional<std::string>& previous,
                                                                    HookCommandForm form);

// {"type":"command","command":C} and "padding" when given.
core::Json json_status_line(std::string_view command, std::optional<std::uint16_t> padding);

// The Claude Code settings document, compact, keys in byte order: the eight
// hook events and, when given, the status line.
std::string claude_settings_document(std::string_view hook_command, const std::optional<core::Json>& status_line);

// "-c" and the Codex hooks override, with the trust hashes of exactly this
// command.
std::vector<std::string> codex_flags(std::string_view hook_command);

// Writes the owner-only header file "<session>.hook-header" into the
// (already hardened) hooks folder; atomic.
std::expected<std::filesystem::path, core::PlatformError> write_hook_header(const std::filesystem::path& folder,
                                                                            core::Uuid session,
                                                                            std::string_view secret);

// Creates and hardens the hooks folder (0700, owned, no link) and writes
// "<session>.json" atomically: a temporary "." + session + "." + random +
// ".tmp" created exclusively, flushed and renamed over the target; a target
// that is not a regular file is refused. Gives the path and ["--settings",
// path].
std::expected<std::pair<std::filesystem::path, std::vector<std::string>>, core::PlatformError> write_claude_settings(
    const std::filesystem::path& folder, core::Uuid session, std::string_view hook_command,
    const std::optional<core::Json>& status_line);

// Creates the hooks folder with its parents and hardens it.
std::expected<std::filesystem::path, core::PlatformError> prepare_hooks_folder(const std::filesystem::path& folder);

// 32 random bytes as 64 lower-case hex digits.
std::expected<std::string, core::PlatformError> launch_secret();

}  // namespace vz::agents
