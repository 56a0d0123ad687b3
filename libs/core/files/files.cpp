#include "libs/core/files/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "libs/core/try.hpp"

namespace vz::core {

std::string_view FileError::code() const {
  switch (kind) {
    case FileErrorKind::NotFound:
      return "not_found";
    case FileErrorKind::AlreadyExists:
      return "already_exists";
    case FileErrorKind::TooLarge:
      return "too_large";
    case FileErrorKind::NotRegularFile:
      return "not_regular_file";
    case FileErrorKind::SymbolicLink:
      return "symbolic_link";
    case FileErrorKind::NotOwned:
      return "not_owned";
    case FileErrorKind::Io:
      return "io_error";
  }
  return "io_error";
}

std::string_view FileError::message() const {
  switch (kind) {
    case FileErrorKind::NotFound:
      return "The file or folder does not exist.";
    case FileErrorKind::AlreadyExists:
      return "Something else already exists at that path.";
    case FileErrorKind::TooLarge:
      return "The file is larger than allowed.";
    case FileErrorKind::NotRegularFile:
      return "The path is not a regular file.";
    case FileErrorKind::SymbolicLink:
      return "The path is a symbolic link, which is not followed.";
    case FileErrorKind::NotOwned:
      return "The path belongs to another user.";
    case FileErrorKind::Io:
      return "A file operation failed.";
  }
  return "A file operation failed.";
}

FileError FileError::of_kind(FileErrorKind kind, int error_number) {
  return FileError{kind, std::error_code(error_number, std::system_category())};
}

FileError FileError::from_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
      return of_kind(FileErrorKind::NotFound, error_number);
    case EEXIST:
      return of_kind(FileErrorKind::AlreadyExists, error_number);
    // O_NOFOLLOW reports a final symbolic link as ELOOP.
    case ELOOP:
      return of_kind(FileErrorKind::SymbolicLink, error_number);
    case EFBIG:
      return of_kind(FileErrorKind::TooLarge, error_number);
    default:
      return of_kind(FileErrorKind::Io, error_number);
  }
}

namespace {

std::unexpected<FileError> fail_errno() { return std::unexpected(FileError::from_errno(errno)); }

std::unexpected<FileError> fail(FileErrorKind kind, int error_number) {
  return std::unexpected(FileError::of_kind(kind, error_number));
}

mode_t permission_bits(FileMode mode) { return mode == FileMode::Shared ? 0644 : 0600; }

// "." + name + "." + 16 hex digits + ".tmp": hidden, beside the target, and
// recognisable as a leftover by its suffix. Empty when the random source fails.
std::optional<std::string> temporary_name(const std::string& final_name) {
  std::array<unsigned char, 8> random{};
  ssize_t drawn = -1;
  do {
    drawn = ::getrandom(random.data(), random.size(), 0);
  } while (drawn < 0 && errno == EINTR);
  if (drawn != static_cast<ssize_t>(random.size())) {
    if (drawn >= 0) errno = EIO;  // a short draw: no errno of its own
    return std::nullopt;
  }
  std::string hex;
  for (unsigned char byte : random) hex += fmt::format("{:02x}", byte);
  return fmt::format(".{}.{}.tmp", final_name, hex);
}

// Creates the temporary file exclusively; retries a few times on a name clash.
std::expected<std::pair<UniqueFd, std::string>, FileError> create_temporary(int dir_fd, const std::string& final_name,
                                                                            mode_t mode) {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<std::string> name = temporary_name(final_name);
    if (!name) return fail_errno();
    int fd = ::openat(dir_fd, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      return std::pair{UniqueFd(fd), std::move(*name)};
    }
    if (errno != EEXIST) {
      return fail_errno();
    }
  }
  return fail(FileErrorKind::Io, EEXIST);
}

// Fills, flushes and closes the temporary file; the caller removes it on failure.
std::expected<void, FileError> fill_temporary(UniqueFd file, std::string_view contents, mode_t mode) {
  // The umask may have taken bits away from a shared file; set the exact mode
  // (never wider than asked) before any content is in it.
  if (::fchmod(file.get(), mode) != 0 || !write_all(file.get(), contents) || ::fsync(file.get()) != 0) {
    return fail_errno();
  }
  if (::close(file.release()) != 0) {
    return fail_errno();
  }
  return {};
}

