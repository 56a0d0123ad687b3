#pragma once

// Replacing a file the user edited without following a symbolic link
// anywhere on its path: its parent folder is opened from "/" down, one
// plain name at a time, each open refusing a link, and the file itself is
// only ever named relative to that folder's handle. The new content goes to
// a temporary file beside it (".velmora-save-<32 hex>", created exclusively,
// owner-only until its final mode is set), is flushed, and is renamed over
// the file only when the file still holds the content the save started
// from, so a reader sees the old file or the new one, never a mix. Every
// failure removes the temporary file again.
//
// A save that a kill cut short leaves its temporary behind. So each save
// holds an in-use lock on its temporary for as long as it exists
// (libs/core/files/leftover_files.hpp), and the pane removes the ones that
// nobody holds any more, of this user and of the exact name form, whenever
// it saves into or lists their folder; a listing never shows them.
//
// Blocks on the file system: blocking pool only. An EditParent belongs to
// one save; it is not shared between threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "libs/core/files/unique_fd.hpp"
#include "libs/core/text/bytes.hpp"

namespace vz::platform {

enum class EditParentError : std::uint8_t {
  UnsafePath,  // not a plain name, or an open met a link or a non-folder
  NotRegular,  // the target is not a regular file
  TooLarge,    // the target is larger than the read cap
  ReadOnly,    // the target has no write bit at all
  Changed,     // the target no longer holds the expected content
  DiskFull,    // the new content found no room on the target's disk
  System,      // any other failure of the operating system
};

// The prefix of the temporary file a replace writes beside its target.
inline constexpr std::string_view kSaveTemporaryPrefix = ".velmora-save-";

// Whether `name` is a save's temporary: the prefix and 32 lower-case
// hexadecimal digits, nothing more.
bool is_save_temporary(std::string_view name);

class EditParent {
 public:
  // The folder at the absolute `directory`, reached without a link.
  static std::expected<EditParent, EditParentError> open(const std::filesystem::path& directory);

  // `name` (one plain name) opened read-only, non-blocking, never through a
  // link.
  std::expected<core::UniqueFd, EditParentError> open_target(std::string_view name) const;
  // The whole of `name` when it is a regular file of at most `max_bytes`.
  std::expected<core::Bytes, EditParentError> read(std::string_view name, std::uint64_t max_bytes) const;
  // Puts `new_bytes` in place of `name` when it still holds `expected_bytes`.
  // The file keeps its permission bits (not set-id or sticky ones); its owner
  // becomes the saving user.
  std::expected<void, EditParentError> replace(std::string_view name, core::ByteView new_bytes,
                                               core::ByteView expected_bytes, std::uint64_t max_bytes) const;
  // Removes the temporaries in this folder that saves cut short left: this
  // user's, of the exact name form, held by no save under way.
  void remove_stale_temporaries() const;

 private:
  explicit EditParent(core::UniqueFd directory) : directory_(std::move(directory)) {}

  core::UniqueFd directory_;
};

}  // namespace vz::platform
