#include "platform/desktop/files_edit_current.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/files/disk_full.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/leftover_files.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"

namespace vz::platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

EditParentError open_failure(int error) {
  return error == ENOTDIR || error == ELOOP ? EditParentError::UnsafePath : EditParentError::System;
}

// A write of the new content that failed with `error` (its errno).
EditParentError write_failure(int error) {
  return core::disk_full_errno(error) ? EditParentError::DiskFull : EditParentError::System;
}

struct HandleFacts {
  bool regular = false;
  std::uint64_t size = 0;
  mode_t mode = 0;
};

// What the open handle itself is, never what its name now stands for.
std::expected<HandleFacts, EditParentError> facts_of(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_SIZE, &info) != 0) {
    return std::unexpected(EditParentError::System);
  }
  return HandleFacts{.regular = S_ISREG(info.stx_mode), .size = info.stx_size, .mode = info.stx_mode};
}

// At most `max_bytes` + 1 bytes of `fd`, so that growth past the cap shows.
std::expected<core::Bytes, EditParentError> read_capped(int fd, std::uint64_t reported, std::uint64_t max_bytes) {
  core::Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(std::min(reported, max_bytes)));
  std::uint8_t chunk[65'536];
  while (bytes.size() <= max_bytes) {
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, max_bytes + 1 - bytes.size()));
    const ssize_t got = ::read(fd, chunk, wanted);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(EditParentError::System);
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  if (bytes.size() > max_bytes) return std::unexpected(EditParentError::TooLarge);
  return bytes;
}

// ".velmora-save-" and a fresh random id's 32 hexadecimal digits.
std::string temporary_name() {
  std::string name(kSaveTemporaryPrefix);
  for (char digit : core::Uuid::v4().to_string()) {
    if (digit != '-') name.push_back(digit);
  }
  return name;
}

bool equal(core::ByteView a, core::ByteView b) { return std::ranges::equal(a, b); }

constexpr std::size_t kTemporaryDigits = 32;

}  // namespace

bool is_save_temporary(std::string_view name) {
  if (!name.starts_with(kSaveTemporaryPrefix)) return false;
  const std::string_view digits = name.substr(kSaveTemporaryPrefix.size());
  return digits.size() == kTemporaryDigits &&
         std::ranges::all_of(digits, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<EditParent, EditParentError> EditParent::open(const std::filesystem::path& directory) {
  if (directory.empty() || !directory.native().starts_with('/')) return std::unexpected(EditParentError::UnsafePath);
  core::UniqueFd current(::open("/", kFolderFlags));
  if (!current) return std::unexpected(open_failure(errno));
  for (const std::filesystem::path& component : directory.relative_path()) {
    const std::string& name = component.native();
    if (name.empty()) continue;  // a trailing separator
    if (!plain_name(name)) return std::unexpected(EditParentError::UnsafePath);
    core::UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
    if (!next) return std::unexpected(open_failure(errno));
    current = std::move(next);
  }
  return EditParent(std::move(current));
}

std::expected<core::UniqueFd, EditParentError> EditParent::open_target(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(EditParentError::UnsafePath);
  const std::string text(name);
  core::UniqueFd fd(::openat(directory_.get(), text.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(open_failure(errno));
  return fd;
}

std::expected<core::Bytes, EditParentError> EditParent::read(std::string_view name, std::uint64_t max_bytes) const {
  auto fd = VZ_TRY(open_target(name));
  auto facts = VZ_TRY(facts_of(fd.get()));
  if (!facts.regular) return std::unexpected(EditParentError::NotRegular);
  if (facts.size > max_bytes) return std::unexpected(EditParentError::TooLarge);
  return read_capped(fd.get(), facts.size, max_bytes);
}

std::expected<void, EditParentError> EditParent::replace(std::string_view name, core::ByteView new_bytes,
                                                         core::ByteView expected_bytes, std::uint64_t max_bytes) const {
  remove_stale_temporaries();
  mode_t mode = 0;
  {
    auto fd = VZ_TRY(open_target(name));
    auto facts = VZ_TRY(facts_of(fd.get()));
    if (!facts.regular) return std::unexpected(EditParentError::NotRegular);
    if ((facts.mode & 0222) == 0) return std::unexpected(EditParentError::ReadOnly);
    mode = facts.mode & 0777;
  }
  const std::string temporary = temporary_name();
  core::UniqueFd written(
      ::openat(directory_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!written) return std::unexpected(write_failure(errno));
  // Held until it is renamed or removed: no sweep takes it meanwhile.
  if (!core::hold_in_use(written.get())) {
    (void)::unlinkat(directory_.get(), temporary.c_str(), 0);
    return std::unexpected(EditParentError::System);
  }

  auto swapped = [&]() -> std::expected<void, EditParentError> {
    if (::fchmod(written.get(), mode) != 0) return std::unexpected(EditParentError::System);
    if (!core::write_all(written.get(), new_bytes) || ::fsync(written.get()) != 0) {
      return std::unexpected(write_failure(errno));
    }
    auto current = VZ_TRY(read(name, max_bytes));
    if (!equal(current, expected_bytes)) return std::unexpected(EditParentError::Changed);
    if (::renameat(directory_.get(), temporary.c_str(), directory_.get(), std::string(name).c_str()) != 0) {
      return std::unexpected(write_failure(errno));
    }
    return {};
  }();
  written.reset();
  if (!swapped) {
    (void)::unlinkat(directory_.get(), temporary.c_str(), 0);
    return swapped;
  }
  if (::fsync(directory_.get()) != 0) {
    core::log_warn("files_edit.directory_unflushed",
                   {{"message", "a saved Files document's directory could not be flushed"}});
  }
  return {};
}

void EditParent::remove_stale_temporaries() const { (void)core::remove_leftovers(directory_.get(), is_save_temporary); }

}  // namespace vz::platform
