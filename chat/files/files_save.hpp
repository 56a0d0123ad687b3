#pragma once

// Saving edited text over a Files entry. A save goes through only when the
// file still has the revision the editor showed, checked three times: the
// revision of a fresh read, the same bytes read again once the parent
// folder is open, and the bytes compared once more just before the rename
// (platform/desktop/files_edit_current.hpp). The text goes back in the file's own
// encoding and line-ending style, and the file is replaced atomically
// through its parent folder's handle, so no symbolic link on the path is
// ever followed: an entry reached through a link inside the workspace can
// be read but not saved.
//
// One save runs at a time in the whole program: every save holds the
// program's one FilesSaveFence (owned by the chat module, shared with the
// companion link's saves) from its first check to its last step. A save
// that failed unexpectedly while holding it leaves the fence broken, and
// every later save fails, rather than run after a save that may have been
// cut short. Blocks: blocking pool only.

#include <filesystem>
#include <mutex>

#include "chat/files/files_entry.hpp"
#include "chat/files/files_registry_error.hpp"

namespace vz::files {

class FilesSaveFence {
 public:
  // Runs `save` alone among all saves; Io when the fence is broken, or
  // breaks it when `save` throws.
  template <typename F>
  auto hold(F&& save) -> decltype(save()) {
    std::lock_guard lock(mutex_);
    if (broken_) return std::unexpected(FilesRegistryError::Io);
    try {
      return save();
    } catch (...) {
      broken_ = true;
      return std::unexpected(FilesRegistryError::Io);
    }
  }

  bool broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
  }

 private:
  mutable std::mutex mutex_;
  bool broken_ = false;
};

// The entry's absolute path, made of plain names and reached through no
// symbolic link at all; Escaped when any component is one.
FilesResult<std::filesystem::path> checked_edit_path(const std::filesystem::path& root,
                                                     const RegisteredFilesEntry& entry);

}  // namespace vz::files
