// How the window sees the Files pane's replies: an entry, a resource with
// its root entry, a folder's listing, a file's text and a preview.

#include "chat/files/files_directory_listing.hpp"
#include "chat/files/files_entry.hpp"
#include "chat/files/files_resource_registry.hpp"
#include "chat/files/files_text.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::files {
namespace {

namespace codec = core::codec;

// The array is passed to codec::enumeration with no enumerator beside the names, so position alone
// ties a name to a FilesEntryKind value. Reordering the two would swap files and folders on the
// wire.
constexpr std::array<std::string_view, 2> kEntryKindNames = {"directory", "file"};

// `byteSize` is left out, not null, when the size is not shown.
constexpr auto kEntryView = codec::record<FilesEntryView>(
    "FilesEntryView", {.empty_optional = codec::EmptyOptional::Omit},
    codec::field("entryId", &FilesEntryView::entry_id), codec::field("displayName", &FilesEntryView::display_name),
    codec::field("kind", &FilesEntryView::kind, codec::enumeration<FilesEntryKind>(kEntryKindNames)),
    codec::field("byteSize", &FilesEntryView::byte_size));

// The root is encoded by kEntryView, so that record must be defined above this one, and a root
// with no size to show also lacks `byteSize`.
constexpr auto kResourceView = codec::record<FilesResourceView>(
    "FilesResourceView", codec::field("schemaVersion", &FilesResourceView::schema_version),
    codec::field("resourceId", &FilesResourceView::resource_id),
    codec::field("root", &FilesResourceView::root, codec::nested(kEntryView)));

// Listed entries have the same shape as a resource's root. This record, like the three others that
// nest or stand beside kEntryView, passes no empty-optional option and so takes the codec's
// default.
constexpr auto kListingView = codec::record<FilesListingView>(
    "FilesListingView", codec::field("schemaVersion", &FilesListingView::schema_version),
    codec::field("resourceId", &FilesListingView::resource_id),
    codec::field("parentEntryId", &FilesListingView::parent_entry_id),
    codec::field("entries", &FilesListingView::entries, codec::array_of(codec::nested(kEntryView))));

// The keys are spelled out beside the member pointers: renaming a C++ member leaves the reply as
// it is, while changing a string changes what the window receives.
constexpr auto kTextView = codec::record<FilesTextView>(
    "FilesTextView", codec::field("schemaVersion", &FilesTextView::schema_version),
    codec::field("resourceId", &FilesTextView::resource_id), codec::field("entryId", &FilesTextView::entry_id),
    codec::field("text", &FilesTextView::text), codec::field("revision", &FilesTextView::revision),
    codec::field("encoding", &FilesTextView::encoding), codec::field("lineEnding", &FilesTextView::line_ending),
    codec::field("editable", &FilesTextView::editable));

// The preview's content travels as base64 text because a JSON string cannot carry arbitrary bytes.
constexpr auto kPreviewView = codec::record<FilesPreviewView>(
    "FilesPreviewView", codec::field("schemaVersion", &FilesPreviewView::schema_version),
    codec::field("resourceId", &FilesPreviewView::resource_id), codec::field("entryId", &FilesPreviewView::entry_id),
    codec::field("mime", &FilesPreviewView::mime), codec::field("base64", &FilesPreviewView::base64));

}  // namespace

// The records have internal linkage, so they can be named in this source file alone.
VZ_DESCRIBE(kEntryView)
VZ_DESCRIBE(kTextView)
VZ_DESCRIBE(kPreviewView)
VZ_DESCRIBE(kResourceView)
VZ_DESCRIBE(kListingView)

}  // namespace vz::files
