/*
 * Keeps the bindings between resource ids, workspaces and root folders, and hands out the ids of
 * resources and entries. A resource is bound with its root entry in place, and listings add the
 * rest later. Lookups by workspace go through owned_resource, which tells an unknown id from one
 * held by another workspace. Nothing here locks or touches the file system: the caller holds the
 * registry and passes in a root that was checked beforehand. The seeded hash for paths and ids is
 * defined here too.
 */
#include "chat/files/files_resource_registry.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "libs/core/crypto.hpp"
#include "libs/core/try.hpp"

namespace vz::files {
namespace {

// The marker keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef unsigned __int128 Wide;

// The 128-bit product folded to 64 bits: the mixing step of wyhash.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  // One operand is widened before multiplying; a 64-bit product would lose its upper half.
  const Wide product = static_cast<Wide>(a) * b;
  // For a = 2^63 and b = 4 the product is 2^65: the low half is 0, the high half 2, and the result
  // 2.
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Drawn once, on first use, and then constant, as hash tables need equal keys to hash equally for
// as long as they live. Hashes can differ between runs, so they must not be stored.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::array<std::uint8_t, 8> bytes{};
    // Without the random source the seed is fixed: hashing still works.
    (void)core::fill_random(bytes);
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
  }();
  return seed;
}

constexpr std::uint64_t kOdd1 = 0xa0761d6478bd642full;
constexpr std::uint64_t kOdd2 = 0xe7037ed1a0b428dbull;

std::uint64_t seeded_hash(std::string_view bytes) {
  const std::uint64_t seed = process_seed();
  // The length goes into the state because the tail is padded with zeros: without it, "a" and "a"
  // followed by a zero byte would hash alike.
  std::uint64_t state = seed ^ (bytes.size() * kOdd1);
  std::size_t offset = 0;
  // Twenty bytes give two words, at offsets 0 and 8, and a tail of 4 bytes. The tail is at most 7
  // bytes long and so fits its 64-bit variable.
  for (; offset + 8 <= bytes.size(); offset += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + offset, 8);
    state = fold_multiply(state ^ word, kOdd2 ^ seed);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + offset, bytes.size() - offset);
  return fold_multiply(state ^ tail ^ kOdd1, kOdd2 ^ seed);
}

FilesEntryView root_view(const core::Uuid& root_entry_id, std::string display_name) {
  return {.entry_id = root_entry_id,
          .display_name = std::move(display_name),
          .kind = FilesEntryKind::Directory,
          .byte_size = std::nullopt};
}

// The root folder's name as the window shows it.
FilesResult<std::string> root_display_name(const std::filesystem::path& root) {
  // Copied into a string because filename() returns a temporary that is gone after this statement.
  const std::string name = root.filename().native();
  if (name.empty() || name == "." || name == "..") return std::unexpected(FilesRegistryError::RootUnusable);
  return safe_display_name(name);
}

}  // namespace

std::size_t SeededHash::operator()(std::string_view bytes) const noexcept { return seeded_hash(bytes); }

