#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "libs/tickets/private_files.hpp"
#include "libs/tickets/ticket_store.hpp"

// Ownership of the task executions files (`executions.json` and its
// `executions.previous.json`) in the ticket storage folder. One process at a
// time owns them, through an exclusive lock on `execution-owner.lock`; the
// owner confirms before each read or save that the lock file at the path is
// still the one it holds (compare `identity_of` with `identity_at`).
namespace vz::tickets {

// An open ownership. Destroying it closes the lock file and so gives up the
// ownership (the system does the same for a process that dies). Move-only;
// one thread at a time.
class TicketExecutionFile {
 public:
  // Takes the folder's writer lock as a transaction does (so ownership is
  // never taken in the middle of another process's transaction), then tries
  // the owner lock once: `store_busy` at once when another owner holds it,
  // also one in this process; `persistence_unavailable` when the folder or
  // files cannot be used. The writer lock is released before returning.
  static Result<TicketExecutionFile> open(std::filesystem::path folder, StoreOptions options = {});

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path lock_path() const;
  const disk::HeldLock& lock() const { return lock_; }

 private:
  TicketExecutionFile(std::filesystem::path folder, disk::HeldLock lock)
      : folder_(std::move(folder)), lock_(std::move(lock)) {}

  std::filesystem::path folder_;
  disk::HeldLock lock_;
};

namespace execution {

inline constexpr std::string_view kOwnerLock = "execution-owner.lock";

// Device, inode and hard-link count of a file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path`, not following links; a
// missing path, a link or any other entry is `persistence_unavailable`.
Result<FileIdentity> identity_at(const std::filesystem::path& path);
// The identity of the owner's open lock file.
Result<FileIdentity> identity_of(const TicketExecutionFile& owner);

// As `TicketStore::read` and `TicketStore::write`, for the executions files.
Result<std::optional<std::string>> read(const std::filesystem::path& folder, std::string_view name);
Result<void> write(const std::filesystem::path& folder, std::string_view bytes, std::string_view name);

}  // namespace execution
}  // namespace vz::tickets