// Narrows an existing folder of this user to 0700. The folder is opened once
// without following a link, and the checks and the change act on that handle.
// fchmod refuses O_PATH handles, and a folder of mode 0000 cannot be opened
// for reading, so the mode changes through the handle's /proc entry.
std::expected<void, FileError> harden_existing_directory(const std::filesystem::path& path) {
  UniqueFd handle(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) return fail_errno();
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0) return fail_errno();
  if (info.st_uid != ::geteuid()) return fail(FileErrorKind::NotOwned, EPERM);
  if ((info.st_mode & 07777) == 0700) return {};
  const std::string entry = fmt::format("/proc/self/fd/{}", handle.get());
  if (::fchmodat(AT_FDCWD, entry.c_str(), 0700, 0) != 0) return fail_errno();
  return {};
}

}  // namespace

std::expected<void, FileError> atomic_write(const std::filesystem::path& path, std::string_view contents,
                                            FileMode mode) {
  std::string final_name = path.filename().string();
  if (final_name.empty() || final_name == "." || final_name == "..") {
    return fail(FileErrorKind::Io, EINVAL);
  }
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    return fail_errno();
  }

  mode_t bits = permission_bits(mode);
  auto created = VZ_TRY(create_temporary(dir.get(), final_name, bits));
  auto& [file, temp_name] = created;

  auto filled = fill_temporary(std::move(file), contents, bits);
  if (filled && ::renameat(dir.get(), temp_name.c_str(), dir.get(), final_name.c_str()) != 0) {
    filled = fail_errno();
  }
  if (!filled) {
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return filled;
  }
  // The new content is in place; a failed folder flush means the rename may
  // not survive a crash, which the caller should still hear about.
  if (::fsync(dir.get()) != 0) {
    return fail_errno();
  }
  return {};
}

std::expected<std::string, FileError> read_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it has no
  // effect on regular files.
  auto opened = VZ_TRY(open_no_follow(path, O_RDONLY | O_NONBLOCK));
  int fd = opened.get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return fail_errno();
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(FileErrorKind::NotRegularFile, EINVAL);
  }
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    return fail(FileErrorKind::TooLarge, EFBIG);
  }

  // The size can change after fstat, so the cap is enforced on what is read.
  auto contents = read_to_end(fd, static_cast<std::size_t>(info.st_size), max_bytes);
  if (!contents) return std::unexpected(FileError::from_errno(contents.error()));
  return std::move(*contents);
}

std::expected<std::string, int> read_to_end(int fd, std::size_t expected_size, std::size_t max_bytes) {
  constexpr std::size_t kGrowth = 64 * 1024;
  // A byte past the expected size shows the end in the first read.
  std::string bytes(std::min(expected_size, max_bytes) + 1, '\0');
  std::size_t used = 0;
  while (true) {
    if (used == bytes.size()) bytes.resize(used + kGrowth);
    // used <= max_bytes here: one byte past the cap is enough to know the
    // file is too large, and "left + 1" must not wrap for a cap of SIZE_MAX.
    const std::size_t left = max_bytes - used;
    const std::size_t space = bytes.size() - used;
    const ssize_t got = ::read(fd, bytes.data() + used, left < space ? left + 1 : space);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) {
      bytes.resize(used);
      return bytes;
    }
    used += static_cast<std::size_t>(got);
    if (used > max_bytes) return std::unexpected(EFBIG);
  }
}

std::expected<UniqueFd, FileError> open_no_follow(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail_errno();
  }
  return UniqueFd(fd);
}

std::expected<void, FileError> create_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    return {};
  }
  if (errno != EEXIST) {
    return fail_errno();
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return fail_errno();
  }
  if (S_ISLNK(info.st_mode)) {
    return fail(FileErrorKind::SymbolicLink, ELOOP);
  }
  if (!S_ISDIR(info.st_mode)) {
    return fail(FileErrorKind::AlreadyExists, ENOTDIR);
  }
  return harden_existing_directory(path);
}

std::expected<void, FileError> create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path target = path.lexically_normal();
  if (!target.has_filename() && target.has_parent_path()) {
    target = target.parent_path();  // "a/b/" names the folder "a/b"
  }
  std::filesystem::path prefix;
  for (auto it = target.begin(); it != target.end(); ++it) {
    prefix /= *it;
    if (std::next(it) == target.end()) {
      break;
    }
    if (prefix == prefix.root_path() || *it == "..") {
      continue;
    }
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      if (errno != EEXIST) {
        return fail_errno();
      }
      struct stat info {};
      if (::stat(prefix.c_str(), &info) != 0) {
        return fail_errno();
      }
      if (!S_ISDIR(info.st_mode)) {
        return fail(FileErrorKind::AlreadyExists, ENOTDIR);
      }
    }
  }
  return create_private_directory(target);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace vz::core
