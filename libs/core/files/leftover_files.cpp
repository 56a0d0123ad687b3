#include "libs/core/files/leftover_files.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/files/unique_fd.hpp"

namespace vz::core {
namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The file behind `name`, opened without following a link; a file its
// owner may write but not read is opened for writing (nothing is written).
UniqueFd open_leftover(int directory, const std::string& name) {
  UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | kOpenFlags));
  if (!fd && errno == EACCES) fd.reset(::openat(directory, name.c_str(), O_WRONLY | kOpenFlags));
  return fd;
}

}  // namespace

bool hold_in_use(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  return errno != EWOULDBLOCK;
}

bool remove_leftover(int directory, std::string_view name) {
  const std::string text(name);
  struct stat named {};
  if (::fstatat(directory, text.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) return false;
  const UniqueFd fd = open_leftover(directory, text);
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || !same_file(named, opened)) return false;
  // Held by its writer, or a file system that cannot tell: it stays.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Its writer may have renamed it into place since it was looked up.
  struct stat now {};
  if (::fstatat(directory, text.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened)) return false;
  return ::unlinkat(directory, text.c_str(), 0) == 0;
}

std::size_t remove_leftovers(int directory, const std::function<bool(std::string_view)>& is_leftover) {
  // A handle of its own, so the folder's own handle keeps its position.
  const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return 0;
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listing), &::closedir);
  if (!stream) {
    ::close(listing);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(stream.get())) {
    if (is_leftover(item->d_name)) names.emplace_back(item->d_name);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) removed += remove_leftover(directory, name) ? 1 : 0;
  return removed;
}

}  // namespace vz::core
