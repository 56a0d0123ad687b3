// How the window sees the Files pane's replies: an entry, a resource with
// its root entry, a folder's listing.

#include "chat/files/files_directory_listing.hpp"
#include "chat/files/files_entry.hpp"
#include "chat/files/files_resource_registry.hpp"
#include "libs/core/json_codec.hpp"

namespace vz::files {
namespace {

namespace codec = core::codec;

constexpr std::array<std::string_view, 2> kEntryKindNames = {"directory", "file"};

// `byteSize` is left out, not null, when the size is not shown.
constexpr auto kEntryView = codec::record<FilesEntryView>(
    "FilesEntryView", {.empty_optional = codec::EmptyOptional::Omit},
    codec::field("entryId", &FilesEntryView::entry_id), codec::field("displayName", &FilesEntryView::display_name),
    codec::field("kind", &FilesEntryView::kind, codec::enumeration<FilesEntryKind>(kEntryKindNames)),
    codec::field("byteSize", &FilesEntryView::byte_size));

constexpr auto kResourceView = codec::record<FilesResourceView>(
    "FilesResourceView", codec::field("schemaVersion", &FilesResourceView::schema_version),
    codec::field("resourceId", &FilesResourceView::resource_id),
    codec::field("root", &FilesResourceView::root, codec::nested(kEntryView)));

constexpr auto kListingView = codec::record<FilesListingView>(
    "FilesListingView", codec::field("schemaVersion", &FilesListingView::schema_version),
    codec::field("resourceId", &FilesListingView::resource_id),
    codec::field("parentEntryId", &FilesListingView::parent_entry_id),
    codec::field("entries", &FilesListingView::entries, codec::array_of(codec::nested(kEntryView))));

}  // namespace

VZ_DESCRIBE(kEntryView)
VZ_DESCRIBE(kResourceView)
VZ_DESCRIBE(kListingView)

}  // namespace vz::files
