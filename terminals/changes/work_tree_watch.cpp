#include "terminals/changes/work_tree_watch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"

namespace vz::terminals::changes {

namespace {

namespace asio = boost::asio;
namespace codec = core::codec;
namespace fs = std::filesystem;

constexpr auto kWorkTreeWatchView =
    codec::record<WorkTreeWatchView>("WorkTreeWatchView", codec::field("generation", &WorkTreeWatchView::generation),
                                     codec::field("watching", &WorkTreeWatchView::watching));

// A file written and closed, made, removed or moved, in the folder; and the
// folder's own end. IN_MODIFY would tell of every write of a file still
// being written; its close is news enough.
constexpr std::uint32_t kFolderEvents =
    IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF;
constexpr std::uint32_t kFolderFlags = IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
// Git replaces its index and HEAD by renaming a lock file onto them.
constexpr std::uint32_t kGitFolderEvents = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO;
constexpr std::array<std::string_view, 3> kGitFiles = {"index", "HEAD", "MERGE_HEAD"};

constexpr std::size_t kEventBytes = 64 * 1024;
// Folders made at once are asked about in one git run of at most these.
constexpr std::size_t kIgnoreQuestionPaths = 64;

enum class Phase : std::uint8_t { Starting, Watching, Unwatched };

// How a walk of folders ended.
enum class WalkEnd : std::uint8_t { Done, TooMany, Refused };

std::string joined(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// The watched folders of one tree, by watch descriptor, each as its path
// below the top ("" for the top). Used by one task at a time.
struct Folders {
  fs::path top;
  std::unordered_map<int, std::string> paths;
  int git_folder = -1;
};

// Watches `relative` below the top and every folder beneath it that is not
// ".git" or ignored, without following links. Blocking.
WalkEnd watch_folders(int notices, Folders& folders, const std::string& relative,
                      const std::unordered_set<std::string>& ignored) {
  std::vector<std::string> pending{relative};
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    const fs::path full = folder.empty() ? folders.top : folders.top / folder;
    const int watch = ::inotify_add_watch(notices, full.c_str(), kFolderEvents | kFolderFlags);
    if (watch < 0) {
      // The kernel's watches for this user are spent.
      if (errno == ENOSPC || errno == ENOMEM) return WalkEnd::Refused;
      // Gone, replaced by a link or a file, or unreadable: nothing to watch.
      continue;
    }
    folders.paths[watch] = folder;
    if (folders.paths.size() > kMaxWatchedFolders) return WalkEnd::TooMany;
    core::UniqueFd opened(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) continue;
    DIR* listing = ::fdopendir(opened.get());
    if (listing == nullptr) continue;
    (void)opened.release();
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == ".." || name == ".git") continue;
      bool is_folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat seen {};
        is_folder =
            ::fstatat(::dirfd(listing), entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(seen.st_mode);
      }
      if (!is_folder) continue;
      std::string child = joined(folder, name);
      if (!ignored.contains(child)) pending.push_back(std::move(child));
    }
    ::closedir(listing);
  }
  return WalkEnd::Done;
}

// What one read of the kernel's queue told.
struct News {
  bool changed = false;
  // The queue overflowed, or a folder moved (the paths below it are stale):
  // the watch is set up anew.
  bool rebuild = false;
  // The top itself went.
  bool gone = false;
  std::vector<std::string> new_folders;
};

News read_news(std::span<const char> bytes, Folders& folders) {
  News news;
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= bytes.size()) {
    inotify_event event{};
    std::memcpy(&event, bytes.data() + at, sizeof(inotify_event));
    const char* name_start = bytes.data() + at + sizeof(inotify_event);
    at += sizeof(inotify_event) + event.len;
    const std::string_view name =
        event.len == 0 ? std::string_view() : std::string_view(name_start, ::strnlen(name_start, event.len));
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      news.changed = news.rebuild = true;
      continue;
    }
    if (event.wd == folders.git_folder) {
      if ((event.mask & IN_IGNORED) != 0) news.rebuild = true;
      if (std::ranges::find(kGitFiles, name) != kGitFiles.end()) news.changed = true;
      continue;
    }
    const auto found = folders.paths.find(event.wd);
    if (found == folders.paths.end()) continue;
    if ((event.mask & IN_IGNORED) != 0) {
      if (found->second.empty()) news.gone = true;
      folders.paths.erase(found);
      continue;
    }
    if ((event.mask & IN_DELETE_SELF) != 0) {
      news.changed = true;
      continue;
    }
    if (name == ".git") continue;
    news.changed = true;
    if ((event.mask & IN_ISDIR) == 0) continue;
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) news.new_folders.push_back(joined(found->second, name));
    if ((event.mask & IN_MOVED_FROM) != 0) news.rebuild = true;
  }
  return news;
}

