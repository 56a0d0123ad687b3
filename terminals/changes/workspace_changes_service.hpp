#pragma once

// The changes pane's service: the git location, searched once per service,
// and the probe slots that let at most one changes read or write run on a
// workspace at a time. A second one fails at once with Busy; nothing waits
// or queues. It reads a workspace folder's changes view (repository or not,
// branch, changed files, the folder's place in the repository, upstream
// counts) and one file's diff.
//
// The service is a handle: copies share the git cell and the probe table.
// Any task of the runtime may call it; the probe table's mutex is held only
// to insert or remove one id, and a slot is freed when its `ProbeSlot` goes,
// also when the operation holding it is cancelled or fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "libs/process/child_reaper.hpp"
#include "terminals/changes/file_diff.hpp"
#include "terminals/changes/git_runner.hpp"
#include "terminals/changes/git_write_records.hpp"

namespace vz::terminals::changes {

enum class ChangeStatus : std::uint8_t { Modified, Added, Deleted, Renamed, Untracked, Conflicted };

struct ChangedFileView {
  std::string path;
  ChangeStatus status = ChangeStatus::Modified;
  std::optional<std::string> old_path;
  bool staged = false;
  bool unstaged = false;

  friend bool operator==(const ChangedFileView&, const ChangedFileView&) = default;
};

// One record of `git status --porcelain=v1 -z`.
struct ChangedFile {
  std::string path;
  std::optional<std::string> old_path;
  char32_t index = U' ';     // X
  char32_t worktree = U' ';  // Y

  ChangedFileView view() const;

  friend bool operator==(const ChangedFile&, const ChangedFile&) = default;
};

struct UpstreamCounts {
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;

  friend bool operator==(const UpstreamCounts&, const UpstreamCounts&) = default;
};

struct WorkspaceChangesView {
  bool is_repo = false;
  std::optional<std::string> branch;
  std::vector<ChangedFileView> files;
  std::string workspace_prefix;
  std::optional<UpstreamCounts> upstream;

  friend bool operator==(const WorkspaceChangesView&, const WorkspaceChangesView&) = default;
};

// {"isRepo", "branch", "files", "workspacePrefix", "upstream"}.
VZ_DESCRIBED(WorkspaceChangesView);

class GitWrite;
class ProbeTable;

// A workspace's held slot; dropping it frees the workspace.
class ProbeSlot {
 public:
  ProbeSlot(std::shared_ptr<ProbeTable> table, core::Uuid workspace) : table_(std::move(table)), workspace_(workspace) {}
  ProbeSlot(ProbeSlot&& other) noexcept = default;
  ProbeSlot& operator=(ProbeSlot&&) = delete;
  ProbeSlot(const ProbeSlot&) = delete;
  ProbeSlot& operator=(const ProbeSlot&) = delete;
  ~ProbeSlot();

 private:
  std::shared_ptr<ProbeTable> table_;
  core::Uuid workspace_;
};

class WorkspaceChangesService {
 public:
  // An empty probe table and an unsearched git location; git runs through
  // `reaper`, and the writes are recorded in `write_records` (a private
  // folder of the program's data).
  static WorkspaceChangesService native(pty::ReaperHandle reaper, std::filesystem::path write_records);
  // The same with the git location already known (none: not found).
  static WorkspaceChangesService with_git(pty::ReaperHandle reaper, std::optional<std::filesystem::path> git,
                                          std::filesystem::path write_records);

  // Never waits: Busy when the workspace's slot is taken.
  std::expected<ProbeSlot, GitFailure> claim(core::Uuid workspace_id) const;

  // The git program, searched on first need (concurrent first callers wait
  // for the one search); a failed search is kept too.
  const std::optional<std::filesystem::path>& git() const;
  const pty::ReaperHandle& reaper() const;
  const GitWriteRecords& write_records() const;

  boost::asio::awaitable<std::expected<WorkspaceChangesView, GitFailure>> read_changes(core::Uuid workspace_id,
                                                                                      std::string root) const;
  // Without the probe table: the caller holds the slot.
  boost::asio::awaitable<std::expected<WorkspaceChangesView, GitFailure>> read_changes_at(
      std::filesystem::path git, std::filesystem::path root) const;

  // One file's diff, unmasked: `path` relative to the repository top,
  // `untracked` for a file git does not know.
  boost::asio::awaitable<std::expected<FileDiffView, GitFailure>> read_file_diff(core::Uuid workspace_id,
                                                                                std::string root, std::string path,
                                                                                bool untracked) const;

  // The writes (git_write.hpp). Admission: the root, git, the slot (Busy at
  // once when taken), the repository (NotRepository). Each operation then
  // runs its steps, stops at the first failure, and answers the changes
  // view read again under the held slot.
  using WriteResult = std::expected<WorkspaceChangesView, WorkspaceChangesError>;
  boost::asio::awaitable<std::expected<GitWrite, WorkspaceChangesError>> begin_write(core::Uuid workspace_id,
                                                                                    std::string root) const;
  // `paths` relative to the repository top.
  boost::asio::awaitable<WriteResult> stage(core::Uuid workspace_id, std::string root,
                                            std::vector<std::string> paths) const;
  // Everything under the workspace folder.
  boost::asio::awaitable<WriteResult> stage_all(core::Uuid workspace_id, std::string root) const;
  // From HEAD, or out of the index before the first commit.
  boost::asio::awaitable<WriteResult> unstage(core::Uuid workspace_id, std::string root,
                                              std::vector<std::string> paths) const;
  // The work tree's copies from the index; an untracked path refuses all.
  boost::asio::awaitable<WriteResult> discard(core::Uuid workspace_id, std::string root,
                                              std::vector<std::string> paths) const;
  boost::asio::awaitable<WriteResult> commit(core::Uuid workspace_id, std::string root, std::string message,
                                             bool stage_all) const;
  boost::asio::awaitable<WriteResult> pull(core::Uuid workspace_id, std::string root) const;
  // To the upstream, else publishing HEAD to "origin" or the first remote.
  boost::asio::awaitable<WriteResult> push(core::Uuid workspace_id, std::string root) const;

 private:
  struct Shared;
  explicit WorkspaceChangesService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

// Every record in output order; a record after an "R" or "C" one is its old
// path.
std::vector<ChangedFile> parse_porcelain_z(std::string_view output);
// "2\t5\n" gives behind 2, ahead 5.
std::optional<UpstreamCounts> parse_upstream_counts(std::string_view text);

}  // namespace vz::terminals::changes
