#pragma once

// The one failure type of the Files pane: of its registry, its listings, its
// reads and saves, and its file links. Every kind answers the window with
// one fixed code and sentence; several kinds share a reply, so that a
// resource of another workspace reads exactly like an unknown one. Nothing
// about the file system (paths, errno text) ever travels with a kind.

#include <cstdint>
#include <expected>
#include <string_view>

#include "domain/app_error.hpp"

namespace vz::files {

enum class FilesRegistryError : std::uint8_t {
  InvalidWorkspace,           // a nil workspace id
  ResourceLimit,              // a 257th resource
  InvalidResource,            // a resource id given as nil
  ResourceIdUnavailable,      // no free resource id, or the id to bind is taken
  RootUnusable,               // empty, too long, "/" or no final name
  RootMissing,                // the root does not exist
  RootNotDirectory,           // the root is not a folder
  RootInaccessible,           // the root cannot be inspected or canonicalised
  ResourceNotFound,           // no resource has that id
  ResourceWorkspaceMismatch,  // the resource belongs to another workspace
  ResourceRootConflict,       // the workspace's folder is no longer the resource's root
  EntryNotFound,              // an unknown entry id, or its path is gone
  NotDirectory,               // a folder is needed
  NotRegularFile,             // a regular file is needed (also devices, sockets, pipes)
  ListingLimit,               // a folder holds more items than a listing may
  EntryLimit,                 // a resource would hold too many entries, or no free entry id
  DepthLimit,                 // entries more than 64 components deep
  UnsafeName,                 // a name that cannot be shown safely
  PathTooLong,                // a relative path over 4,096 bytes
  PathMissing,                // a path vanished while it was canonicalised
  Io,                         // any other file-system failure
  DiskFull,                   // a save found no room on the file's disk
  Escaped,                    // a path resolves outside the root, onto it, or elsewhere than recorded
  TextTooLarge,
  NotText,
  RevisionConflict,
  EditUnsupported,
};

template <typename T>
using FilesResult = std::expected<T, FilesRegistryError>;

// Stable snake_case code of the window's reply.
std::string_view code(FilesRegistryError error);
// The user's sentence.
std::string_view message(FilesRegistryError error);
domain::CommandError command_error(FilesRegistryError error);

inline constexpr FilesRegistryError kAllFilesRegistryErrors[] = {
    FilesRegistryError::InvalidWorkspace,
    FilesRegistryError::ResourceLimit,
    FilesRegistryError::InvalidResource,
    FilesRegistryError::ResourceIdUnavailable,
    FilesRegistryError::RootUnusable,
    FilesRegistryError::RootMissing,
    FilesRegistryError::RootNotDirectory,
    FilesRegistryError::RootInaccessible,
    FilesRegistryError::ResourceNotFound,
    FilesRegistryError::ResourceWorkspaceMismatch,
    FilesRegistryError::ResourceRootConflict,
    FilesRegistryError::EntryNotFound,
    FilesRegistryError::NotDirectory,
    FilesRegistryError::NotRegularFile,
    FilesRegistryError::ListingLimit,
    FilesRegistryError::EntryLimit,
    FilesRegistryError::DepthLimit,
    FilesRegistryError::UnsafeName,
    FilesRegistryError::PathTooLong,
    FilesRegistryError::PathMissing,
    FilesRegistryError::Io,
    FilesRegistryError::DiskFull,
    FilesRegistryError::Escaped,
    FilesRegistryError::TextTooLarge,
    FilesRegistryError::NotText,
    FilesRegistryError::RevisionConflict,
    FilesRegistryError::EditUnsupported,
};

// The replies of the Files commands that no registry kind gives.
inline constexpr domain::CommandError kFilesRequestInvalid{"invalid_request", "The Files request is invalid."};
// The registry's lock is broken (a holder failed while changing it).
inline constexpr domain::CommandError kFilesTemporarilyUnavailable{"files_unavailable",
                                                                   "Files are temporarily unavailable."};
// A blocking step that did not complete.
inline constexpr domain::CommandError kFilesOperationFailed{"files_unavailable",
                                                            "Files could not complete that operation."};
inline constexpr domain::CommandError kFilesWorkspaceUnavailable{"files_workspace_unavailable",
                                                                 "That workspace folder is unavailable."};

}  // namespace vz::files
