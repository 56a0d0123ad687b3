#pragma once

// Lanes: git worktrees the user makes by name inside a local workspace's
// repository, at `<root>/.worktrees/<slug>` on the branch "zenth/<slug>",
// remembered in the owner's lane book (persistence/workspaces/manual_worktrees.hpp).
// Here: how a workspace's repository root is found and checked, git's own
// worktree list, the list shown to the user, the per-repository lock that
// every lane command holds while it reads and changes a repository's lanes,
// and the service that owns those locks and the grant fence for one run of
// the program.
//
// Refusals are fixed sentences the callers pass on unchanged. Nothing here
// changes files, git state or the database. Any task of the runtime; the
// lock registry's own mutex is held only while its map is looked at, never
// while a repository lock is awaited.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/manual_worktrees.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::terminals::worktrees {

using Refusal = domain::StaticSentence;

inline constexpr std::string_view kBranchPrefix = "zenth/";
inline constexpr std::size_t kMaxRegistrations = 256;

inline constexpr Refusal kNotUpdated = "Worktrees could not be updated. Check the repository and retry.";
inline constexpr Refusal kRedirected = "A worktree folder is redirected. No files were changed.";
inline constexpr Refusal kNoRepository = "Choose an enrolled Git repository root with a commit.";
inline constexpr Refusal kNestedFolder = "Choose the repository root, not a nested folder.";
inline constexpr Refusal kNeedsRecovery = "This worktree needs recovery. Its files and branch have been preserved.";

// One entry of git's worktree list.
struct WorktreeRegistration {
  std::string path;
  std::optional<std::string> branch;  // without "refs/heads/"
  bool locked = false;                // locked or prunable

  friend bool operator==(const WorktreeRegistration&, const WorktreeRegistration&) = default;
};

struct ManualLaneView {
  core::Uuid id;
  std::string slug;
  std::string branch;
  std::optional<core::Uuid> workspace_id;
  std::string status;  // "missing", "locked", "ready", "recoveryRequired", "changed"

  friend bool operator==(const ManualLaneView&, const ManualLaneView&) = default;
};

struct ManualWorktreesView {
  std::uint16_t schema_version = 1;
  std::vector<ManualLaneView> lanes;
  std::uint64_t external_count = 0;

  friend bool operator==(const ManualWorktreesView&, const ManualWorktreesView&) = default;
};

// {"schemaVersion":1,"lanes":[...],"externalCount":n}; a lane without a
// workspace has "workspaceId": null.
VZ_DESCRIBED(ManualLaneView);
VZ_DESCRIBED(ManualWorktreesView);
std::string to_json(const ManualWorktreesView& view);

// 1 to 48 bytes of a-z, 0-9 and "-", with no "-" at either end.
bool valid_slug(std::string_view slug);
// "zenth/<slug>".
std::string lane_branch(std::string_view slug);

// The per-repository locks: one asynchronous mutex per repository root,
// held weakly and dropped from the map on a later lookup once nobody holds
// or waits for it. Roots compare component by component.
class WorktreeLocks {
 public:
  class Guard {
   public:
    Guard() = default;
    bool holds() const { return guard_.owns_lock(); }

   private:
    friend class WorktreeLocks;
    std::shared_ptr<core::AsyncMutex> mutex_;
    core::AsyncMutex::Guard guard_;
  };

  boost::asio::awaitable<Guard> lock(std::filesystem::path root);
  // Repositories with an entry (live or not yet pruned).
  std::size_t entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<core::AsyncMutex>> locks_;
};

// What the operations need from the program.
struct WorktreeContext {
  persistence::PersistenceService persistence;
  pty::ReaperHandle reaper;
  std::filesystem::path home;
};

// The lane commands' state: what they run git and the database with, and
// this run's repository locks and grant fence, which every launch and
// folder-grant change of the program is handed (a service made without
// them has its own).
class ManualWorktreeService {
 public:
  ManualWorktreeService(WorktreeContext context, std::shared_ptr<WorktreeLocks> locks,
                        std::shared_ptr<WorktreeGrantFence> fence)
      : context_(std::move(context)), locks_(std::move(locks)), fence_(std::move(fence)) {}
  explicit ManualWorktreeService(WorktreeContext context)
      : ManualWorktreeService(std::move(context), std::make_shared<WorktreeLocks>(),
                              std::make_shared<WorktreeGrantFence>()) {}
  const WorktreeContext& context() const { return context_; }
  WorktreeLocks& locks() { return *locks_; }
  const std::shared_ptr<WorktreeLocks>& shared_locks() const { return locks_; }
  const std::shared_ptr<WorktreeGrantFence>& grant_fence() const { return fence_; }

 private:
  WorktreeContext context_;
  std::shared_ptr<WorktreeLocks> locks_;
  std::shared_ptr<WorktreeGrantFence> fence_;
};

// The workspace's root once it is a real folder whose `.git` is a real
// folder and which git names as its repository's top folder.
boost::asio::awaitable<std::expected<std::filesystem::path, Refusal>> root_for(WorktreeContext context,
                                                                               core::Uuid workspace_id);

// Parses `git worktree list --porcelain -z`: 1 to 256 registrations.
std::expected<std::vector<WorktreeRegistration>, Refusal> registrations(std::string_view output);
boost::asio::awaitable<std::expected<std::vector<WorktreeRegistration>, Refusal>> listed(pty::ReaperHandle reaper,
                                                                                         std::filesystem::path root);

// The first registration of `folder`, if any.
const WorktreeRegistration* registration_of(const std::vector<WorktreeRegistration>& list,
                                            const std::filesystem::path& folder);

boost::asio::awaitable<std::expected<ManualWorktreesView, Refusal>> view(WorktreeContext context, std::string owner,
                                                                         core::Uuid workspace_id,
                                                                         std::filesystem::path root);

// `<root>/.worktrees/<slug>` once no link is on the way; creates nothing.
std::expected<std::filesystem::path, Refusal> lane_path(const std::filesystem::path& root, std::string_view slug);

}  // namespace vz::terminals::worktrees