// One watched tree: the kernel's queue, the folders it watches and the
// buffer its news is read into.
struct Tree {
  Tree(asio::any_io_executor executor, int notices) : queue(std::move(executor), notices), bytes(kEventBytes) {}
  asio::posix::stream_descriptor queue;
  Folders folders;
  std::vector<char> bytes;
};

struct Entry {
  explicit Entry(fs::path folder) : root(std::move(folder)) {}
  const fs::path root;
  // The version is the generation.
  core::Watch<Phase> phase{Phase::Starting};
  // Guarded by the registry's mutex.
  std::size_t waiting = 0;
  core::SteadyTime last_wait{};
};

// The pieces of a NUL-separated listing, empty ones left out.
std::vector<std::string_view> nul_pieces(std::string_view listing) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    if (end > start) pieces.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

}  // namespace

namespace detail {

struct WorkTreeWatchRegistry {
  WorkTreeWatchRegistry(asio::any_io_executor executor_, const core::Clock& clock_, core::BlockingPool& blocking_,
                        WorkspaceChangesService service_)
      : executor(std::move(executor_)), clock(clock_), blocking(blocking_), service(std::move(service_)) {}

  asio::any_io_executor executor;
  const core::Clock& clock;
  core::BlockingPool& blocking;
  WorkspaceChangesService service;
  mutable std::mutex mutex;
  std::unordered_map<core::Uuid, std::shared_ptr<Entry>> entries;  // guarded by mutex

  // Forgets `entry` once nobody has waited on it for kWatchIdle, and tells
  // whether it is forgotten (also when another took its place): its task
  // then ends.
  bool forgotten(const core::Uuid& workspace, const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mutex);
    const auto found = entries.find(workspace);
    if (found == entries.end() || found->second != entry) return true;
    if (entry->waiting > 0 || clock.now_monotonic() - entry->last_wait < kWatchIdle) return false;
    entries.erase(found);
    return true;
  }
};

}  // namespace detail

