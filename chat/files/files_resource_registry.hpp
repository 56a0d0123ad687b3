#pragma once

// The Files pane's registry of opaque ids: each resource stands for one
// checked workspace root, each entry for a folder or file listed below it,
// so that no path ever crosses the command surface. It lives in memory
// only; after a restart every id is unknown, and a resource id from before
// binds again under the same id.
//
// The registry has no lock and never touches the file system: the
// application keeps its one registry behind a mutex (files_pane.hpp) and
// takes it for one operation at a time, while every file-system step (the
// root check, entry resolution, the listing scan, reads and saves) runs
// outside it, on the blocking pool. The phone's private registries belong
// to one request each and are used without a lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/files/files_entry.hpp"
#include "chat/files/files_paths.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"

namespace vz::files {

inline constexpr std::size_t kMaxFilesResources = 256;
// Fresh ids drawn before a taken one is given up.
inline constexpr int kIdDraws = 8;

struct FilesRegistryLimits {
  std::uint64_t max_listing_entries = 2'000;
  std::uint64_t max_resource_entries = 8'192;  // the root entry counts
};

// Hashing seeded once per process at random, so that names in a workspace
// (or ids a window sends) cannot be chosen to collide.
struct SeededHash {
  std::size_t operator()(std::string_view bytes) const noexcept;
  std::size_t operator()(const core::Uuid& id) const noexcept;
};

using FilesEntryMap = std::unordered_map<core::Uuid, RegisteredFilesEntry, SeededHash>;
using FilesPathMap = std::unordered_map<std::string, core::Uuid, SeededHash>;

struct RegisteredFilesResource {
  std::filesystem::path root;  // canonical, as check_workspace_root gave it
  FilesEntryMap entries;       // the root entry included
  FilesPathMap paths;          // the inverse of entries
  core::Uuid workspace_id;
  core::Uuid root_entry_id;
  // Raised by every listing plan, saturating.
  std::uint64_t generation = 0;
};

// The reply of ensure_files_resource: {schemaVersion 1, resourceId, root}.
struct FilesResourceView {
  std::uint16_t schema_version = 1;
  core::Uuid resource_id;
  FilesEntryView root;
};
VZ_DESCRIBED(FilesResourceView);

struct FilesLinkRegistration {
  core::Uuid resource_id;
  core::Uuid entry_id;
};

// A listing's plan: what the scan needs, copied under the lock.
struct FilesDirectoryScan;
struct FilesDirectoryScanned;
struct FilesListingView;

// An id not yet a key of `entries` (a resource's), or EntryLimit after
// kIdDraws taken ones.
FilesResult<core::Uuid> new_entry_id(const FilesEntryMap& entries);

class FilesResourceRegistry {
 public:
  explicit FilesResourceRegistry(FilesRegistryLimits limits = {}) : limits_(limits) {}

  // Confirms the resource of `resource_id` (same workspace, same root) or
  // binds the checked root under that id, or under a fresh one when none
  // is given. `checked_root` comes from check_workspace_root.
  FilesResult<FilesResourceView> ensure_checked_root(const core::Uuid& workspace_id,
                                                     const std::filesystem::path& checked_root,
                                                     const std::optional<core::Uuid>& resource_id);
  FilesResult<FilesResourceView> bind_root(const core::Uuid& workspace_id, const std::filesystem::path& checked_root,
                                           const core::Uuid& resource_id);
  // Drops the resource with its entries and its link mapping.
  FilesResult<void> remove(const core::Uuid& workspace_id, const core::Uuid& resource_id);

  // A file entry's target; folders (the root included) are NotRegularFile.
  FilesResult<FilesEntryTarget> file_target(const core::Uuid& workspace_id, const core::Uuid& resource_id,
                                            const core::Uuid& entry_id) const;
  // Any entry's target but the root's (EntryNotFound).
  FilesResult<FilesEntryTarget> entry_path_target(const core::Uuid& workspace_id, const core::Uuid& resource_id,
                                                  const core::Uuid& entry_id) const;

  // The file entry's text view (files_text.hpp), read while the caller
  // holds the registry: for a registry its caller holds alone. Blocks.
  FilesResult<FilesTextView> read_text(const core::Uuid& workspace_id, const core::Uuid& resource_id,
                                       const core::Uuid& entry_id) const;

  // A listing in three steps (files_directory_listing.hpp): the plan raises
  // the resource's generation; the scan runs without the registry; the
  // commit brings the entries in line with what the scan saw, unless a
  // newer listing of the folder committed first.
  FilesResult<FilesDirectoryScan> plan_directory_listing(const core::Uuid& workspace_id, const core::Uuid& resource_id,
                                                         const std::optional<core::Uuid>& folder_entry_id);
  FilesResult<FilesListingView> commit_directory_listing(const FilesDirectoryScanned& scanned);
  // All three at once, for a registry its caller holds alone. Blocks.
  FilesResult<FilesListingView> list_directory(const core::Uuid& workspace_id, const core::Uuid& resource_id,
                                               const std::optional<core::Uuid>& folder_entry_id);

  // The file a link resolved to, registered in the workspace's one link
  // resource (bound again when the workspace's root changed): the same
  // file keeps its entry id, a folder entry of that path goes with what is
  // below it, and a full resource first drops every entry but its root.
  // Checks a new link resource's root on the file system, under the lock.
  FilesResult<FilesLinkRegistration> register_link_file(const core::Uuid& workspace_id,
                                                        const std::filesystem::path& root,
                                                        const std::filesystem::path& relative_path);

  const FilesRegistryLimits& limits() const { return limits_; }
  std::size_t resource_count() const { return resources_.size(); }
  const RegisteredFilesResource* resource(const core::Uuid& resource_id) const;

 private:
  // The resource of that id bound for that workspace.
  FilesResult<RegisteredFilesResource*> owned_resource(const core::Uuid& workspace_id, const core::Uuid& resource_id);
  FilesResult<const RegisteredFilesResource*> owned_resource(const core::Uuid& workspace_id,
                                                             const core::Uuid& resource_id) const;
  // The workspace's link resource for `root`, bound anew when it is gone
  // or has another root.
  FilesResult<core::Uuid> link_resource(const core::Uuid& workspace_id, const std::filesystem::path& root);
  FilesResult<FilesEntryTarget> target(const core::Uuid& workspace_id, const core::Uuid& resource_id,
                                       const core::Uuid& entry_id) const;

  std::unordered_map<core::Uuid, RegisteredFilesResource, SeededHash> resources_;
  // For each workspace, the resource its file links use.
  std::unordered_map<core::Uuid, core::Uuid, SeededHash> link_resources_;
  FilesRegistryLimits limits_;
};

}  // namespace vz::files
