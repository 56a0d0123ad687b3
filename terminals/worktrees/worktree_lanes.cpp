/*
 * Works out which lanes a repository has and what state each is in, without changing files, git
 * state or the database. A workspace id goes through root_for(), which yields a checked root;
 * view() then reads the owner's lane book and git's own list for that root and pairs the two by
 * folder. The list comes from listed(), which runs git and leaves the parsing to registrations(),
 * so the parser can be used on plain text. WorktreeLocks gives one mutex per root, but the
 * functions here don't take it: a caller that must keep a repository still holds the guard around
 * them.
 */
#include "terminals/worktrees/worktree_lanes.hpp"

#include <system_error>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/git/git.hpp"

namespace vz::terminals::worktrees {
namespace {

namespace fs = std::filesystem;
namespace git = tasks::execution::git;

// The path by its components, without "." and empty ones.
fs::path compared(const fs::path& path) {
  // A trailing slash leaves an empty last component after normalising, so "/r/./a/" and "/r/a"
  // would be two map keys without this filter. The work is on text alone, so the folder need not
  // exist.
  fs::path key;
  for (const fs::path& part : path.lexically_normal()) {
    if (!part.empty() && part != ".") key /= part;
  }
  return key;
}

// The order decides when several states apply: a locked lane reads "locked" whatever its branch,
// and a missing workspace counts once the branch is right. A detached worktree has no branch, so
// it compares unequal and reads "changed".
std::string status_of(const persistence::worktrees::ManualLane& lane, const WorktreeRegistration* registration) {
  if (registration == nullptr) return "missing";
  if (registration->locked) return "locked";
  if (registration->branch == lane_branch(lane.slug)) return lane.workspace_id ? "ready" : "recoveryRequired";
  return "changed";
}

namespace codec = core::codec;

constexpr auto kLaneView = codec::record<ManualLaneView>(
    "ManualLaneView", codec::field("id", &ManualLaneView::id, codec::UuidText{}),
    codec::field("slug", &ManualLaneView::slug), codec::field("branch", &ManualLaneView::branch),
    codec::field("workspaceId", &ManualLaneView::workspace_id, codec::UuidText{}),
    codec::field("status", &ManualLaneView::status));

constexpr auto kView = codec::record<ManualWorktreesView>(
    "ManualWorktreesView", codec::field("schemaVersion", &ManualWorktreesView::schema_version),
    codec::field("lanes", &ManualWorktreesView::lanes, codec::array_of(codec::nested(kLaneView))),
    codec::field("externalCount", &ManualWorktreesView::external_count));

}  // namespace

VZ_DESCRIBE(kLaneView)
VZ_DESCRIBE(kView)

bool valid_slug(std::string_view slug) {
  // The empty test comes first because front() and back() are undefined on an empty view.
  if (slug.empty() || slug.size() > persistence::worktrees::kMaxSlugBytes || slug.front() == '-' ||
      slug.back() == '-') {
    return false;
  }
  for (const char c : slug) {
    // The slug becomes both a folder name and the end of a branch name, so "/", "." and upper case
    // stay out.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string lane_branch(std::string_view slug) { return std::string(kBranchPrefix) + std::string(slug); }

std::string to_json(const ManualWorktreesView& view) { return kView.write(view).dump(); }

boost::asio::awaitable<WorktreeLocks::Guard> WorktreeLocks::lock(fs::path root) {
  Guard guard;
  {
    const std::scoped_lock hold(mutex_);
    // Erases the entries whose mutex has gone, which keeps the map from growing with each
    // repository seen.
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    const fs::path key = compared(root);
    // The last holder may let go between the erase above and this lock(), so the pointer is what
    // gets tested next, not whether an entry was found.
    if (auto found = locks_.find(key); found != locks_.end()) guard.mutex_ = found->second.lock();
    if (!guard.mutex_) {
      guard.mutex_ = std::make_shared<core::AsyncMutex>();
      locks_[key] = guard.mutex_;
    }
  }
  // Awaited after the registry mutex is released, so a long wait for one repository doesn't block
  // lookups of others. The guard already shares the mutex while it waits, so the entry stays live
  // and later callers queue on the same one.
  guard.guard_ = co_await guard.mutex_->lock();
  co_return guard;
}

std::size_t WorktreeLocks::entries() const {
  const std::scoped_lock hold(mutex_);
  return locks_.size();
}

boost::asio::awaitable<std::expected<fs::path, Refusal>> root_for(WorktreeContext context, core::Uuid workspace_id) {
  auto resolving = persistence::resolve_workspace_root(context.persistence, workspace_id, context.home);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(kNotUpdated);
  const fs::path root = std::move(*resolved);
  std::error_code error;
  // symlink_status() looks at the link itself, so a root that is a link to a folder is refused as
  // redirected.
  const fs::file_status own = fs::symlink_status(root, error);
  if (error) co_return std::unexpected(kNotUpdated);
  if (own.type() != fs::file_type::directory) co_return std::unexpected(kRedirected);
  const fs::file_status dot_git = fs::symlink_status(root / ".git", error);
  // Having no `.git` and having one of the wrong kind are told apart: the first is "not updated",
  // a file or link is "redirected".
  if (error || dot_git.type() == fs::file_type::not_found) co_return std::unexpected(kNotUpdated);
  if (dot_git.type() != fs::file_type::directory) co_return std::unexpected(kRedirected);
  auto asking = git::repository_root(context.reaper, root);
  const std::optional<std::string> top = co_await std::move(asking);
  if (!top) co_return std::unexpected(kNoRepository);
  // Git passes over a `.git` folder that is no repository and answers with the outer one, so its
  // answer has to be compared with the root.
  if (!git::same_path(root, *top)) co_return std::unexpected(kNestedFolder);
  co_return root;
}

std::expected<std::vector<WorktreeRegistration>, Refusal> registrations(std::string_view output) {
  if (!core::is_valid_utf8(output)) return std::unexpected(kNotUpdated);
  std::vector<WorktreeRegistration> list;
  std::size_t start = 0;
  while (start <= output.size()) {
    // The last field may lack its NUL; find() then gives npos and the minimum cuts it at the end
    // of the output.
    const std::size_t end = std::min(output.find('\0', start), output.size());
    const std::string_view field = output.substr(start, end - start);
    start = end + 1;
    if (field.starts_with("worktree ")) {
      // Checked before adding, so 256 entries pass and a 257th refuses the whole list instead of
      // shortening it.
      if (list.size() == kMaxRegistrations) return std::unexpected(kNotUpdated);
      list.push_back({std::string(field.substr(9)), std::nullopt, false});
    } else if (!list.empty()) {
      // Fields belong to the latest "worktree " line. "branch refs/heads/zenth/b" loses 18
      // characters and gives "zenth/b"; "branch refs/tags/v1" leaves the branch unset.
      if (field.starts_with("branch refs/heads/")) {
        list.back().branch = std::string(field.substr(18));
      } else if (field == "locked" || field == "prunable" || field.starts_with("locked ") ||
                 field.starts_with("prunable ")) {
        list.back().locked = true;
      }
    }
    if (end == output.size()) break;
  }
  // Git lists the main worktree too, so a list without entries can't be a real answer.
  if (list.empty()) return std::unexpected(kNotUpdated);
  return list;
}

boost::asio::awaitable<std::expected<std::vector<WorktreeRegistration>, Refusal>> listed(pty::ReaperHandle reaper,
                                                                                         fs::path root) {
  auto running = git::run(std::move(reaper), root, {"worktree", "list", "--porcelain", "-z"});
  auto output = co_await std::move(running);
  if (!output || !git::succeeded(*output)) co_return std::unexpected(kNotUpdated);
  co_return registrations(output->stdout_bytes);
}

// The result points into `list`, which must outlive it and stay unchanged.
const WorktreeRegistration* registration_of(const std::vector<WorktreeRegistration>& list, const fs::path& folder) {
  for (const WorktreeRegistration& registration : list) {
    if (git::same_path(registration.path, folder)) return &registration;
  }
  return nullptr;
}

boost::asio::awaitable<std::expected<ManualWorktreesView, Refusal>> view(WorktreeContext context, std::string owner,
                                                                         core::Uuid workspace_id, fs::path root) {
  auto reading = persistence::worktrees::manual_lanes(context.persistence, std::move(owner), workspace_id);
  auto book = co_await std::move(reading);
  if (!book) co_return std::unexpected(kNeedsRecovery);
  auto listing = listed(context.reaper, root);
  auto list = co_await std::move(listing);
  if (!list) co_return std::unexpected(list.error());
  ManualWorktreesView shown;
  std::uint64_t found = 0;
  for (const persistence::worktrees::ManualLane& lane : book->lanes) {
    const WorktreeRegistration* registration = registration_of(*list, git::worktree_directory(root, lane.slug));
    if (registration != nullptr) ++found;
    shown.lanes.push_back(
        {lane.id, lane.slug, lane_branch(lane.slug), lane.workspace_id, status_of(lane, registration)});
  }
  const std::uint64_t total = list->size();
  // The main worktree is neither a lane nor external, hence the extra one: 4 listed and 1 matched
  // give 2. The comparison comes first because the counts are unsigned and would wrap.
  shown.external_count = total > found + 1 ? total - found - 1 : 0;
  co_return shown;
}

std::expected<fs::path, Refusal> lane_path(const fs::path& root, std::string_view slug) {
  // `.worktrees` has to be there already, while the slug's own folder may be absent. The detailed
  // reason is folded into one refusal.
  auto checked = git::checked_worktree_directory(root, slug, git::WorktreesFolder::MustExist);
  if (!checked) return std::unexpected(kNotUpdated);
  return std::move(*checked);
}

}  // namespace vz::terminals::worktrees
