/*
 * Lists, reads and writes workspace files for one phone request. files() checks the request,
 * splits its path and builds a registry that lives for that call; walk() then goes from the
 * workspace root to the named entry, and list, read or write fills in the result. Results leave
 * through fit, listings by way of fit_listing, which first shortens a page that is too large. A
 * missing name, a folder that can't be listed and a path that looks secret all give the same
 * NotPermitted, so the answer doesn't tell them apart.
 */
#include "remote/desktop_resources/files_resources.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "chat/files/files_directory_listing.hpp"
#include "chat/files/files_paths.hpp"
#include "chat/files/files_resource_registry.hpp"
#include "chat/files/files_save.hpp"
#include "chat/files/files_text.hpp"
#include "domain/terminal_assist/command_redaction.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "remote/desktop_resources/resource_checks.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/wire/events.hpp"

namespace vz::remote::resources {
namespace {

namespace wire = kit::wire;

// The file or folder a phone path names, in the request's own registry.
struct PhoneTarget {
  // Names the bound root and stays the same for the whole walk; only entry_id moves on from folder
  // to folder.
  core::Uuid resource_id;
  core::Uuid entry_id;
};

std::unexpected<RemoteError> not_permitted() { return std::unexpected(RemoteError::NotPermitted); }
std::unexpected<RemoteError> unverified() { return std::unexpected(RemoteError::Unverified); }

// The C0 controls, DEL and the C1 controls: 0x85 is refused, while 0xA0 passes.
bool phone_control(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

bool acceptable_part(std::string_view part) {
  // The leading dot rules out "." and ".." as well as hidden names, so a path can't climb out of
  // the root by its parts. An empty part comes from a leading, trailing or doubled slash.
  if (part.empty() || part.front() == '.' || part.find('\\') != std::string_view::npos) return false;
  // Comes before the scalar walk, which then runs over well-formed text.
  if (!core::is_valid_utf8(part)) return false;
  bool control = false;
  core::for_each_scalar(part, [&control](char32_t scalar) { control = control || phone_control(scalar); });
  return !control;
}

// An absent value takes the fallback, and the result lies between 1 and `most`: asking for 0 gives
// 1, so a page can always move forward.
std::int64_t clamped(std::optional<std::int64_t> asked, std::int64_t fallback, std::int64_t most) {
  return std::clamp<std::int64_t>(asked.value_or(fallback), 1, most);
}

// One folder of the resource listed in the pane's three steps.
files::FilesResult<files::FilesListingView> list_folder(files::FilesResourceRegistry& registry,
                                                        const core::Uuid& workspace_id, const PhoneTarget& folder) {
  // Each step needs the one before it: the plan is scanned, and the scan is committed to the
  // registry, which gives the entries with their ids. The first failing step ends the listing with
  // its error.
  auto plan = VZ_TRY(registry.plan_directory_listing(workspace_id, folder.resource_id, folder.entry_id));
  auto scanned = VZ_TRY(plan.scan());
  return registry.commit_directory_listing(scanned);
}

// The registry bound to the workspace's checked root, then the path walked
// from there one listed folder at a time, names matched exactly.
std::expected<PhoneTarget, RemoteError> walk(files::FilesResourceRegistry& registry, const core::Uuid& workspace_id,
                                             const std::filesystem::path& root, const std::vector<std::string>& parts) {
  if (workspace_id.is_nil()) return not_permitted();
  auto checked = files::check_workspace_root(root);
  if (!checked) return not_permitted();
  auto bound = registry.ensure_checked_root(workspace_id, *checked, std::nullopt);
  if (!bound) return not_permitted();
  // Starts at the root, so an empty path skips the loop and names the root itself.
  PhoneTarget target{.resource_id = bound->resource_id, .entry_id = bound->root.entry_id};
  for (const std::string& part : parts) {
    // For "src/main.cpp" the root is listed to find src, then src is listed to find main.cpp. An
    // entry's id is known only from its parent's listing, so no folder on the way can be skipped.
    auto listing = list_folder(registry, workspace_id, target);
    if (!listing) return not_permitted();
    const auto found = std::ranges::find(listing->entries, part, &files::FilesEntryView::display_name);
    if (found == listing->entries.end()) return not_permitted();
    target.entry_id = found->entry_id;
  }
  return target;
}

// The folder's entries a phone may see, in the listing's order.
std::vector<wire::RemoteFileEntry> shown_entries(const files::FilesListingView& listing, const std::string& folder) {
  std::vector<wire::RemoteFileEntry> shown;
  shown.reserve(listing.entries.size());
  for (const files::FilesEntryView& entry : listing.entries) {
    // The same rule acceptable_part applies, so hidden names that a later request would be refused
    // for are not offered.
    if (entry.display_name.starts_with('.')) continue;
    // Relative to the root and without a leading slash, "src/a.txt" for a.txt in src, which is the
    // form path_parts takes back.
    std::string path = folder.empty() ? entry.display_name : folder + "/" + entry.display_name;
    // Tests the whole path, as files() does for the path asked for, so a telling folder name hides
    // what is in it too.
    if (domain::should_redact(path)) continue;
    std::optional<std::int64_t> size;
    if (entry.byte_size) size = static_cast<std::int64_t>(*entry.byte_size);
    shown.push_back({.path = std::move(path),
                     .name = entry.display_name,
                     .is_directory = entry.kind == files::FilesEntryKind::Directory,
                     .size = size});
  }
  return shown;
}

std::expected<wire::ResourceResult, RemoteError> list(files::FilesResourceRegistry& registry,
                                                      const core::Uuid& workspace_id, const PhoneTarget& target,
                                                      const wire::ResourceRequest& request,
                                                      wire::ResourceResult result) {
  auto listing = registry.list_directory(workspace_id, target.resource_id, target.entry_id);
  if (!listing) return not_permitted();
  // Filtering comes before paging, so offsets count the entries a phone may see and hidden ones
  // leave no gaps. files() has set result.path by now.
  std::vector<wire::RemoteFileEntry> shown = shown_entries(*listing, *result.path);
  const std::int64_t offset = request.offset.value_or(0);
  const std::int64_t limit = clamped(request.limit, kMaxListingPage, kMaxListingPage);
  const auto count = static_cast<std::int64_t>(shown.size());
  // An offset past the end is pulled back to the count, giving an empty page instead of iterators
  // beyond the vector.
  const std::int64_t from = std::min(offset, count);
  const std::int64_t to = std::min(from + limit, count);
  result.files.emplace(std::make_move_iterator(shown.begin() + from), std::make_move_iterator(shown.begin() + to));
  // With 5 entries, offset 2 and limit 2 the page is entries 2 and 3; 4 is below 5, so there is
  // more, starting at 4.
  result.has_more = offset + limit < count;
  if (*result.has_more) result.next_offset = offset + limit;
  return fit_listing(std::move(result), offset);
}

std::expected<wire::ResourceResult, RemoteError> read(const files::FilesTextView& current,
                                                      const wire::ResourceRequest& request,
                                                      wire::ResourceResult result) {
  const auto offset = static_cast<std::size_t>(request.offset.value_or(0));
  const auto limit = static_cast<std::size_t>(clamped(request.limit, kMaxReadPage, kMaxReadPage));
  auto page = VZ_TRY(utf8_page(current.text, offset, limit));
  result.content = std::string(page.text);
  result.has_more = page.has_more;
  // Taken from the page rather than computed as offset plus limit, since utf8_page decides where
  // the page stops.
  if (page.has_more) result.next_offset = static_cast<std::int64_t>(page.next_offset);
  // The revision of the whole file, not of this page. A write must bring a digest, and this is the
  // value it is compared to be based on.
  result.digest = current.revision;
  return fit(std::move(result));
}

std::expected<wire::ResourceResult, RemoteError> write(const OperationScope& scope, files::FilesSaveFence& fence,
                                                       const files::FilesResourceRegistry& registry,
                                                       const core::Uuid& workspace_id, const PhoneTarget& target,
                                                       const wire::ResourceRequest& request,
                                                       wire::ResourceResult result) {
  if (!request.text) return unverified();
  // The request check bounds the text already; held again where it is used.
  if (request.text->size() > kMaxWrittenTextBytes) return unverified();
  // Looks at the new text; read_or_write has already looked at the text now in the file.
  if (domain::should_redact(*request.text)) return not_permitted();
  // files() authorized the request before the walk; this asks again after the disk work, close to
  // the change.
  VZ_TRY(authorize(scope, request));
  // A write without a digest is refused, so a phone has to name the revision it means to replace.
  if (!request.expected_digest || request.expected_digest->empty()) return unverified();
  // The target is looked up and saved inside the callback, so both happen under the FilesWrite
  // operation.
  auto saved =
      Authority::with_operation(scope, kit::RemoteScope::FilesWrite, [&]() -> files::FilesResult<files::FilesTextView> {
        auto file = VZ_TRY(registry.file_target(workspace_id, target.resource_id, target.entry_id));
        return file.save_text(fence, *request.expected_digest, *request.text);
      });
  // Two layers: the outer result is with_operation's, the inner one the save's. Both must hold
  // before the revision is read.
  if (!saved || !*saved) return not_permitted();
  result.digest = (*saved)->revision;
  result.has_more = false;
  return fit(std::move(result));
}

// Reading comes first for a write as well. Since walk() must also have found the entry, a write
// changes an existing readable file and doesn't create one.
std::expected<wire::ResourceResult, RemoteError> read_or_write(
    const OperationScope& scope, files::FilesSaveFence& fence, const files::FilesResourceRegistry& registry,
    const core::Uuid& workspace_id, const PhoneTarget& target, const wire::ResourceRequest& request,
    wire::ResourceResult result) {
  auto current = registry.read_text(workspace_id, target.resource_id, target.entry_id);
  // A file that looks like it carries a secret is neither shown nor changed.
  if (!current || domain::should_redact(current->text)) return not_permitted();
  if (request.operation == wire::ResourceKind::FilesRead) return read(*current, request, std::move(result));
  return write(scope, fence, registry, workspace_id, target, request, std::move(result));
}

bool files_operation(wire::ResourceKind kind) {
  return kind == wire::ResourceKind::FilesList || kind == wire::ResourceKind::FilesRead ||
         kind == wire::ResourceKind::FilesWrite;
}

}  // namespace

std::expected<std::vector<std::string>, RemoteError> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  // An empty path means the root and gives no parts, unlike an empty part inside a path, which is
  // refused.
  if (path.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    // The count is tested before adding, so exactly kMaxPathParts parts pass and one more is
    // refused. "a/b" gives a and b; "a/" fails on the empty part after the slash.
    if (parts.size() == kMaxPathParts || !acceptable_part(part)) return not_permitted();
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::expected<wire::ResourceResult, RemoteError> fit_listing(wire::ResourceResult result, std::int64_t offset) {
  // Measures the whole event as JSON, not just the entries. The event takes a copy, so result can
  // still be trimmed below.
  auto written = wire::canonical_json(wire::RemoteEvent{wire::ResourceResultEvent{result}});
  if (!written) return unverified();
  std::size_t size = written->size();
  if (!result.files || size <= kListingBudgetBytes || result.files->size() < 2) return fit(std::move(result));
  std::vector<wire::RemoteFileEntry>& entries = *result.files;
  // Drops entries from the end until the estimate fits, but keeps at least one so that the next
  // offset still advances.
  while (size > kListingBudgetBytes && entries.size() > 1) {
    auto entry = kit::canonical_text(wire::to_json(entries.back()));
    if (!entry) return unverified();
    // An entry of 79 bytes lowers the estimate by 80. The min keeps the unsigned size from
    // wrapping below zero.
    size -= std::min(size, entry->size() + 1);  // the entry and its comma
    entries.pop_back();
  }
  result.has_more = true;
  // Replaces the value list() set: at offset 20, a page of 10 cut to 7 continues at 27, so the
  // dropped entries open the next page.
  result.next_offset = offset + static_cast<std::int64_t>(entries.size());
  return fit(std::move(result));
}

std::expected<wire::ResourceResult, RemoteError> files(const OperationScope& scope, files::FilesSaveFence& fence,
                                                       const core::Uuid& workspace_id,
                                                       const std::filesystem::path& root,
                                                       const wire::ResourceRequest& request,
                                                       const std::string& cmd_id) {
  VZ_TRY(validate(request));
  VZ_TRY(authorize(scope, request));
  if (!files_operation(request.operation)) return not_permitted();
  const std::string path = request.path.value_or("");
  auto parts = path_parts(path);
  // Settled before the registry exists, so a refused path causes no disk access here.
  if (!parts || domain::should_redact(path)) return not_permitted();
  // Made anew for each call, so the ids in the target mean something only until this function
  // returns.
  files::FilesResourceRegistry registry(
      {.max_listing_entries = kPhoneListingScanEntries, .max_resource_entries = kPhoneRegistryEntries});
  auto target = VZ_TRY(walk(registry, workspace_id, root, *parts));
  wire::ResourceResult result = wire::ResourceResult::make(cmd_id, request.operation);
  // Must be set before list(), which reads it to build the entries' paths.
  result.path = path;
  if (request.operation == wire::ResourceKind::FilesList) {
    return list(registry, workspace_id, target, request, std::move(result));
  }
  return read_or_write(scope, fence, registry, workspace_id, target, request, std::move(result));
}

}  // namespace vz::remote::resources
