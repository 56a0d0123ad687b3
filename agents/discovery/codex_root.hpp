#pragma once

// Whether a Codex hook call names a root conversation of this Codex home:
// one whose transcript under the home's "sessions" or "archived_sessions"
// folder says, on its first line, that Codex's command line started it
// ("source": "cli"). The hook sessions remember such a session as the pane's
// Codex conversation.
//
// Plain, bounded file reading: at most 100,000 folder entries per scan, the
// first line of a file up to 1 MiB, symbolic links never followed by the
// scans. Nothing fails outward: every unreadable or mismatching thing counts
// as "not a root". Blocking; run it on the blocking pool.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

inline constexpr std::size_t kCodexScanBudget = 100'000;
inline constexpr std::size_t kCodexFirstLineBytes = 1'048'576;

using CodexRoots = std::array<std::filesystem::path, 2>;  // sessions, archived_sessions

// The payload's "session_id" (any UUID form) names a root session: through
// its "transcript_path" when that checks out, else found under the roots
// (time-ordered ids only in the dated folders around their date and the
// roots themselves; other ids by a walk of each root).
bool is_codex_root(const std::filesystem::path& codex_home, const core::Json& payload);

// The file is a transcript of `session` inside one of the roots (after
// resolving links) whose first record is a "session_meta" of source "cli".
bool validate_codex_transcript(const std::filesystem::path& path, const core::Uuid& session, const CodexRoots& roots);

// A regular file (not a link) in `folder` (and below with `recurse`) that
// names and validates as the session's transcript.
bool scan_codex_folder(const std::filesystem::path& folder, const core::Uuid& session, const CodexRoots& roots,
                       bool recurse);

// The last component ends with "-<id>.jsonl", ASCII case ignored.
bool matches_codex_session(const std::filesystem::path& path, const core::Uuid& session);

}  // namespace vz::agents
