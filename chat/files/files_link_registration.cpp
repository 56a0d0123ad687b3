// The registry's side of file links (files_resource_registry.hpp): one link
// resource per workspace, holding the files links resolved to.

#include <string>

#include "chat/files/files_resource_registry.hpp"
#include "libs/core/try.hpp"

namespace vz::files {
namespace {

// The relative path's names joined with "/", when every one is plain.
std::optional<std::string> plain_relative_text(const std::filesystem::path& relative, std::size_t& count) {
  std::string text;
  count = 0;
  for (const std::filesystem::path& component : relative) {
    const std::string& name = component.native();
    // Iterating a path yields "/" for an absolute one and an empty last component for a trailing
    // slash, so "/a" and "docs/" are both refused. An empty path yields nothing at all and returns
    // empty text with a count of 0, which the caller must check.
    if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
    if (!text.empty()) text += '/';
    text += name;
    ++count;
  }
  return text;
}

// Calls doomed with the path and the id for both maps, so that one condition removes the same
// entries from each and the two stay in step.
void drop_entries(RegisteredFilesResource& resource, const auto& doomed) {
  std::erase_if(resource.paths, [&](const auto& item) { return doomed(item.first, item.second); });
  std::erase_if(resource.entries, [&](const auto& item) { return doomed(item.second.relative_path, item.first); });
}

}  // namespace

FilesResult<core::Uuid> FilesResourceRegistry::link_resource(const core::Uuid& workspace_id,
                                                             const std::filesystem::path& root) {
  if (auto linked = link_resources_.find(workspace_id); linked != link_resources_.end()) {
    auto found = resources_.find(linked->second);
    // The remembered id may belong to a resource that was removed since, or bound to another
    // workspace or root. It is used again only when both still match.
    if (found != resources_.end() && found->second.workspace_id == workspace_id && found->second.root == root) {
      return linked->second;
    }
    // A resource that now belongs to another workspace is left alone; only the link to it is
    // forgotten.
    if (found != resources_.end() && found->second.workspace_id == workspace_id) resources_.erase(found);
    link_resources_.erase(linked);
  }
  auto checked = VZ_TRY(check_workspace_root(root));
  auto bound = VZ_TRY(ensure_checked_root(workspace_id, checked, std::nullopt));
  link_resources_.emplace(workspace_id, bound.resource_id);
  return bound.resource_id;
}

FilesResult<FilesLinkRegistration> FilesResourceRegistry::register_link_file(
    const core::Uuid& workspace_id, const std::filesystem::path& root, const std::filesystem::path& relative_path) {
  if (workspace_id.is_nil()) return std::unexpected(FilesRegistryError::InvalidWorkspace);
  std::size_t depth = 0;
  auto text = plain_relative_text(relative_path, depth);
  // The path is checked before link_resource runs, because that call may drop or create a resource
  // and a refused path should cause neither.
  if (!text) return std::unexpected(FilesRegistryError::Escaped);
  if (depth == 0) return std::unexpected(FilesRegistryError::NotRegularFile);
  if (depth > kMaxEntryDepth) return std::unexpected(FilesRegistryError::DepthLimit);
  if (lossy_text_length(*text) > kMaxRelativePathBytes) return std::unexpected(FilesRegistryError::PathTooLong);

  auto resource_id = VZ_TRY(link_resource(workspace_id, root));
  RegisteredFilesResource& resource = resources_.at(resource_id);
  // Looked up before the entry limit is tested, so a file already known keeps its ids even when
  // the resource is full.
  if (auto known = resource.paths.find(*text); known != resource.paths.end()) {
    auto entry = resource.entries.find(known->second);
    if (entry != resource.entries.end() && entry->second.kind == FilesEntryKind::File) {
      return FilesLinkRegistration{.resource_id = resource_id, .entry_id = known->second};
    }
    // The path was known as something other than a file. It goes with all that lies below it:
    // "docs" takes "docs/guide.md" along but leaves "docs2".
    drop_entries(resource, [&](std::string_view path, const core::Uuid&) { return is_at_or_below(path, *text); });
  }
  if (resource.entries.size() >= limits_.max_resource_entries) {
    // Entry ids handed out earlier for this resource stop working here, except the root's.
    drop_entries(resource, [&](std::string_view, const core::Uuid& id) { return id != resource.root_entry_id; });
  }
  auto entry_id = VZ_TRY(new_entry_id(resource.entries));
  resource.entries.emplace(
      entry_id, RegisteredFilesEntry{
                    .relative_path = *text, .depth = depth, .listed_generation = 0, .kind = FilesEntryKind::File});
  // The path is not in the map at this point, since a known one has either returned or been
  // dropped above. That matters because emplace would keep an old id instead of replacing it.
  resource.paths.emplace(*text, entry_id);
  return FilesLinkRegistration{.resource_id = resource_id, .entry_id = entry_id};
}

}  // namespace vz::files
