#pragma once

// Where an agent's file paths really lead. A protocol agent asks the client
// to read and write files and names the files its tool calls touch; the
// boundary resolves such a path (following symbolic links, so a link is
// judged by its target), decides whether it stays inside the places the
// session was given, and refuses environment files, which may hold secrets.
//
// The agent runs commands in the same workspace and can swap a link between
// our check and our open. So files are never opened by name: the allowed
// place is opened as a folder and the file beneath it with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (or component by component with
// O_NOFOLLOW where the kernel lacks openat2), and the opened file itself is
// checked with fstat. A link that appears in between makes the open fail.
//
// Every operation blocks; run it on the blocking pool. The boundary is a
// plain value copied into each task.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vz::chat::acp {

// The most a file read or a content written may hold.
inline constexpr std::size_t kAcpMaxFileBytes = 8'388'608;

enum class FsRefusal : std::uint8_t { OutsideWorkspace, EnvironmentFile, ReadOnly, Unresolvable };

// The text the agent receives: "path is outside the workspace" ...
std::string_view fs_refusal_text(FsRefusal refusal);

// The last component is a normal name whose first four bytes are ".env",
// ignoring ASCII case (.env, .env.local, .envrc, .environment ...).
bool is_environment_file_name(const std::filesystem::path& path);

// Why a confined read gave no text.
enum class FsReadFailure : std::uint8_t { NotFound, TooLarge, Unreadable, Refused };

struct FsBoundary {
  // Relative paths are taken relative to the root.
  std::filesystem::path root;
  // The working directory, then the session's additional directories.
  std::vector<std::filesystem::path> allowed;

  // The absolute path `path` leads to: normalized without touching the
  // file system, then its deepest existing ancestor canonicalized with the
  // missing components appended. Nothing when that ancestor cannot be
  // canonicalized (a dangling link, a loop of links).
  static std::optional<std::filesystem::path> resolve(const std::filesystem::path& root,
                                                      const std::filesystem::path& path);
  // The last component is ".env.sample", ".env.example" or ".env.template",
  // ignoring ASCII case.
  static bool is_environment_template(const std::filesystem::path& path);

  // Component by component: /work/app2 is not inside /work/app.
  bool contains(const std::filesystem::path& resolved) const;

  // Reads and the first step of every write.
  std::expected<std::filesystem::path, FsRefusal> resolve_for_reading(const std::filesystem::path& path) const;

  // The text of a resolved file, opened beneath its allowed place: a
  // regular file of at most 8 MiB holding valid UTF-8. Refused when a link
  // or an escape appeared on the way since the path was resolved.
  std::expected<std::string, FsReadFailure> read_text(const std::filesystem::path& resolved) const;

  // Writes `content` to a resolved path: creates the missing folders above
  // it, re-checks the place and the name, and refuses to write through a
  // link or to anything but a regular file. Every failure, its own
  // refusals included, is an operating-system error.
  std::expected<void, std::error_code> write_confined(const std::filesystem::path& resolved,
                                                      std::string_view content) const;
};

// The working directory as an agent is shown it.
std::filesystem::path agent_visible_directory(const std::filesystem::path& directory);

// The lines `line` (from 1; 0 means 1) on, at most `limit` of them.
std::string slice_lines(std::string_view text, std::optional<std::uint64_t> line, std::optional<std::uint64_t> limit);

}  // namespace vz::chat::acp
