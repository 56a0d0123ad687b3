/*
 * Plans and scans the listing of one folder, and chains both with the commit for callers that want
 * it in one call. The plan is a copy of the folder's entry and the limits, so the scan works from
 * that copy and the disk alone, and its result carries the plan along for the commit. An item that
 * may not be shown is skipped silently, whereas a failed read, too many items or too great a depth
 * fail the whole listing.
 */
#include "chat/files/files_directory_listing.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <unordered_set>

#include <dirent.h>
#include <sys/stat.h>

#include "chat/files/files_resource_registry.hpp"
#include "libs/core/try.hpp"
#include "platform/desktop/files_edit_current.hpp"

namespace vz::files {
namespace {

using Directory = std::unique_ptr<DIR, int (*)(DIR*)>;

// Sticks at the maximum instead of wrapping to 0, so a later plan never gets a smaller generation
// than an earlier one. The test subtracts, so it cannot overflow itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The next item of the stream, "." and ".." left out; null at its end.
// errno tells a failed read from the end.
const dirent* next_item(DIR* directory) {
  for (;;) {
    // readdir leaves errno alone at the end of the stream, so a value left by earlier calls would
    // look like a failed read. It is cleared before each read for that reason.
    errno = 0;
    const dirent* item = ::readdir(directory);
    if (item == nullptr) return nullptr;
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") return item;
  }
}

// An item as the listing shows it, or nothing when it may not be shown.
std::optional<ScannedFilesEntry> scanned_item(const FilesDirectoryScan& plan, std::string_view raw_name) {
  auto name = safe_display_name(raw_name);
  if (!name) return std::nullopt;
  std::string relative = join_relative(plan.folder.relative_path, *name);
  // The limit holds for the joined path: a folder path of 4,000 bytes and a name of 100 make 4,101
  // with the slash, and the item is left out.
  if (relative.size() > kMaxRelativePathBytes) return std::nullopt;
  // Kind and size come from the resolved target, while the entry keeps the path it was found
  // under. A link to a 3-byte file inside the root thus shows as a 3-byte file with the link's
  // name.
  auto resolved = canonicalize_contained_descendant(plan.root, plan.root / relative);
  if (!resolved) return std::nullopt;
  struct stat info {};
  if (::stat(resolved->c_str(), &info) != 0) return std::nullopt;
  ScannedFilesEntry entry{.byte_size = std::nullopt,
                          .relative_path = std::move(relative),
                          .display_name = std::move(*name),
                          .depth = plan.folder.depth + 1};
  if (S_ISDIR(info.st_mode)) {
    entry.kind = FilesEntryKind::Directory;
  } else if (S_ISREG(info.st_mode)) {
    entry.kind = FilesEntryKind::File;
    entry.byte_size = shown_byte_size(static_cast<std::uint64_t>(info.st_size));
  } else {
    return std::nullopt;  // devices, sockets, pipes
  }
  return entry;
}

struct ReadItems {
  std::vector<ScannedFilesEntry> kept;
  bool save_temporaries = false;  // seen, and never shown
};

// The items of an open folder, counted against the plan's limit.
FilesResult<ReadItems> read_items(const FilesDirectoryScan& plan, DIR* directory) {
  ReadItems items;
  std::uint64_t count = 0;
  while (const dirent* item = next_item(directory)) {
    // Counted before anything is left out, so pipes and save temporaries use up the limit too.
    // With a limit of 2,000 the 2,001st item ends the listing, and no partial result is returned.
    if (++count > plan.item_limit) return std::unexpected(FilesRegistryError::ListingLimit);
    if (platform::is_save_temporary(item->d_name)) {
      items.save_temporaries = true;
    } else if (auto entry = scanned_item(plan, item->d_name)) {
      items.kept.push_back(std::move(*entry));
    }
  }
  // Still holds what the last readdir left, so no call may come between the loop and this test.
  if (errno != 0) return std::unexpected(FilesRegistryError::Io);
  return items;
}

}  // namespace

FilesResult<FilesDirectoryScanned> FilesDirectoryScan::scan() const {
  // The folder may have moved or gone since the plan was made, so its path is resolved again.
  auto folder_path = VZ_TRY(resolve_registered_entry(root, folder));
  struct stat info {};
  if (::stat(folder_path.c_str(), &info) != 0) return std::unexpected(FilesRegistryError::Io);
  if (!S_ISDIR(info.st_mode)) return std::unexpected(FilesRegistryError::NotDirectory);
  // Keeps the depth + 1 below from wrapping to 0, which would pass the depth check.
  if (folder.depth == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(FilesRegistryError::DepthLimit);
  }
  Directory directory(::opendir(folder_path.c_str()), &::closedir);
  if (!directory) return std::unexpected(FilesRegistryError::Io);
  FilesDirectoryScanned scanned{.plan = *this, .entries = {}};
  if (folder.depth + 1 > kMaxEntryDepth) {
    // Nothing may be registered that deep: only an empty folder lists.
    if (next_item(directory.get()) != nullptr || errno != 0) return std::unexpected(FilesRegistryError::DepthLimit);
    return scanned;
  }
  auto items = VZ_TRY(read_items(*this, directory.get()));
  // Saves that a kill cut short left these; whatever no save holds goes.
  if (items.save_temporaries) {
    // Inside this statement the name folder means the opened parent and hides the member. If it
    // cannot be opened, the clean-up is skipped and the listing goes on.
    if (auto folder = platform::EditParent::open(folder_path)) folder->remove_stale_temporaries();
  }
  std::stable_sort(items.kept.begin(), items.kept.end(), [](const ScannedFilesEntry& a, const ScannedFilesEntry& b) {
    return a.display_name < b.display_name;
  });
  scanned.entries = std::move(items.kept);
  return scanned;
}

FilesResult<FilesDirectoryScan> FilesResourceRegistry::plan_directory_listing(
    const core::Uuid& workspace_id, const core::Uuid& resource_id, const std::optional<core::Uuid>& folder_entry_id) {
  if (workspace_id.is_nil()) return std::unexpected(FilesRegistryError::InvalidWorkspace);
  auto owned = VZ_TRY(owned_resource(workspace_id, resource_id));
  RegisteredFilesResource& resource = *owned;
  const core::Uuid folder_id = folder_entry_id.value_or(resource.root_entry_id);
  auto folder = resource.entries.find(folder_id);
  if (folder == resource.entries.end()) return std::unexpected(FilesRegistryError::EntryNotFound);
  if (folder->second.kind != FilesEntryKind::Directory) return std::unexpected(FilesRegistryError::NotDirectory);
  // Raised only once the checks above have passed, so a refused request does not make listings
  // under way look older. The number belongs to the whole resource, not to one folder.
  resource.generation = saturating_add(resource.generation, 1);
  return FilesDirectoryScan{.root = resource.root,
                            .folder = folder->second,
                            .workspace_id = workspace_id,
                            .resource_id = resource_id,
                            .folder_entry_id = folder_id,
                            .generation = resource.generation,
                            .item_limit = limits_.max_listing_entries};
}

// Reads the file system within this call, on the caller's thread. The first step to fail ends it,
// and a generation already raised by the plan stays raised.
FilesResult<FilesListingView> FilesResourceRegistry::list_directory(const core::Uuid& workspace_id,
                                                                    const core::Uuid& resource_id,
                                                                    const std::optional<core::Uuid>& folder_entry_id) {
  auto plan = VZ_TRY(plan_directory_listing(workspace_id, resource_id, folder_entry_id));
  auto scanned = VZ_TRY(plan.scan());
  return commit_directory_listing(scanned);
}

}  // namespace vz::files
