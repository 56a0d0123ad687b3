#pragma once

// The checked file layer under the profile-folder import: the files of the
// older Mac application's profile folder come from a folder the user picked
// and are not trusted. A source is opened only when it is a regular file of
// the effective user with exactly one link, reached without a symbolic link,
// within the caller's bound; it is read whole while proving that it did not
// change between the check and the end of the read. Recovery copies are
// written under a temporary name, hard-linked into place and never replace
// an existing file.
//
// Every failure is final for that file: callers map all refusals to one
// failure of their own, and its reason only to the sentence the user is
// shown beside it. No partial content is returned.
// All functions block on the file system; call them from the blocking pool.
// They keep no state and may be called from any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/files/unique_fd.hpp"

namespace vz::import {

// The seven files of a profile folder, the only names a recovery copy takes.
inline constexpr std::array<std::string_view, 7> kLegacySourceFileNames = {
    "agents.json",   "workspaces.json",   "routines.json",    "chats.json",
    "chats.sqlite3", "chats.sqlite3-wal", "chats.sqlite3-shm"};

// Why a check or read refused a file.
enum class SourceRefusal : std::uint8_t {
  Unreadable,  // it could not be examined, opened or read
  Link,        // a symbolic link
  NotAFile,    // a folder, pipe, socket or device
  OtherOwner,  // owned by another user
  MoreLinks,   // a second hard link to it exists
  TooLarge,    // longer than its bound
  Changed,     // it changed between the check and the end of the read
};

// A check or read that refused the file.
struct SourceRefused {
  SourceRefusal reason = SourceRefusal::Unreadable;
  friend bool operator==(const SourceRefused&, const SourceRefused&) = default;
};

// One opened, checked source file, consumed by its read. Dropping it unread
// closes its descriptor.
class NativeLegacyImportSource {
 public:
  std::uint64_t size() const { return size_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

  // Exactly size() bytes, then end of file, and `path` (the one the source
  // was opened from) still the same regular file of that size; otherwise
  // refused. Interrupted reads are retried. Closes the descriptor.
  static std::expected<std::string, SourceRefused> read(NativeLegacyImportSource source,
                                                        const std::filesystem::path& path);

 private:
  friend std::expected<std::optional<NativeLegacyImportSource>, SourceRefused> preflight_legacy_import_source(
      const std::filesystem::path& path, std::uint64_t max_bytes);

  NativeLegacyImportSource(core::UniqueFd fd, std::uint64_t size, std::uint64_t device, std::uint64_t inode)
      : fd_(std::move(fd)), size_(size), device_(device), inode_(inode) {}

  core::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// Nothing at `path`: none. Otherwise the opened source, or refused when the
// entry is no regular file of the effective user with one link, changed
// between the look and the open, or is longer than `max_bytes`. Reads no
// content.
std::expected<std::optional<NativeLegacyImportSource>, SourceRefused> preflight_legacy_import_source(
    const std::filesystem::path& path, std::uint64_t max_bytes);

// Makes `directory/name` hold exactly `bytes`: an existing file must already
// hold them (it is never replaced); otherwise a fresh owner-only temporary
// file is written, flushed, hard-linked to the name and removed, and the
// folder flushed. A name outside the seven is refused without touching the
// disk.
std::expected<void, SourceRefused> persist_legacy_recovery_copy(const std::filesystem::path& directory,
                                                                std::string_view name, std::string_view bytes);

}  // namespace vz::import
