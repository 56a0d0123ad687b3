#pragma once

// The failures of the chat attachment store. Each is one fixed sentence
// that the window shows as it stands; nothing about the file system (paths,
// errno text) ever travels with it.

#include <cstdint>
#include <string_view>

namespace vz::chat {

enum class AttachmentError : std::uint8_t {
  StagingFailed,         // every file-system failure and malformed request
  UnsupportedFile,       // a refused name or content
  PrivateEntries,        // a folder entry whose name is not allowed (hidden ones included)
  Redirected,            // a symbolic link inside a folder being copied
  FolderTooLarge,        // over 128 files, 128 entries in one folder, or 32 MiB
  FolderTooManyEntries,  // over 128 entries in all
  FolderTooDeep,
  MixedDrop,  // a drop of several paths that includes a folder
  Expired,    // a refused claim or release
  ClaimTooLarge,
  TooManyPending,
  StorageFull,        // 4,096 snapshots
  StorageUnreadable,  // an entry of the store that could neither be read nor moved aside
};

// Stable snake_case code.
std::string_view code(AttachmentError error);
// The user's sentence.
std::string_view message(AttachmentError error);

inline constexpr AttachmentError kAllAttachmentErrors[] = {
    AttachmentError::StagingFailed,     AttachmentError::UnsupportedFile, AttachmentError::PrivateEntries,
    AttachmentError::Redirected,        AttachmentError::FolderTooLarge,  AttachmentError::FolderTooManyEntries,
    AttachmentError::FolderTooDeep,     AttachmentError::MixedDrop,       AttachmentError::Expired,
    AttachmentError::ClaimTooLarge,     AttachmentError::TooManyPending,  AttachmentError::StorageFull,
    AttachmentError::StorageUnreadable,
};

}  // namespace vz::chat
