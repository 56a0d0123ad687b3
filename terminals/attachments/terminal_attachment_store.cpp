/*
 * Keeps pasted images as private files in one folder per session and removes them again. Staging
 * checks the data, prepares the root and then the session's folder, and writes through a
 * descriptor of that folder. Each removal resolves links first and compares the result with where
 * the store should be, so a folder that leads elsewhere is left alone. The sweep only picks names
 * and leaves the deleting to remove_session, so both keep the same checks.
 */
#include "terminals/attachments/terminal_attachment_store.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/files/files.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/log.hpp"

namespace vz::terminals {
namespace {

// True when `path` equals `base` or lies inside it, component by component.
bool within(const std::filesystem::path& path, const std::filesystem::path& base) {
  // Comparing components keeps "/a/bc" out of "/a/b", which a text prefix would let in. Links are
  // not followed here, so callers pass resolved paths.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// An owner-only folder at `folder`, created when missing and hardened when
// present; refused when it is a link or resolves outside `inside`.
std::optional<std::filesystem::path> private_folder(const std::filesystem::path& folder,
                                                    const std::filesystem::path& inside) {
  // Creation comes first because canonical fails on a path that doesn't exist.
  if (!core::create_private_directories(folder)) return std::nullopt;
  auto resolved = resolved_path(folder);
  auto container = resolved_path(inside);
  if (!resolved || !container || !within(*resolved, *container)) return std::nullopt;
  return resolved;
}

// Writes `data` to a new private file `temporary` and links it to `final`
// (which must not exist). Nothing stays behind on failure.
bool write_whole(int folder, const std::string& temporary, const std::string& final, core::ByteView data) {
  // O_EXCL makes an existing name an error, and working relative to the open folder keeps every
  // step in the same directory even if its path is changed meanwhile.
  const int raw = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return false;
  core::UniqueFd file(raw);
  const bool written = core::write_all(file.get(), data) && ::fsync(file.get()) == 0;
  // The data is synced before the final name appears. linkat fails when that name is taken, where
  // a rename would replace the file.
  const bool linked = written && ::linkat(folder, temporary.c_str(), folder, final.c_str(), 0) == 0;
  ::unlinkat(folder, temporary.c_str(), 0);
  // The temporary name is gone by now in either case. Syncing the folder makes the new name
  // durable, and its outcome doesn't change the answer.
  if (linked) ::fsync(folder);
  return linked;
}

void remove_tree(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  // A folder that is already gone counts as removed; other errors are only logged, since the
  // caller gets no result.
  if (error && error != std::errc::no_such_file_or_directory) {
    core::log_warn("terminal_attachments.session_remove_failed", {});
  }
}

}  // namespace

std::optional<std::filesystem::path> TerminalAttachmentStore::stage_image(core::Uuid session,
                                                                          TerminalImageFormat format,
                                                                          core::ByteView data) const {
  // These checks come before any folder is made, so refused data leaves the disk untouched.
  if (data.empty() || data.size() > kMaxStagedImageBytes || !format_matches(format, data)) return std::nullopt;
  // The root must be in place first, as the session's folder is then checked against it.
  if (!private_folder(root_, base_)) return std::nullopt;
  const std::filesystem::path folder = root_ / session.to_string();
  auto resolved_folder = private_folder(folder, root_);
  if (!resolved_folder) return std::nullopt;

  const int raw = ::open(resolved_folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  core::UniqueFd directory(raw);
  const std::string id = core::Uuid::v4().to_string();
  const std::string name = "pasted-image-" + id + "." + std::string(format_extension(format));
  if (!write_whole(directory.get(), ".staging-" + id, name, data)) return std::nullopt;
  // The path is built from root_, not from the resolved folder, because remove_staged compares the
  // parent with root_ as it is spelled.
  return folder / name;
}

void TerminalAttachmentStore::remove_staged(const std::filesystem::path& file) const {
  const std::filesystem::path folder = file.parent_path();
  auto session = core::Uuid::parse(folder.filename().string());
  // Writing the parsed id back rejects other spellings of a UUID and files that lie outside root_.
  if (!session || folder != root_ / session->to_string()) return;
  auto resolved_folder = resolved_path(folder);
  auto resolved_root = resolved_path(root_);
  if (!resolved_folder || !resolved_root || *resolved_folder == *resolved_root ||
      !within(*resolved_folder, *resolved_root)) {
    return;
  }
  // unlink(2) removes a link itself, never what it points to.
  ::unlink((*resolved_folder / file.filename()).c_str());
}

void TerminalAttachmentStore::remove_session(core::Uuid session) const {
  const std::filesystem::path folder = root_ / session.to_string();
  struct stat info {};
  // lstat looks at the entry itself, so a link is not a directory here and stays.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  auto resolved_base = resolved_path(base_);
  auto resolved_folder = resolved_path(folder);
  if (!resolved_base || !resolved_folder) return;
  // Built from the resolved base instead of resolving root_, so if the root is a link to another
  // place, its folders fall outside and are kept.
  const std::filesystem::path expected_root = *resolved_base / "terminal-attachments";
  // Equality is refused too, or one session could take the whole root with it.
  if (*resolved_folder == expected_root || !within(*resolved_folder, expected_root)) return;
  remove_tree(*resolved_folder);
}

void TerminalAttachmentStore::remove_sessions_except(const std::set<core::Uuid>& keep) const {
  std::error_code error;
  std::filesystem::directory_iterator entries(root_, error);
  if (error) {
    // Before the first paste there is no root, which is normal and not logged.
    if (error != std::errc::no_such_file_or_directory) core::log_warn("terminal_attachments.sweep_unreadable", {});
    return;
  }
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    auto session = core::Uuid::parse(name);
    // Only a name that parses and is spelled exactly as to_string writes it is a session; an
    // upper-case UUID is skipped.
    if (!session || session->to_string() != name || keep.contains(*session)) continue;
    remove_session(*session);
  }
}

}  // namespace vz::terminals
