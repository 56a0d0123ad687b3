#include "libs/core/files/private_path.hpp"

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/files/unique_fd.hpp"

namespace vz::core {
namespace {

std::unexpected<PlatformError> failed() { return std::unexpected(PlatformError::OperationFailed); }

// The components of an absolute path; empty and "." components are dropped
// because they name nothing, ".." is kept because it does.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string path;
  for (std::string_view part : parts) {
    path += '/';
    path += part;
  }
  return path.empty() ? "/" : path;
}

std::string descriptor_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Where the kernel says the opened object lives: its canonical path, free of
// links and "..", taken from the object itself rather than resolved again
// from the path text.
std::optional<std::string> descriptor_path(int fd) {
  std::string target(PATH_MAX, '\0');
  ssize_t length = ::readlink(descriptor_link(fd).c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return std::nullopt;
  }
  target.resize(static_cast<std::size_t>(length));
  return target;
}

bool acceptable(const struct stat& info, PathKind kind, uid_t owner) {
  if (S_ISLNK(info.st_mode) || info.st_uid != owner) {
    return false;
  }
  if (kind == PathKind::Directory) {
    return S_ISDIR(info.st_mode);
  }
  // A second hard link would let whoever can reach it read the file.
  return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

bool valid_path_text(const std::string& text) {
  return !text.empty() && text.front() == '/' && text.find('\0') == std::string::npos;
}

}  // namespace

std::expected<void, PlatformError> harden_private_path(const std::filesystem::path& path, PathKind kind,
                                                       MissingPolicy missing) {
  const std::string& text = path.native();
  if (!valid_path_text(text)) {
    return std::unexpected(PlatformError::InvalidRequest);
  }
  // Opened without the trailing separator, which would make the kernel follow
  // a final link; O_PATH gives a handle on the link itself, which fstat then
  // shows as a link.
  std::vector<std::string_view> given = components(text);
  std::string opened_path = join(given);
  int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (kind == PathKind::Directory ? O_DIRECTORY : 0);
  core::UniqueFd handle(::open(opened_path.c_str(), flags));
  if (!handle) {
    if (errno == ENOENT && missing == MissingPolicy::Allow) {
      return {};
    }
    return failed();
  }

  const uid_t owner = ::geteuid();
  struct stat before {};
  if (::fstat(handle.get(), &before) != 0 || !acceptable(before, kind, owner)) {
    return failed();
  }
  // Any link in a parent component, or a "..", makes the object's real path
  // differ from the given one component by component.
  std::optional<std::string> canonical = descriptor_path(handle.get());
  if (!canonical || components(*canonical) != given) {
    return failed();
  }

  // fchmod refuses O_PATH descriptors, and opening the object again for
  // reading could fail on a mode like 0000. Changing the mode through the
  // descriptor's /proc entry acts on exactly the object checked above, even if
  // the path is replaced in between.
  const mode_t mode = kind == PathKind::Directory ? 0700 : 0600;
  if (::fchmodat(AT_FDCWD, descriptor_link(handle.get()).c_str(), mode, 0) != 0) {
    return failed();
  }

  // Confirm the result on the object, and that the path still names it.
  struct stat after {};
  struct stat by_path {};
  if (::fstat(handle.get(), &after) != 0 || !acceptable(after, kind, owner) || (after.st_mode & 0777) != mode ||
      ::lstat(opened_path.c_str(), &by_path) != 0 || by_path.st_dev != after.st_dev || by_path.st_ino != after.st_ino) {
    return failed();
  }
  return {};
}

}  // namespace vz::core
