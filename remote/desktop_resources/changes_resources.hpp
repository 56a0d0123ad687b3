#pragma once

// A phone's read-only git operations on one local workspace, over the
// changes view the changes pane reads (workspace_changes_service.hpp):
// `git.status` (a page of the changed files with git's two-letter codes,
// the branch and whether the workspace is clean) and `git.diff` (one
// changed file's diff, or the whole workspace's, as unified-diff text, a
// page at a time).
//
// A phone sees only visible files: under the workspace's folder, a path of
// at most 256 bytes made of at most 32 plain, non-hidden components, that
// `should_redact` does not flag (a rename's old path likewise, of any
// length). Diffs come unmasked from the changes service and are judged
// here: a file's diff that looks secret is refused, or in a whole-workspace
// diff replaced by a block saying it was withheld.
//
//   status   staged unstaged  code      status      staged  code
//   modified  yes    yes      "MM"      added       yes/no  "A " / " A"
//   modified  yes    no       "M "      deleted     yes/no  "D " / " D"
//   modified  no     yes      " M"      renamed     yes/no  "R " / " R"
//   modified  no     no       "  "      untracked   any     "??"
//                                       conflicted  any     "UU"
//
// Failures: a folder that is no repository, and any failure of the changes
// service, are Unavailable; a path that is no visible changed file and a
// diff that looks secret are NotPermitted; a page offset past the end or
// inside a character is Unverified. Nothing is kept between requests: each
// page reads and renders the whole diff again, and its `digest` (the
// SHA-256 of the whole text) tells the phone whether it changed.
//
// Any task of the runtime; the diff reads wait for git one file at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "remote/authority/authority.hpp"
#include "remote/kit/wire/resources.hpp"
#include "remote/remote_error.hpp"
#include "terminals/changes/file_diff.hpp"
#include "terminals/changes/workspace_changes_service.hpp"

namespace vz::remote::resources {

inline constexpr std::size_t kMaxVisiblePathBytes = 256;
inline constexpr std::size_t kMaxShownBranchBytes = 128;
inline constexpr std::int64_t kMaxStatusPage = 128;
inline constexpr std::int64_t kDefaultStatusPage = 100;
inline constexpr std::size_t kMaxDiffFiles = 64;
inline constexpr std::size_t kMaxDiffTextBytes = 524'288;
inline constexpr std::int64_t kMaxDiffPage = 32'768;
inline constexpr std::string_view kDiffTruncatedNote = "[Diff truncated on this computer]";
inline constexpr std::string_view kDiffWithheldNote = "[Diff withheld on this computer]";

using ChangedFileRef = std::reference_wrapper<const terminals::changes::ChangedFileView>;

// git's short-status code of a changed file (table above).
std::string_view status_code(const terminals::changes::ChangedFileView& file);

// The files of `view` a phone may see, in the view's order.
std::vector<ChangedFileRef> visible(const terminals::changes::WorkspaceChangesView& view);

struct GitStatusPage {
  kit::wire::RemoteGitStatus status;
  bool has_more = false;
  std::uint64_t next_offset = 0;
};

// The visible files from `offset`, at most `limit` of them, with the branch
// (absent when there is none or it looks secret, cut at 128 bytes) and
// whether no change at all lies in the workspace. Unavailable outside a
// repository.
std::expected<GitStatusPage, RemoteError> project_git_status(const terminals::changes::WorkspaceChangesView& view,
                                                             std::uint64_t offset, std::uint64_t limit);

// Every line of the diff with its mark (" ", "+", "-"; other lines as they
// are) and a line feed, then the truncation note when the diff was cut.
std::string render_diff(const terminals::changes::FileDiffView& diff);

// A whole-workspace diff built file by file: the first 64 visible files,
// until the text passes 524,287 bytes; then cut to 524,288 bytes and the
// truncation note added when anything was left out.
class WorkspaceDiff {
 public:
  explicit WorkspaceDiff(std::size_t visible_files) : truncated_(visible_files > kMaxDiffFiles) {}

  // Whether another file's diff may be added; false once the text is full.
  bool wants_more();
  // The file's rendered diff, or its withheld block when it looks secret.
  void add(std::string_view path, const terminals::changes::FileDiffView& diff);
  std::string finish() &&;

 private:
  std::string text_;
  bool truncated_;
};

// `git.status` over the workspace's changes view.
std::expected<kit::wire::ResourceResult, RemoteError> git_status(const terminals::changes::WorkspaceChangesView& view,
                                                                 const kit::wire::ResourceRequest& request,
                                                                 std::string cmd_id);

// `git.diff` over the workspace's changes view, reading the diffs it needs
// from `changes`; the authority is asked before each read and before the
// page is cut.
boost::asio::awaitable<std::expected<kit::wire::ResourceResult, RemoteError>> git_diff(
    OperationScope scope, terminals::changes::WorkspaceChangesService changes, core::Uuid workspace_id,
    std::string root, terminals::changes::WorkspaceChangesView view, kit::wire::ResourceRequest request,
    std::string cmd_id);

}  // namespace vz::remote::resources
