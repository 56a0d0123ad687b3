// The commit of a listing (files_directory_listing.hpp): the registry's
// side of step 3, under the caller's hold on the registry.

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "chat/files/files_directory_listing.hpp"
#include "chat/files/files_resource_registry.hpp"
#include "libs/core/try.hpp"

namespace vz::files {
namespace {

using PathSet = std::unordered_set<std::string_view, SeededHash>;
using ListedKinds = std::unordered_map<std::string_view, FilesEntryKind, SeededHash>;

// Compares against the room left under the maximum instead of adding first, since an unsigned sum
// would wrap. With a at the maximum and b = 1 the result stays at the maximum, so an entry-limit
// test on it cannot pass through wraparound.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// "docs/a.txt" gives "docs". A top-level "a.txt" gives the empty path, which is the path the root
// entry is registered under. The view points into the argument's own text.
std::string_view parent_of(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
}

// The first `depth` components of a path (all of a shallower one).
std::string_view leading_components(std::string_view path, std::uint64_t depth) {
  // For "a/b/c" and depth 2 the loop runs once and moves start past the first slash to 2; the next
  // slash is at 3, so the result is "a/b". Depth 0 acts like depth 1.
  std::size_t start = 0;
  for (std::uint64_t seen = 1; seen < depth; ++seen) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return path;
    start = slash + 1;
  }
  const std::size_t end = path.find('/', start);
  return end == std::string_view::npos ? path : path.substr(0, end);
}

// The folder's registered children that the scan no longer shows as they
// were: vanished, or changed between file and folder.
PathSet gone_children(const RegisteredFilesResource& resource, const RegisteredFilesEntry& folder,
                      const ListedKinds& listed) {
  const std::uint64_t child_depth = saturating_sum(folder.depth, 1);
  PathSet gone(0, SeededHash{});
  for (const auto& [id, entry] : resource.entries) {
    // The depth test is the cheap one and comes first. It also keeps the root from counting as its
    // own child, because the parent of the empty path is the empty path again.
    if (entry.depth != child_depth || parent_of(entry.relative_path) != folder.relative_path) continue;
    auto shown = listed.find(entry.relative_path);
    if (shown == listed.end() || shown->second != entry.kind) gone.insert(entry.relative_path);
  }
  return gone;
}

// Every entry at or below a gone child.
std::vector<core::Uuid> entries_to_drop(const RegisteredFilesResource& resource, const RegisteredFilesEntry& folder,
                                        const PathSet& gone) {
  std::vector<core::Uuid> dropped;
  if (gone.empty()) return dropped;
  const std::uint64_t child_depth = saturating_sum(folder.depth, 1);
  for (const auto& [id, entry] : resource.entries) {
    // Leaves out the listed folder itself, its siblings and everything above, so a commit cannot
    // drop the folder it is about to stamp.
    if (entry.depth < child_depth) continue;
    // Cuts the path back to the child's level and looks that up. With "docs" listed and "docs/old"
    // gone, "docs/old/x.txt" is cut to "docs/old" and dropped, while "docs/older" stays because
    // whole components are compared.
    if (gone.contains(leading_components(entry.relative_path, child_depth))) dropped.push_back(id);
  }
  return dropped;
}

// Relies on both maps being kept in step: an id found in paths must exist in entries, or at()
// throws.
bool registered_as(const RegisteredFilesResource& resource, const std::string& path, FilesEntryKind kind) {
  auto id = resource.paths.find(path);
  return id != resource.paths.end() && resource.entries.at(id->second).kind == kind;
}

// Registers every scanned entry whose path is not registered yet.
FilesResult<void> register_new(RegisteredFilesResource& resource, const std::vector<ScannedFilesEntry>& scanned) {
  for (const ScannedFilesEntry& item : scanned) {
    // Tests the path alone, so an entry registered with another kind keeps its id and kind. A path
    // that occurs twice in the scan is registered once.
    if (resource.paths.contains(item.relative_path)) continue;
    auto id = VZ_TRY(new_entry_id(resource.entries));
    resource.entries.emplace(
        id, RegisteredFilesEntry{
                .relative_path = item.relative_path, .depth = item.depth, .listed_generation = 0, .kind = item.kind});
    resource.paths.emplace(item.relative_path, id);
  }
  return {};
}

// The views of the scanned entries that stand registered with their kind.
FilesResult<FilesListingView> listing_view(const RegisteredFilesResource& resource, const FilesDirectoryScan& plan,
                                           const std::vector<ScannedFilesEntry>& scanned) {
  FilesListingView view{.resource_id = plan.resource_id, .parent_entry_id = plan.folder_entry_id, .entries = {}};
  view.entries.reserve(scanned.size());
  for (const ScannedFilesEntry& item : scanned) {
    auto id = resource.paths.find(item.relative_path);
    // Both commits call register_new first, so a path that is still unknown here ends the listing
    // with an error instead of a view without an id.
    if (id == resource.paths.end()) return std::unexpected(FilesRegistryError::EntryNotFound);
    if (resource.entries.at(id->second).kind != item.kind) continue;  // left out by a stale commit
    view.entries.push_back(FilesEntryView{
        .entry_id = id->second, .display_name = item.display_name, .kind = item.kind, .byte_size = item.byte_size});
  }
  return view;
}

// Works out what goes and what comes, checks the limit, and only then changes the maps, so a
// listing refused for its size leaves the resource as it was. Entries that are still shown with
// the same kind keep their ids.
FilesResult<FilesListingView> fresh_commit(RegisteredFilesResource& resource, const FilesDirectoryScanned& scanned,
                                           std::uint64_t max_entries) {
  const FilesDirectoryScan& plan = scanned.plan;
  ListedKinds listed(0, SeededHash{});
  for (const ScannedFilesEntry& item : scanned.entries) listed.emplace(item.relative_path, item.kind);
  // Holds ids rather than views. The path views in the set of gone children point into the
  // registry's entries and are finished with before any of those entries is erased.
  const std::vector<core::Uuid> dropped =
      entries_to_drop(resource, plan.folder, gone_children(resource, plan.folder, listed));
  std::uint64_t added = 0;
  for (const ScannedFilesEntry& item : scanned.entries) {
    // A child that changed kind counts here and among the dropped ones. If a folder with two
    // entries below it became a file, 10 registered entries lose 3 and gain 1, which makes 8.
    if (!registered_as(resource, item.relative_path, item.kind)) ++added;
  }
  const std::uint64_t kept = resource.entries.size() > dropped.size() ? resource.entries.size() - dropped.size() : 0;
  if (saturating_sum(kept, added) > max_entries) return std::unexpected(FilesRegistryError::EntryLimit);
  for (const core::Uuid& id : dropped) {
    auto entry = resource.entries.find(id);
    // The path must go first, since it is read from the entry that the next line destroys.
    resource.paths.erase(entry->second.relative_path);
    resource.entries.erase(entry);
  }
  if (auto registered = register_new(resource, scanned.entries); !registered) {
    return std::unexpected(registered.error());
  }
  // Stamped after the registrations succeeded. From here on a scan with a lower generation takes
  // the stale path.
  resource.entries.at(plan.folder_entry_id).listed_generation = plan.generation;
  return listing_view(resource, plan, scanned.entries);
}

// Only adds. The scan is older than what is registered, so a path it lacks may have appeared
// since, and removing it would undo the newer listing. The folder's generation stays as it is for
// the same reason.
FilesResult<FilesListingView> stale_commit(RegisteredFilesResource& resource, const FilesDirectoryScanned& scanned,
                                           std::uint64_t max_entries) {
  std::uint64_t added = 0;
  for (const ScannedFilesEntry& item : scanned.entries) {
    // Counts by path only, to match register_new, which skips a registered path whatever its kind.
    if (!resource.paths.contains(item.relative_path)) ++added;
  }
  if (saturating_sum(resource.entries.size(), added) > max_entries) {
    return std::unexpected(FilesRegistryError::EntryLimit);
  }
  if (auto registered = register_new(resource, scanned.entries); !registered) {
    return std::unexpected(registered.error());
  }
  return listing_view(resource, scanned.plan, scanned.entries);
}

}  // namespace

