#pragma once

#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/files/unique_fd.hpp"
#include "libs/tickets/ticket_error.hpp"

namespace vz::core {
class Clock;
}

// The files of the ticket storage folder on a Unix file system. The desktop
// program and any number of `velmora-tickets` processes share the folder, so
// every file is opened without following links and used only when it is a
// regular file with one link owned by the effective user; modes are repaired
// on every access (folder 0700, files 0600). Every function blocks on the
// file system and may be called from any thread that may block.
namespace vz::tickets {

// The largest file of the folder that is read or written (32 MiB).
inline constexpr std::size_t kFileLimit = 33'554'432;

}  // namespace vz::tickets

namespace vz::tickets::disk {

// The lock that serialises every operation on the folder.
inline constexpr std::string_view kWriterLock = "writer.lock";

// Calls `call` again while it fails with EINTR.
template <typename Call>
int retry_interrupted(Call call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// A name for a temporary file of the folder: ".tmp" and six random letters
// or digits; nothing when no random bytes can be had.
std::optional<std::string> temporary_name();

// `clock`, or the system clock when it is null.
const core::Clock& clock_or_system(const core::Clock* clock);

enum class OpenFor : bool {
  Reading,  // read only; the file must exist
  Locking,  // read and write; created 0600 when missing, never truncated
};

// Opens `folder/name` as the mode says. A link, a non-regular file, a second
// hard link or another owner fails with EACCES; other failures carry the
// operating system's errno (ENOENT for a missing file).
std::expected<core::UniqueFd, int> open_file(const std::filesystem::path& folder, std::string_view name, OpenFor how);

// Creates the folder with its missing parents (each new one 0700) and makes
// sure it is a real directory of the effective user, mode 0700.
Result<void> private_directory(const std::filesystem::path& folder);

// Flushes the folder's entries to the disk.
Result<void> sync_directory(const std::filesystem::path& folder);

// The bytes of one file of the folder, or nothing when it does not exist;
// `capacity_exceeded` past 32 MiB (also when the file grows while read),
// `persistence_unavailable` for any other failure.
Result<std::optional<std::string>> read_file(const std::filesystem::path& folder, std::string_view name);

// Replaces one file atomically: a fresh ".tmp" file beside it, flushed, then
// renamed over it, then the folder flushed. A target that is a link, not a
// regular file, hard-linked or foreign is never replaced. On failure the
// target is unchanged and no temporary file remains; more than `limit` bytes
// (the board's own files: 32 MiB) is `capacity_exceeded`, a disk with no room
// left for the new file `disk_full`.
Result<void> write_file(const std::filesystem::path& folder, std::string_view bytes, std::string_view name,
                        std::size_t limit = kFileLimit);

// An exclusive whole-file lock, held until the value is destroyed (which
// closes the file and so releases it).
class HeldLock {
 public:
  explicit HeldLock(core::UniqueFd file) : file_(std::move(file)) {}
  int fd() const { return file_.get(); }

 private:
  core::UniqueFd file_;
};

struct LockWait {
  std::chrono::milliseconds timeout{2000};
  std::chrono::milliseconds retry{10};
};

// Makes the folder private, opens `name` for locking and tries an exclusive
// non-blocking lock every `retry` until `timeout` has passed on the clock's
// monotonic time: `persistence_unavailable` when the folder or file cannot
// be used, `store_busy` when the lock is not had in time.
Result<HeldLock> take_lock(const std::filesystem::path& folder, std::string_view name, const LockWait& wait,
                           const core::Clock& clock);

// Opens `name` for locking and tries once, without waiting:
// `persistence_unavailable` when the file cannot be used, `store_busy` when
// another holder has the lock or the lock call fails.
Result<HeldLock> try_lock(const std::filesystem::path& folder, std::string_view name);

}  // namespace vz::tickets::disk
