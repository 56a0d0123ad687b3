#include "remote/desktop_resources/changes_resources.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "domain/terminal_assist/command_redaction.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "remote/desktop/chat_pages.hpp"
#include "remote/desktop_resources/files_resources.hpp"
#include "remote/desktop_resources/resource_checks.hpp"

namespace vz::remote::resources {
namespace {

namespace wire = kit::wire;
using terminals::changes::ChangedFileView;
using terminals::changes::ChangeStatus;
using terminals::changes::DiffLineKind;
using terminals::changes::FileDiffView;
using terminals::changes::WorkspaceChangesView;

bool visible_path(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && path_parts(path).has_value() && !domain::should_redact(path);
}

bool visible_file(const ChangedFileView& file, std::string_view prefix) {
  if (file.path.size() > kMaxVisiblePathBytes || !visible_path(file.path, prefix)) return false;
  return !file.old_path || visible_path(*file.old_path, prefix);
}

std::optional<std::string> shown_branch(const std::optional<std::string>& branch) {
  if (!branch || domain::should_redact(*branch)) return std::nullopt;
  return preview(*branch, kMaxShownBranchBytes);
}

char line_mark(DiffLineKind kind) {
  switch (kind) {
    case DiffLineKind::Context:
      return ' ';
    case DiffLineKind::Added:
      return '+';
    case DiffLineKind::Removed:
      return '-';
    default:
      return '\0';
  }
}

std::string withheld_block(std::string_view path) {
  std::string block = "diff --git a/";
  block.append(path).append(" b/").append(path).append("\n");
  block.append(kDiffWithheldNote).append("\n");
  return block;
}

std::unexpected<RemoteError> diff_refused(RemoteError error) { return std::unexpected(error); }

// One page of the whole diff text, with the digest of all of it.
std::expected<wire::ResourceResult, RemoteError> diff_page(const OperationScope& scope, const std::string& text,
                                                           const wire::ResourceRequest& request, std::string cmd_id) {
  if (auto allowed = authorize(scope, request); !allowed) return diff_refused(allowed.error());
  const auto offset = static_cast<std::size_t>(request.offset.value_or(0));
  const auto limit =
      static_cast<std::size_t>(std::clamp<std::int64_t>(request.limit.value_or(kMaxDiffPage), 1, kMaxDiffPage));
  auto page = utf8_page(text, offset, limit);
  if (!page) return diff_refused(page.error());
  wire::ResourceResult result = wire::ResourceResult::make(std::move(cmd_id), request.operation);
  result.path = request.path;
  result.content = std::string(page->text);
  result.digest = core::sha256_hex(std::string_view(text));
  result.has_more = page->has_more;
  if (page->has_more) result.next_offset = static_cast<std::int64_t>(page->next_offset);
  return result;
}

// The one visible file's diff, refused when it looks secret.
boost::asio::awaitable<std::expected<std::string, RemoteError>> file_diff_text(
    OperationScope scope, terminals::changes::WorkspaceChangesService changes, core::Uuid workspace_id,
    std::string root, WorkspaceChangesView view, wire::ResourceRequest request) {
  const std::vector<ChangedFileRef> shown = visible(view);
  const auto found =
      std::ranges::find_if(shown, [&](const ChangedFileView& file) { return file.path == *request.path; });
  if (found == shown.end()) co_return diff_refused(RemoteError::NotPermitted);
  if (auto allowed = authorize(scope, request); !allowed) co_return diff_refused(allowed.error());
  const ChangedFileView& file = *found;
  auto reading = changes.read_file_diff(workspace_id, root, file.path, file.status == ChangeStatus::Untracked);
  auto diff = co_await std::move(reading);
  if (!diff) co_return diff_refused(RemoteError::Unavailable);
  std::string text = render_diff(*diff);
  if (domain::should_redact(text)) co_return diff_refused(RemoteError::NotPermitted);
  co_return text;
}

// The whole workspace's diff, a file that looks secret withheld.
boost::asio::awaitable<std::expected<std::string, RemoteError>> workspace_diff_text(
    OperationScope scope, terminals::changes::WorkspaceChangesService changes, core::Uuid workspace_id,
    std::string root, WorkspaceChangesView view, wire::ResourceRequest request) {
  const std::vector<ChangedFileRef> shown = visible(view);
  WorkspaceDiff whole(shown.size());
  for (std::size_t at = 0; at < shown.size() && at < kMaxDiffFiles && whole.wants_more(); ++at) {
    if (auto allowed = authorize(scope, request); !allowed) co_return diff_refused(allowed.error());
    const ChangedFileView& file = shown[at];
    auto reading = changes.read_file_diff(workspace_id, root, file.path, file.status == ChangeStatus::Untracked);
    auto diff = co_await std::move(reading);
    if (!diff) co_return diff_refused(RemoteError::Unavailable);
    whole.add(file.path, *diff);
  }
  std::string text = std::move(whole).finish();
  if (domain::should_redact(text)) co_return diff_refused(RemoteError::NotPermitted);
  co_return text;
}

}  // namespace

std::string_view status_code(const ChangedFileView& file) {
  switch (file.status) {
    case ChangeStatus::Modified:
      if (file.staged) return file.unstaged ? "MM" : "M ";
      return file.unstaged ? " M" : "  ";
    case ChangeStatus::Added:
      return file.staged ? "A " : " A";
    case ChangeStatus::Deleted:
      return file.staged ? "D " : " D";
    case ChangeStatus::Renamed:
      return file.staged ? "R " : " R";
    case ChangeStatus::Untracked:
      return "??";
    case ChangeStatus::Conflicted:
      return "UU";
  }
  return "  ";
}

std::vector<ChangedFileRef> visible(const WorkspaceChangesView& view) {
  std::vector<ChangedFileRef> shown;
  for (const ChangedFileView& file : view.files) {
    if (visible_file(file, view.workspace_prefix)) shown.emplace_back(file);
  }
  return shown;
}

std::expected<GitStatusPage, RemoteError> project_git_status(const WorkspaceChangesView& view, std::uint64_t offset,
                                                             std::uint64_t limit) {
  if (!view.is_repo) return std::unexpected(RemoteError::Unavailable);
  const std::vector<ChangedFileRef> shown = visible(view);
  GitStatusPage page;
  for (std::uint64_t at = offset; at < shown.size() && at - offset < limit; ++at) {
    const ChangedFileView& file = shown[at];
    page.status.entries.push_back({.path = file.path, .status = std::string(status_code(file))});
  }
  page.status.branch = shown_branch(view.branch);
  page.status.clean = std::ranges::none_of(
      view.files, [&](const ChangedFileView& file) { return file.path.starts_with(view.workspace_prefix); });
  page.has_more = offset + limit < shown.size();
  page.next_offset = offset + limit;
  return page;
}

std::string render_diff(const FileDiffView& diff) {
  std::string text;
  std::size_t size = diff.truncated ? kDiffTruncatedNote.size() + 1 : 0;
  for (const auto& line : diff.lines) size += line.text.size() + 2;
  text.reserve(size);
  for (const auto& line : diff.lines) {
    if (const char mark = line_mark(line.kind); mark != '\0') text.push_back(mark);
    text.append(line.text).push_back('\n');
  }
  if (diff.truncated) text.append(kDiffTruncatedNote).push_back('\n');
  return text;
}

bool WorkspaceDiff::wants_more() {
  if (text_.size() < kMaxDiffTextBytes) return true;
  truncated_ = true;
  return false;
}

void WorkspaceDiff::add(std::string_view path, const FileDiffView& diff) {
  std::string rendered = render_diff(diff);
  text_.append(domain::should_redact(rendered) ? withheld_block(path) : rendered);
}

std::string WorkspaceDiff::finish() && {
  if (text_.size() > kMaxDiffTextBytes) {
    text_.resize(core::clip_bytes_utf8(text_, kMaxDiffTextBytes).size());
    if (!text_.ends_with('\n')) text_.push_back('\n');
    truncated_ = true;
  }
  if (truncated_) text_.append(kDiffTruncatedNote).push_back('\n');
  return std::move(text_);
}

std::expected<wire::ResourceResult, RemoteError> git_status(const WorkspaceChangesView& view,
                                                            const wire::ResourceRequest& request, std::string cmd_id) {
  const auto offset = static_cast<std::uint64_t>(request.offset.value_or(0));
  const auto limit = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(request.limit.value_or(kDefaultStatusPage), 1, kMaxStatusPage));
  auto page = VZ_TRY(project_git_status(view, offset, limit));
  wire::ResourceResult result = wire::ResourceResult::make(std::move(cmd_id), request.operation);
  result.git_status = std::move(page.status);
  result.has_more = page.has_more;
  if (page.has_more) result.next_offset = static_cast<std::int64_t>(page.next_offset);
  return result;
}

boost::asio::awaitable<std::expected<wire::ResourceResult, RemoteError>> git_diff(
    OperationScope scope, terminals::changes::WorkspaceChangesService changes, core::Uuid workspace_id,
    std::string root, WorkspaceChangesView view, wire::ResourceRequest request, std::string cmd_id) {
  if (request.path && request.path->empty()) co_return diff_refused(RemoteError::Unverified);
  if (!view.is_repo) co_return diff_refused(RemoteError::Unavailable);
  auto reading = request.path ? file_diff_text(scope, changes, workspace_id, root, std::move(view), request)
                              : workspace_diff_text(scope, changes, workspace_id, root, std::move(view), request);
  auto text = co_await std::move(reading);
  if (!text) co_return diff_refused(text.error());
  co_return diff_page(scope, *text, request, std::move(cmd_id));
}

}  // namespace vz::remote::resources
