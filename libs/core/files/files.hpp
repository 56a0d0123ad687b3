#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "libs/core/files/unique_fd.hpp"

// File helpers that every feature uses for its own files: owner-only atomic
// writes, bounded reads and opens that never follow a final symbolic link.
// All functions block on the file system; call them from the blocking pool,
// never from the runtime's worker threads. They keep no state of their own and
// may be called from any thread.
namespace vz::core {

enum class FileErrorKind : std::uint8_t {
  NotFound,
  AlreadyExists,
  TooLarge,
  NotRegularFile,
  SymbolicLink,
  NotOwned,  // belongs to another user
  Io,
};

struct FileError {
  FileErrorKind kind = FileErrorKind::Io;
  // The operating system's error behind the failure; set for every kind so
  // that callers can hand it on (for example as a file-system failure).
  std::error_code io;

  std::string_view code() const;
  std::string_view message() const;

  // Classifies an errno value from open/mkdir/rename and friends.
  static FileError from_errno(int error_number);
  static FileError of_kind(FileErrorKind kind, int error_number);
};

enum class FileMode : std::uint8_t {
  Private,  // 0600: only the owner reads and writes
  Shared,   // 0644: others may read
};

// Writes all of `data` to `fd`, resuming after interruptions and short
// writes. False when the descriptor refuses the rest (errno tells why).
// Only write(2) and errno: safe in a signal handler.
bool write_all(int fd, std::string_view data);
bool write_all(int fd, std::span<const std::uint8_t> data);

// Writes `contents` to a fresh temporary file in the target's folder (created
// exclusively, never through a link, with its final mode from the start),
// flushes it to disk, renames it over `path` and flushes the folder. Readers
// see the old file or the new one, never a mix. On any failure before the
// rename the temporary file is removed and the old file is left untouched. A
// final symbolic link at `path` is replaced, never written through.
std::expected<void, FileError> atomic_write(const std::filesystem::path& path, std::string_view contents,
                                            FileMode mode = FileMode::Private);

// Reads `fd` to its end, straight into the answer's storage: a buffer of
// chunks on the stack would stay resident in the reading thread for the rest
// of its life. `expected_size` (fstat's, say) sizes the first read. More than
// `max_bytes` bytes fail with EFBIG, however long the file grows meanwhile;
// any other failure is the read's errno. Interrupted reads are retried.
std::expected<std::string, int> read_to_end(int fd, std::size_t expected_size, std::size_t max_bytes);

// Reads a whole regular file of at most `max_bytes` bytes. A final symbolic
// link, anything but a regular file (FIFOs are refused without blocking) and a
// file longer than the cap are refused; the cap holds even when the file grows
// while it is read.
std::expected<std::string, FileError> read_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// open(2) with O_NOFOLLOW and O_CLOEXEC added: a symbolic link as the final
// component is refused (SymbolicLink); links in parent folders are followed.
std::expected<UniqueFd, FileError> open_no_follow(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// Creates one owner-only folder (0700). An existing real folder of this user
// is narrowed to 0700 and accepted; one of another user is NotOwned. A
// symbolic link is refused even when it points to a folder, and any other
// existing entry is AlreadyExists. The parent must exist.
std::expected<void, FileError> create_private_directory(const std::filesystem::path& path);

// Creates `path` and every missing parent, each new folder 0700. Existing
// parents may be reached through links (the user's home often is); the final
// folder follows create_private_directory's rules.
std::expected<void, FileError> create_private_directories(const std::filesystem::path& path);

}  // namespace vz::core