std::size_t SeededHash::operator()(const core::Uuid& id) const noexcept {
  const auto& bytes = id.bytes();
  return seeded_hash(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Only proposes an id. The caller must insert it before asking for another, or the next draw is
// not checked against it. Running out of draws is reported as EntryLimit.
FilesResult<core::Uuid> new_entry_id(const FilesEntryMap& entries) {
  if (entries.empty()) return core::Uuid::v4();
  for (int draw = 0; draw < kIdDraws; ++draw) {
    core::Uuid id = core::Uuid::v4();
    if (!entries.contains(id)) return id;
  }
  return std::unexpected(FilesRegistryError::EntryLimit);
}

// With an id, an existing binding is returned unchanged if workspace and root both match, so
// repeating the call is harmless; an unknown id is bound as given. Without an id, each call makes
// a new resource, even for a root that is already bound.
FilesResult<FilesResourceView> FilesResourceRegistry::ensure_checked_root(
    const core::Uuid& workspace_id, const std::filesystem::path& checked_root,
    const std::optional<core::Uuid>& resource_id) {
  if (workspace_id.is_nil()) return std::unexpected(FilesRegistryError::InvalidWorkspace);
  if (resource_id) {
    if (resource_id->is_nil()) return std::unexpected(FilesRegistryError::InvalidResource);
    auto found = resources_.find(*resource_id);
    if (found == resources_.end()) return bind_root(workspace_id, checked_root, *resource_id);
    const RegisteredFilesResource& resource = found->second;
    // Ownership is tested before the root, so another workspace does not learn whether its folder
    // matches.
    if (resource.workspace_id != workspace_id) return std::unexpected(FilesRegistryError::ResourceWorkspaceMismatch);
    if (resource.root != checked_root) return std::unexpected(FilesRegistryError::ResourceRootConflict);
    auto name = VZ_TRY(root_display_name(resource.root));
    return FilesResourceView{.resource_id = *resource_id, .root = root_view(resource.root_entry_id, std::move(name))};
  }
  for (int draw = 0; draw < kIdDraws; ++draw) {
    const core::Uuid fresh = core::Uuid::v4();
    // Only a taken id leads to another draw. Any failure of bind_root, such as a full registry, is
    // returned at once.
    if (!resources_.contains(fresh)) return bind_root(workspace_id, checked_root, fresh);
  }
  return std::unexpected(FilesRegistryError::ResourceIdUnavailable);
}

FilesResult<FilesResourceView> FilesResourceRegistry::bind_root(const core::Uuid& workspace_id,
                                                                const std::filesystem::path& checked_root,
                                                                const core::Uuid& resource_id) {
  if (resources_.size() >= kMaxFilesResources) return std::unexpected(FilesRegistryError::ResourceLimit);
  if (resources_.contains(resource_id)) return std::unexpected(FilesRegistryError::ResourceIdUnavailable);
  const core::Uuid root_entry_id = core::Uuid::v4();
  // The name is checked before anything is stored, so a refused root leaves the registry
  // unchanged.
  auto name = VZ_TRY(root_display_name(checked_root));
  RegisteredFilesResource resource{.root = checked_root,
                                   .entries = {},
                                   .paths = {},
                                   .workspace_id = workspace_id,
                                   .root_entry_id = root_entry_id,
                                   .generation = 0};
  resource.entries.emplace(root_entry_id, RegisteredFilesEntry{});
  // The root is found under the empty path, the same value that a top-level item has as its
  // parent.
  resource.paths.emplace(std::string(), root_entry_id);
  resources_.emplace(resource_id, std::move(resource));
  return FilesResourceView{.resource_id = resource_id, .root = root_view(root_entry_id, std::move(name))};
}

FilesResult<void> FilesResourceRegistry::remove(const core::Uuid& workspace_id, const core::Uuid& resource_id) {
  if (workspace_id.is_nil()) return std::unexpected(FilesRegistryError::InvalidWorkspace);
  // Called only for its checks; the pointer is not needed.
  VZ_TRY(owned_resource(workspace_id, resource_id));
  resources_.erase(resource_id);
  // Links to the closed resource go with it. The same id can be bound again later, and a link left
  // behind would then lead into the new binding.
  std::erase_if(link_resources_, [&](const auto& link) { return link.second == resource_id; });
  return {};
}

FilesResult<FilesEntryTarget> FilesResourceRegistry::file_target(const core::Uuid& workspace_id,
                                                                 const core::Uuid& resource_id,
                                                                 const core::Uuid& entry_id) const {
  auto found = target(workspace_id, resource_id, entry_id);
  if (found && found->entry.kind != FilesEntryKind::File) return std::unexpected(FilesRegistryError::NotRegularFile);
  return found;
}

// Refuses the root entry, recognised by its empty relative path, as if the id were unknown. Files
// and folders below the root both pass.
FilesResult<FilesEntryTarget> FilesResourceRegistry::entry_path_target(const core::Uuid& workspace_id,
                                                                       const core::Uuid& resource_id,
                                                                       const core::Uuid& entry_id) const {
  auto found = target(workspace_id, resource_id, entry_id);
  if (found && found->entry.relative_path.empty()) return std::unexpected(FilesRegistryError::EntryNotFound);
  return found;
}

// The pointer is borrowed from the registry and must not outlive the caller's hold on it, since
// remove destroys the resource.
const RegisteredFilesResource* FilesResourceRegistry::resource(const core::Uuid& resource_id) const {
  auto found = resources_.find(resource_id);
  return found == resources_.end() ? nullptr : &found->second;
}

// Does not look for a nil workspace id; the callers shown here test that first, to answer
// InvalidWorkspace.
FilesResult<RegisteredFilesResource*> FilesResourceRegistry::owned_resource(const core::Uuid& workspace_id,
                                                                            const core::Uuid& resource_id) {
  auto found = resources_.find(resource_id);
  if (found == resources_.end()) return std::unexpected(FilesRegistryError::ResourceNotFound);
  if (found->second.workspace_id != workspace_id) {
    return std::unexpected(FilesRegistryError::ResourceWorkspaceMismatch);
  }
  return &found->second;
}

FilesResult<const RegisteredFilesResource*> FilesResourceRegistry::owned_resource(const core::Uuid& workspace_id,
                                                                                  const core::Uuid& resource_id) const {
  // Casting away const is sound only while the other overload does nothing but look up. The
  // pointer becomes one to const again on return.
  return const_cast<FilesResourceRegistry*>(this)->owned_resource(workspace_id, resource_id);
}

// The common lookup behind file_target and entry_path_target, which each add one condition to its
// result. Checks run from workspace to resource to entry, and the first failure is the one
// reported.
FilesResult<FilesEntryTarget> FilesResourceRegistry::target(const core::Uuid& workspace_id,
                                                            const core::Uuid& resource_id,
                                                            const core::Uuid& entry_id) const {
  if (workspace_id.is_nil()) return std::unexpected(FilesRegistryError::InvalidWorkspace);
  auto owned = VZ_TRY(owned_resource(workspace_id, resource_id));
  const RegisteredFilesResource& resource = *owned;
  auto entry = resource.entries.find(entry_id);
  if (entry == resource.entries.end()) return std::unexpected(FilesRegistryError::EntryNotFound);
  return FilesEntryTarget{.root = resource.root,
                          .entry = entry->second,
                          .workspace_id = workspace_id,
                          .resource_id = resource_id,
                          .entry_id = entry_id};
}

}  // namespace vz::files
