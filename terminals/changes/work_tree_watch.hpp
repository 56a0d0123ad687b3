#pragma once

// A watch of a workspace's work tree for the changes pane, so that the pane
// reads its changes again soon after files change instead of on a timer.
// The kernel tells of files written, made, removed or moved in every folder
// of the repository's work tree, and of git's index and HEAD being replaced;
// each batch of such news raises the watch's generation, and a pane waiting
// on the watch hears of it at once.
//
// Bounded: `.git`, and folders git ignores (as it lists them when the watch
// starts, and as it answers for a folder made later), are not watched; a
// tree of more than `kMaxWatchedFolders` watched folders is not watched at
// all, and the pane keeps to its other signals. A watch costs the kernel one
// watch per folder and the program nothing while nothing changes; starting
// one costs two git runs and a walk of the tree's folders.
//
// `WorkTreeWatches` keeps one watch per workspace while a pane waits on it
// and ends it once none has for `kWatchIdle`. Any task of the runtime may
// call it; the folder walks run on the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/changes/workspace_changes_service.hpp"

namespace vz::terminals::changes {

namespace detail {
struct WorkTreeWatchRegistry;
}

inline constexpr std::size_t kMaxWatchedFolders = 8'192;
// How long a watch outlives the last wait on it: a pane asks again at once
// after each answer, so only a pane that went away leaves it this long.
inline constexpr std::chrono::seconds kWatchIdle{5};
// How often a watch without news looks whether it is still waited on, and
// how long it waits before it sets itself up anew (a folder moved).
inline constexpr std::chrono::seconds kWatchIdleCheck{1};

struct WorkTreeWatchView {
  // Raised by every batch of news; 0 while the watch starts.
  std::uint64_t generation = 0;
  // False when the tree is not watched (no repository, too many folders,
  // no kernel watches left): asking again tells nothing new.
  bool watching = false;

  friend bool operator==(const WorkTreeWatchView&, const WorkTreeWatchView&) = default;
};

// {"generation", "watching"}.
VZ_DESCRIBED(WorkTreeWatchView);

class WorkTreeWatches {
 public:
  WorkTreeWatches(boost::asio::any_io_executor executor, const core::Clock& clock, core::BlockingPool& blocking,
                  WorkspaceChangesService service);
  WorkTreeWatches(const WorkTreeWatches&) = delete;
  WorkTreeWatches& operator=(const WorkTreeWatches&) = delete;
  // Ends every watch (each task leaves at its next wait).
  ~WorkTreeWatches();

  // The watch of `workspace`, whose folder is `root` (canonical), started on
  // first need: answers at once when its generation is not `seen`, else
  // once it changes or `wait` has passed.
  boost::asio::awaitable<WorkTreeWatchView> wait(core::Uuid workspace, std::filesystem::path root, std::uint64_t seen,
                                                 std::chrono::milliseconds wait);

  // The workspaces with a watch kept, started or not.
  std::size_t kept() const;

 private:
  std::shared_ptr<detail::WorkTreeWatchRegistry> shared_;
  core::TaskSet tasks_;
};

// The folders of `listing` (the NUL-separated output of `git ls-files
// --others --ignored --exclude-standard --directory -z`), without their
// final "/".
std::vector<std::string> ignored_folders(std::string_view listing);

}  // namespace vz::terminals::changes