FilesResult<FilesListingView> FilesResourceRegistry::commit_directory_listing(const FilesDirectoryScanned& scanned) {
  const FilesDirectoryScan& plan = scanned.plan;
  if (plan.workspace_id.is_nil()) return std::unexpected(FilesRegistryError::InvalidWorkspace);
  auto owned = VZ_TRY(owned_resource(plan.workspace_id, plan.resource_id));
  RegisteredFilesResource& resource = *owned;
  // The id was closed and bound again elsewhere meanwhile.
  if (resource.root != plan.root) return std::unexpected(FilesRegistryError::ResourceNotFound);
  // The folder may have been dropped by a listing of one of its parents while the scan ran, so id,
  // kind, depth and path are all compared with the plan.
  auto folder = resource.entries.find(plan.folder_entry_id);
  if (folder == resource.entries.end() || folder->second.kind != FilesEntryKind::Directory ||
      folder->second.depth != plan.folder.depth || folder->second.relative_path != plan.folder.relative_path) {
    return std::unexpected(FilesRegistryError::EntryNotFound);
  }
  // A newer listing of this folder committed first.
  if (folder->second.listed_generation > plan.generation) {
    return stale_commit(resource, scanned, limits_.max_resource_entries);
  }
  return fresh_commit(resource, scanned, limits_.max_resource_entries);
}

}  // namespace vz::files
