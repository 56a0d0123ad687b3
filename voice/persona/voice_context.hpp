#pragma once

// The persona's look at a local workspace: list one folder, search the text
// of source files, or read an excerpt of one source file, each answer
// bounded in size, time and depth, carrying versions so that the window
// can tell when what it holds is stale, and redacted before it leaves the
// core. Paths are admitted by the path policy (voice_context_policy.hpp);
// files are read with the no-link reader (platform/voice/voice_context_files.hpp).
//
// Versions are SHA-256 digests in lower-case hex: of the canonical root
// path with the root folder's modification time (the root version), and of
// a source file's raw bytes before redaction (its version). A request that
// names the versions it holds fails when they differ, asking for fresh
// context.
//
// Answers are JSON objects whose members (and those of their entries and
// matches) stand in the byte order of their names:
//   read    {excerpt, partial, path, root_version, start_line, version}
//   list    {entries: [{kind, path}], next_offset, partial, root_version}
//   search  {matches: [{excerpt, line, path, version}], partial, root_version}
// Limits never fail a call: they end the walk and set `partial`.
//
// `retrieve` blocks on the file system and runs on the blocking pool, one
// call per request; it keeps nothing between calls. Any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/clock.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::voice::voice_context {

inline constexpr std::size_t kMaxQueryBytes = 128;
inline constexpr std::uint16_t kMaxOffset = 512;
inline constexpr std::uint32_t kMaxStartLine = 100'000;
inline constexpr std::uint8_t kMaxLineCount = 80;
inline constexpr std::uint8_t kDefaultLineCount = 40;
inline constexpr std::size_t kMaxSourceBytes = 32'000;
inline constexpr std::size_t kMaxExcerptBytes = 2'400;
inline constexpr std::size_t kMaxMatchExcerptBytes = 160;

// The bounds of one list or search walk, and of a list page.
struct WalkLimits {
  std::size_t entries = 512;
  std::chrono::milliseconds time{400};
  std::size_t searched_bytes = 256'000;
  std::size_t matches = 8;
  std::size_t depth = 4;
  std::size_t page_entries = 40;
  std::size_t page_bytes = 2'800;
};

// snake_case members, unknown ones refused; also read as an array of its
// members in this order.
struct VoiceContextRequest {
  std::string operation;  // "list", "read" or "search"
  std::string path;       // relative to the root; absent is empty
  std::optional<std::string> query;
  std::optional<std::uint16_t> offset;
  std::optional<std::uint32_t> start_line;
  std::optional<std::uint8_t> line_count;
  std::optional<std::string> expected_version;
  std::optional<std::string> expected_root_version;

  // The request's rules; a refusal is "The workspace context request is
  // invalid.".
  bool validate() const;

  friend bool operator==(const VoiceContextRequest&, const VoiceContextRequest&) = default;
};
VZ_DESCRIBED(VoiceContextRequest);

enum class ContextError : std::uint8_t {
  InvalidRequest,
  Unavailable,       // the root cannot be resolved, is no folder, or an entry lies outside it
  WorkspaceChanged,  // the root version differs from the one the caller holds
  PathExcluded,      // the target is not admitted by the path policy
  DirectoryExcluded,
  SourceExcluded,
  SourceUnavailable,  // unreadable within its bound, or changed while read
  SourceNotText,
  SourceChanged,  // the source version differs from the one the caller holds
};

std::string_view message(ContextError error);

// One source file's redacted text and the version of its raw bytes.
struct Source {
  std::string text;
  std::string version;
};

// `root` need not be canonical: it is resolved before anything is read.
// The walk's time runs on `clock`'s monotonic time.
std::expected<core::Json, ContextError> retrieve(const std::filesystem::path& root, const VoiceContextRequest& request,
                                                 const core::Clock& clock, const WalkLimits& limits = {});

// The document as the window may see it. When credential-shaped text shows
// anywhere (in the text with all white space removed, or in its lines)
// every line becomes "[redacted]", so the line count stays; otherwise each
// line of a private-key block becomes "[redacted]" and the other lines are
// redacted one by one. Lines are joined with LF.
std::string redact_document(std::string_view text);

// At most `max_bytes` bytes of `text`, never ending inside a character.
std::string bounded(std::string_view text, std::size_t max_bytes);

}  // namespace vz::voice::voice_context
