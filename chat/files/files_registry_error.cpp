/*
 * Turns each Files error kind into the fixed code and sentence the window receives. One switch
 * makes the choice, and the code and message lookups both go through it, so the two halves of a
 * reply cannot drift apart.
 */
#include "chat/files/files_registry_error.hpp"

namespace vz::files {
namespace {

constexpr domain::CommandError kInvalid = kFilesRequestInvalid;
// Shared by limits on resources, listings, entries, depth and path length, so the sentence does
// not say which one was hit.
constexpr domain::CommandError kLimit{"files_limit", "This Files resource exceeds Velmora's safe limit."};
// Has the same code as the reply for a broken registry lock; only the sentence differs.
constexpr domain::CommandError kUnavailable = kFilesOperationFailed;
constexpr domain::CommandError kWorkspace = kFilesWorkspaceUnavailable;
constexpr domain::CommandError kResourceGone{"files_resource_not_found", "That Files resource is no longer available."};
constexpr domain::CommandError kConflict{"files_resource_conflict",
                                         "That Files resource is bound to another workspace."};
constexpr domain::CommandError kEntryGone{"files_entry_not_found", "That Files entry is no longer available."};
constexpr domain::CommandError kEntryType{"files_entry_type", "That Files entry does not support this operation."};
constexpr domain::CommandError kTooLarge{"files_text_too_large", "That file is too large to open as text."};
constexpr domain::CommandError kBinary{"files_binary", "That file is not supported as text."};
constexpr domain::CommandError kRevision{
    "files_revision_conflict",
    "The file changed on disk. Your draft is retained; reload the file before saving again."};
constexpr domain::CommandError kEditUnsupported{"files_edit_unsupported", "This file format cannot be saved safely."};
// The file is the user's, on whichever disk holds it: not always the disk of
// Velmora's own data, which the stores' sentence names.
constexpr domain::CommandError kDiskFull{core::kDiskFullCode,
                                         "The disk that holds this file is full. Free some space on it and try again."};

}  // namespace

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a new kind that lacks a reply.
domain::CommandError command_error(FilesRegistryError error) {
  switch (error) {
    case FilesRegistryError::InvalidWorkspace:
    case FilesRegistryError::InvalidResource:
      return kInvalid;
    case FilesRegistryError::ResourceLimit:
    case FilesRegistryError::ListingLimit:
    case FilesRegistryError::EntryLimit:
    case FilesRegistryError::DepthLimit:
    case FilesRegistryError::PathTooLong:
      return kLimit;
    case FilesRegistryError::ResourceIdUnavailable:
    case FilesRegistryError::UnsafeName:
    case FilesRegistryError::Io:
    // A path that leads out of its root is answered like an ordinary I/O failure, so the window
    // does not learn where it led.
    case FilesRegistryError::Escaped:
      return kUnavailable;
    case FilesRegistryError::RootUnusable:
    case FilesRegistryError::RootMissing:
    case FilesRegistryError::RootNotDirectory:
    case FilesRegistryError::RootInaccessible:
      // The four root failures stay distinct inside the program but read the same to the user.
      return kWorkspace;
    case FilesRegistryError::ResourceNotFound:
    case FilesRegistryError::ResourceWorkspaceMismatch:
      return kResourceGone;
    case FilesRegistryError::ResourceRootConflict:
      return kConflict;
    case FilesRegistryError::EntryNotFound:
    // The two kinds differ only in the step that noticed the loss: one comes from a lookup or a
    // later inspection, the other from resolving the path.
    case FilesRegistryError::PathMissing:
      return kEntryGone;
    case FilesRegistryError::NotDirectory:
    case FilesRegistryError::NotRegularFile:
      return kEntryType;
    case FilesRegistryError::TextTooLarge:
      return kTooLarge;
    case FilesRegistryError::NotText:
      return kBinary;
    case FilesRegistryError::RevisionConflict:
      return kRevision;
    case FilesRegistryError::EditUnsupported:
      return kEditUnsupported;
    case FilesRegistryError::DiskFull:
      return kDiskFull;
  }
  // Reached only by a value that is none of the enumerators, which a cast could produce.
  return kUnavailable;
}

std::string_view code(FilesRegistryError error) { return command_error(error).code; }

std::string_view message(FilesRegistryError error) { return command_error(error).message; }

}  // namespace vz::files
