#pragma once

// The upkeep of the Files pane's drafts in the documents table: drafts that
// nobody touched for thirty days are deleted when the database opens, their
// text overwritten on disk as they go.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/connection.hpp"

namespace vz::persistence::files_drafts {

inline constexpr std::string_view kKeyPrefix = "files-drafts:";
inline constexpr std::int64_t kStaleAfterMs = 2'592'000'000;  // 30 days

// The shortest text above every text that starts with `prefix`, or none when
// the prefix is only U+10FFFF characters (or empty). "files-drafts:" gives
// "files-drafts;".
std::optional<std::string> prefix_upper_bound(std::string_view prefix);

// Deletes the version-1 documents whose key starts with `prefix` and that
// were last written before `cutoff_unix_ms`, in one immediate transaction
// with secure deletion switched on for it (and set back afterwards). Answers
// how many were deleted; with nothing to delete, no setting is touched and no
// transaction opened.
DbResult<std::uint64_t> prune_stale_documents_with_prefix(Connection& connection, std::string_view prefix,
                                                          std::int64_t cutoff_unix_ms);

// The drafts last written more than thirty days before `now_unix_ms`.
DbResult<std::uint64_t> prune_stale_files_drafts(Connection& connection, std::int64_t now_unix_ms);

}  // namespace vz::persistence::files_drafts