namespace {

using Registry = detail::WorkTreeWatchRegistry;

// The first line of a successful run's answer.
std::optional<std::string> answer_of(const std::expected<GitOutput, GitFailure>& run) {
  if (!run || run->exit_code != 0) return std::nullopt;
  return first_line(decoded(run->stdout_bytes));
}

// Sets up the watch of the repository that holds `root`; nothing when it
// cannot be watched.
asio::awaitable<std::shared_ptr<Tree>> start_tree(std::shared_ptr<Registry> shared, fs::path root) {
  const auto& git = shared->service.git();
  if (!git) co_return nullptr;
  const pty::ReaperHandle& reaper = shared->service.reaper();
  auto topping = run_git(reaper, *git, root, {"rev-parse", "--show-toplevel"});
  const auto top_run = co_await std::move(topping);
  const auto top_line = answer_of(top_run);
  const auto top = top_line ? canonical_top(*top_line) : std::nullopt;
  if (!top) co_return nullptr;
  auto locating = run_git(reaper, *git, root, {"rev-parse", "--absolute-git-dir"});
  const auto git_folder_run = co_await std::move(locating);
  const auto git_folder = answer_of(git_folder_run);
  auto listing =
      run_git(reaper, *git, *top, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"});
  const auto ignoring = co_await std::move(listing);
  // A listing past the output cap says the tree is far too large to watch.
  if (!ignoring) co_return nullptr;
  std::unordered_set<std::string> ignored;
  if (ignoring->exit_code == 0) {
    for (std::string& folder : ignored_folders(ignoring->stdout_bytes)) ignored.insert(std::move(folder));
  }

  const int notices = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notices < 0) {
    core::log_info("changes.watch_unavailable", {{"error", std::string_view(std::strerror(errno))}});
    co_return nullptr;
  }
  auto tree = std::make_shared<Tree>(shared->executor, notices);
  tree->folders.top = *top;
  // The walk holds the tree itself: it runs to its end even when this task
  // is cancelled meanwhile.
  auto walk = [tree, notices, ignored = std::move(ignored), git_folder] {
    const WalkEnd end = watch_folders(notices, tree->folders, "", ignored);
    if (end == WalkEnd::Done && git_folder) {
      tree->folders.git_folder = ::inotify_add_watch(notices, git_folder->c_str(), kGitFolderEvents | kFolderFlags);
    }
    return end;
  };
  auto walking = core::run_blocking(shared->blocking, std::move(walk));
  const auto ended = co_await std::move(walking);
  if (!ended || *ended != WalkEnd::Done) {
    core::log_info("changes.watch_declined",
                   {{"reason", std::string_view(ended && *ended == WalkEnd::Refused ? "kernel" : "folders")}});
    co_return nullptr;
  }
  co_return tree;
}

// The folders of `made` that git does not ignore.
asio::awaitable<std::vector<std::string>> kept_folders(std::shared_ptr<Registry> shared, fs::path top,
                                                       std::vector<std::string> made) {
  std::vector<std::string> kept;
  const auto& git = shared->service.git();
  for (std::size_t start = 0; start < made.size(); start += kIgnoreQuestionPaths) {
    const std::size_t end = std::min(made.size(), start + kIgnoreQuestionPaths);
    // Asked as folders (a final "/"), one a line back, unquoted.
    std::vector<std::string> arguments = {"-c", "core.quotePath=false", "check-ignore", "--"};
    for (std::size_t i = start; i < end; ++i) arguments.push_back(made[i] + "/");
    std::unordered_set<std::string> ignored;
    if (git) {
      auto asking = run_git(shared->service.reaper(), *git, top, std::move(arguments));
      const auto answer = co_await std::move(asking);
      // 0: some are ignored, listed; 1: none is. A question that fails
      // leaves them watched, which costs only reads; so does a name git
      // writes quoted (one with a control character).
      if (answer && answer->exit_code == 0) {
        std::string_view listed = answer->stdout_bytes;
        while (!listed.empty()) {
          const std::size_t line_end = std::min(listed.find('\n'), listed.size());
          std::string_view line = listed.substr(0, line_end);
          if (line.ends_with('/')) ignored.emplace(line.substr(0, line.size() - 1));
          listed.remove_prefix(std::min(line_end + 1, listed.size()));
        }
      }
    }
    for (std::size_t i = start; i < end; ++i) {
      if (!ignored.contains(made[i])) kept.push_back(std::move(made[i]));
    }
  }
  co_return kept;
}

// One read of the queue, or nothing when it failed.
asio::awaitable<std::optional<News>> next_news(std::shared_ptr<Tree> tree) {
  auto reading = tree->queue.async_read_some(asio::buffer(tree->bytes), asio::as_tuple(asio::use_awaitable));
  auto [error, count] = co_await std::move(reading);
  if (error) co_return std::nullopt;
  co_return read_news(std::span<const char>(tree->bytes.data(), count), tree->folders);
}

// Watches the new folders `made` that git does not ignore.
asio::awaitable<WalkEnd> watch_made(std::shared_ptr<Registry> shared, std::shared_ptr<Tree> tree,
                                    std::vector<std::string> made) {
  auto asking = kept_folders(shared, tree->folders.top, std::move(made));
  std::vector<std::string> kept = co_await std::move(asking);
  auto walk = [tree, kept = std::move(kept)] {
    const int notices = tree->queue.native_handle();
    for (const std::string& folder : kept) {
      const WalkEnd end = watch_folders(notices, tree->folders, folder, {});
      if (end != WalkEnd::Done) return end;
    }
    return WalkEnd::Done;
  };
  auto walking = core::run_blocking(shared->blocking, std::move(walk));
  const auto ended = co_await std::move(walking);
  co_return ended ? *ended : WalkEnd::Refused;
}

asio::awaitable<void> wait_until_forgotten(std::shared_ptr<Registry> shared, core::Uuid workspace,
                                           std::shared_ptr<Entry> entry) {
  while (!shared->forgotten(workspace, entry)) {
    auto pausing = shared->clock.sleep_for(kWatchIdleCheck);
    co_await std::move(pausing);
  }
}

// Watches `entry`'s tree until nobody waits on it any more.
asio::awaitable<void> keep_watching(std::shared_ptr<Registry> shared, core::Uuid workspace,
                                    std::shared_ptr<Entry> entry) {
  for (bool first = true;; first = false) {
    if (!first) {
      // A burst of folder moves is set up for once.
      auto pausing = shared->clock.sleep_for(kWatchIdleCheck);
      co_await std::move(pausing);
      if (shared->forgotten(workspace, entry)) co_return;
    }
    auto starting = start_tree(shared, entry->root);
    std::shared_ptr<Tree> tree = co_await std::move(starting);
    if (tree == nullptr) break;
    // Also after setting up anew: the tree may have changed meanwhile.
    entry->phase.set(Phase::Watching);
    bool rebuild = false;
    bool unwatched = false;
    while (!rebuild && !unwatched) {
      auto reading = core::with_timeout(shared->clock, kWatchIdleCheck, next_news(tree));
      std::optional<std::optional<News>> read = co_await std::move(reading);
      if (shared->forgotten(workspace, entry)) co_return;
      if (!read) continue;
      if (!*read || (*read)->gone) {
        unwatched = true;
        continue;
      }
      News& news = **read;
      rebuild = news.rebuild;
      if (news.changed) entry->phase.set(Phase::Watching);
      if (rebuild || news.new_folders.empty()) continue;
      auto watching = watch_made(shared, tree, std::move(news.new_folders));
      if (co_await std::move(watching) != WalkEnd::Done) {
        core::log_info("changes.watch_declined", {{"reason", std::string_view("folders")}});
        unwatched = true;
        continue;
      }
      // What was written into the new folders before they were watched.
      entry->phase.set(Phase::Watching);
    }
    if (unwatched) break;
  }
  entry->phase.set(Phase::Unwatched);
  auto waiting = wait_until_forgotten(shared, workspace, entry);
  co_await std::move(waiting);
}

}  // namespace

