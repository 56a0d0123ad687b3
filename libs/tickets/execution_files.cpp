#include "libs/tickets/execution_files.hpp"

#include <sys/stat.h>

#include "libs/core/try.hpp"

namespace vz::tickets {

namespace {

execution::FileIdentity identity(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_nlink)};
}

}  // namespace

Result<TicketExecutionFile> TicketExecutionFile::open(std::filesystem::path folder, StoreOptions options) {
  auto writer = VZ_TRY(disk::take_lock(folder, disk::kWriterLock, {options.lock_timeout, options.lock_retry},
                                       disk::clock_or_system(options.clock)));
  auto owner = VZ_TRY(disk::try_lock(folder, execution::kOwnerLock));
  return TicketExecutionFile(std::move(folder), std::move(owner));
}

std::filesystem::path TicketExecutionFile::lock_path() const { return folder_ / execution::kOwnerLock; }

namespace execution {

Result<FileIdentity> identity_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(Error::PersistenceUnavailable);
  }
  return identity(info);
}

Result<FileIdentity> identity_of(const TicketExecutionFile& owner) {
  struct stat info {};
  if (::fstat(owner.lock().fd(), &info) != 0) return std::unexpected(Error::PersistenceUnavailable);
  return identity(info);
}

Result<std::optional<std::string>> read(const std::filesystem::path& folder, std::string_view name) {
  return disk::read_file(folder, name);
}

Result<void> write(const std::filesystem::path& folder, std::string_view bytes, std::string_view name) {
  return disk::write_file(folder, bytes, name);
}

}  // namespace execution
}  // namespace vz::tickets
