#pragma once

// A phone's files operations on one local workspace: `files.list` (a page
// of a folder's entries), `files.read` (a page of a text file) and
// `files.write` (a whole text saved over the revision the phone read).
//
// The phone names a file by its path from the workspace root; every request
// makes a Files registry of its own (files_resource_registry.hpp), bound to
// the root and dropped at the end, and walks that path one folder at a time
// through it, so the Files pane's rules hold for phones too: containment in
// the root, no symbolic link leading out, the pane's size caps, its text
// decoding and its compare-and-swap saves. On top of that a phone never
// reaches a hidden name (a component beginning with a dot), never sees a
// path or a text that `should_redact` flags, and never changes a file whose
// current text it flags.
//
// Failures: where a phone may go or what it may see or change is
// NotPermitted, without detail; malformed paging and missing members are
// Unverified.
//
// Runs on a blocking-pool thread: it blocks on the file system, and a save
// holds the authority's operation lock (a revocation waits for it) and the
// program's one save fence.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/uuid.hpp"
#include "remote/authority/authority.hpp"
#include "remote/kit/wire/resources.hpp"
#include "remote/remote_error.hpp"

namespace vz::files {
class FilesSaveFence;
}

namespace vz::remote::resources {

inline constexpr std::size_t kMaxPathParts = 32;
inline constexpr std::uint64_t kPhoneListingScanEntries = 5'000;
inline constexpr std::uint64_t kPhoneRegistryEntries = 20'000;
inline constexpr std::int64_t kMaxListingPage = 200;
inline constexpr std::int64_t kMaxReadPage = 32'768;
inline constexpr std::size_t kMaxWrittenTextBytes = 131'072;
inline constexpr std::size_t kListingBudgetBytes = 262'080;

// The components of a phone path ("" has none): at most 32, each non-empty,
// not hidden, without a backslash or a control character (C0, DEL, C1).
std::expected<std::vector<std::string>, RemoteError> path_parts(std::string_view path);

// A listing whose "resource.result" event would pass 262,080 bytes of
// canonical JSON loses entries from its end (each measured alone) until it
// fits or one is left, and then says where the next page starts; then the
// result budget's test (`fit`).
std::expected<kit::wire::ResourceResult, RemoteError> fit_listing(kit::wire::ResourceResult result,
                                                                  std::int64_t offset);

// One `files.list`, `files.read` or `files.write` request (validated again
// and authorized again here) on the workspace `workspace_id` whose folder
// is `root`. Blocks.
std::expected<kit::wire::ResourceResult, RemoteError> files(const OperationScope& scope, files::FilesSaveFence& fence,
                                                            const core::Uuid& workspace_id,
                                                            const std::filesystem::path& root,
                                                            const kit::wire::ResourceRequest& request,
                                                            const std::string& cmd_id);

}  // namespace vz::remote::resources