VZ_DESCRIBE(kWorkTreeWatchView)

WorkTreeWatches::WorkTreeWatches(asio::any_io_executor executor, const core::Clock& clock, core::BlockingPool& blocking,
                                 WorkspaceChangesService service)
    : shared_(std::make_shared<Registry>(executor, clock, blocking, std::move(service))), tasks_(executor) {}

WorkTreeWatches::~WorkTreeWatches() = default;

asio::awaitable<WorkTreeWatchView> WorkTreeWatches::wait(core::Uuid workspace, fs::path root, std::uint64_t seen,
                                                         std::chrono::milliseconds wait) {
  std::shared_ptr<Registry> shared = shared_;
  std::shared_ptr<Entry> entry;
  bool started = false;
  {
    std::lock_guard lock(shared->mutex);
    auto& held = shared->entries[workspace];
    // A workspace whose folder moved is watched anew.
    if (!held || held->root != root) {
      held = std::make_shared<Entry>(root);
      started = true;
    }
    entry = held;
    ++entry->waiting;
  }
  if (started) tasks_.start(keep_watching(shared, workspace, entry), "changes.work_tree_watch");
  // The wait counts until it ends, also when it is cancelled.
  struct Leave {
    Registry& shared;
    Entry& entry;
    Leave(Registry& registry, Entry& held) : shared(registry), entry(held) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() {
      std::lock_guard lock(shared.mutex);
      --entry.waiting;
      entry.last_wait = shared.clock.now_monotonic();
    }
  } leave(*shared, *entry);

  auto now = entry->phase.snapshot();
  // A watch still starting has nothing to tell yet, whatever was seen.
  if ((now.version == seen || now.value == Phase::Starting) && wait.count() > 0) {
    auto waiting = core::with_timeout(shared->clock, wait, entry->phase.changed(now.version));
    (void)co_await std::move(waiting);
    now = entry->phase.snapshot();
  }
  co_return WorkTreeWatchView{.generation = now.version, .watching = now.value != Phase::Unwatched};
}

std::size_t WorkTreeWatches::kept() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->entries.size();
}

std::vector<std::string> ignored_folders(std::string_view listing) {
  std::vector<std::string> folders;
  for (std::string_view piece : nul_pieces(listing)) {
    if (piece.size() > 1 && piece.ends_with('/')) folders.emplace_back(piece.substr(0, piece.size() - 1));
  }
  return folders;
}

}  // namespace vz::terminals::changes
