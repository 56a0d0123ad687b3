/*
 * Opens, creates, checks and removes folders and files relative to an already open parent
 * descriptor. Names are checked to be single components before use, and ownership and mode are
 * checked on the opened descriptor instead of the path, so the checks and the change apply to the
 * same object. Removal is a mutual recursion between one entry and the contents of a folder.
 */
#include "agents/provider_accounts/account_folders.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/try.hpp"

namespace vz::agents::provider_accounts {
namespace {

// O_NOFOLLOW covers only the last component of a path, which is enough for the single names opened
// from a parent.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A NUL is refused because the system calls stop at it: "a\0b" would act on "a".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Owned by this user and owner-only from here on.
std::expected<void, int> narrow(int fd, mode_t wanted) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  if (info.st_uid != ::geteuid()) return std::unexpected(EPERM);
  // The mask includes the set-id and sticky bits, so 01700 is reset to 0700 just as 0755 is; a
  // mode that already matches costs no change.
  if ((info.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) return std::unexpected(errno);
  return {};
}

// Removes what the open folder `dir` holds, depth first, never following a
// link: each sub-folder is opened with O_NOFOLLOW from its parent.
std::expected<void, int> empty_folder(int dir) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate and the
  // caller's `dir` stays open for the removals.
  const int listing = ::dup(dir);
  if (listing < 0) return std::unexpected(errno);
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(listing);
    return std::unexpected(error);
  }
  // Names are copied before anything is removed, so the folder does not change while it is read
  // and the stream is closed before the recursion goes deeper.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  for (const std::string& name : names) {
    // The first failure stops the work; entries already removed stay removed.
    if (auto removed = remove_tree(dir, name); !removed) return removed;
  }
  return {};
}

}  // namespace

std::expected<core::UniqueFd, int> open_folder(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), kFolderFlags));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<core::UniqueFd, int> open_private_child(int parent, std::string_view name, Missing missing) {
  if (!plain_name(name)) return std::unexpected(EINVAL);
  const std::string text(name);
  // EEXIST is no failure here: the open below decides whether the existing entry is a real folder.
  if (missing == Missing::Create && ::mkdirat(parent, text.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno);
  }
  core::UniqueFd fd(::openat(parent, text.c_str(), kFolderFlags));
  if (!fd) return std::unexpected(errno);
  VZ_TRY(narrow(fd.get(), 0700));
  return fd;
}

std::expected<void, int> ensure_private_file(int parent, std::string_view name) {
  if (!plain_name(name)) return std::unexpected(EINVAL);
  const std::string text(name);
  // O_NONBLOCK keeps the open from waiting on a special file, whose type is checked only
  // afterwards.
  core::UniqueFd fd(::openat(parent, text.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  // A second hard link would let the mode change reach a file that also has a name elsewhere.
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return std::unexpected(EPERM);
  return narrow(fd.get(), 0600);
}

bool entry_exists(int parent, std::string_view name) {
  if (!plain_name(name)) return false;
  struct stat info {};
  // A dangling link counts as existing, while a failed look-up of any kind counts as missing.
  return ::fstatat(parent, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<void, int> remove_tree(int parent, std::string_view name) {
  if (!plain_name(name)) return std::unexpected(EINVAL);
  const std::string text(name);
  struct stat info {};
  if (::fstatat(parent, text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno);
  }
  if (S_ISDIR(info.st_mode)) {
    core::UniqueFd dir(::openat(parent, text.c_str(), kFolderFlags));
    if (!dir) return std::unexpected(errno);
    if (auto emptied = empty_folder(dir.get()); !emptied) return emptied;
    // Works on an empty folder only, so an entry added meanwhile makes this fail.
    if (::unlinkat(parent, text.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(errno);
    return {};
  }
  if (::unlinkat(parent, text.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

}  // namespace vz::agents::provider_accounts
