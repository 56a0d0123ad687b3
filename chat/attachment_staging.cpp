// Staging: a blob sent by the window, picked or dropped files, one folder.
// Each attachment becomes its own snapshot; a call either stages all of its
// attachments or rolls back every snapshot it made.

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/attachment_snapshots.hpp"
#include "chat/chat_attachment_store.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/encoding.hpp"
#include "libs/core/unicode.hpp"
#include "platform/voice_context_files.hpp"

namespace vz::chat {
namespace {

// The chosen folder itself is depth 0, so seven levels of subfolders fit below it and an eighth
// fails with FolderTooDeep.
constexpr std::size_t kMaxFolderDepth = 7;
// Counted over the whole tree, files and subfolders together: the 128th entry is still taken, the
// 129th ends the copy.
constexpr std::size_t kMaxFolderEntries = 128;

using Views = std::vector<ChatAttachmentView>;

Manifest new_manifest(const LockedIndex& locked, const core::Uuid& id, std::string_view owner_key,
                      const core::Uuid& thread, std::string display_name, bool is_directory) {
  // A clock set before 1970 gives a negative time, stored as 0; cast directly, -5 would become
  // 18446744073709551611.
  const std::int64_t now = unix_seconds(*locked.shared().clock);
  return Manifest{.schema_version = 1,
                  .id = id,
                  .owner = owner_digest(owner_key),
                  .thread = thread,
                  .display_name = std::move(display_name),
                  .is_directory = is_directory,
                  .created = now < 0 ? 0 : static_cast<std::uint64_t>(now),
                  .files = {}};
}

// The running totals of one folder copy.
struct FolderCopy {
  std::filesystem::path root;  // the chosen folder, canonical
  std::vector<SnapshotFile> files;
  std::uint64_t bytes = 0;
  // Grows with every name met, folders included, while `files` grows only with copied files; each
  // has its own limit.
  std::size_t entries = 0;
};

// Declared ahead because `copy_entry` and `copy_folder` call each other. Both descriptors are
// borrowed and stay the caller's to close. `source_relative` is the path below the chosen folder,
// `relative` the path inside the snapshot: for a/b.txt in a chosen folder docs they are "a" and
// "docs/a" when the file is reached, so it is read as "a/b.txt" and recorded as "docs/a/b.txt".
std::expected<void, AttachmentError> copy_folder(FolderCopy& copy, int folder, int destination,
                                                 const std::string& source_relative, const std::string& relative,
                                                 std::size_t depth);

std::expected<void, AttachmentError> copy_file(FolderCopy& copy, int destination, const std::string& name,
                                               const std::string& source_relative, const std::string& relative) {
  const std::string source = source_relative.empty() ? name : source_relative + "/" + name;
  auto bytes = platform::voice_context_files::read(copy.root, source, kMaxAttachmentFileBytes);
  if (!bytes) return std::unexpected(AttachmentError::StagingFailed);
  if (!accepted(*bytes, "")) return std::unexpected(AttachmentError::UnsupportedFile);
  // A sum too large for the type stays at its maximum and so still exceeds the limit, where a
  // wrapped sum could look small. The current file is counted before it is written, so the one
  // that goes over the limit is not written.
  copy.bytes = saturating_add(copy.bytes, bytes->size());
  if (copy.bytes > kMaxSnapshotBytes) return std::unexpected(AttachmentError::FolderTooLarge);
  if (auto written = write_new(destination, name, *bytes); !written) return written;
  // Size and digest come from the bytes in memory that were just written, so they describe the
  // copy even if the source file changes meanwhile.
  copy.files.push_back({.relative = relative + "/" + name, .bytes = bytes->size(), .digest = core::sha256_hex(*bytes)});
  return {};
}

std::expected<void, AttachmentError> copy_entry(FolderCopy& copy, int folder, int destination, const std::string& name,
                                                const std::string& source_relative, const std::string& relative,
                                                std::size_t depth) {
  // One name that is not allowed fails the whole folder; it is not left out silently.
  if (!allowed_name(name)) return std::unexpected(AttachmentError::PrivateEntries);
  struct stat info {};
  // AT_SYMLINK_NOFOLLOW describes the link itself; without it the test for a link below could
  // never be true.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(AttachmentError::StagingFailed);
  }
  if (S_ISLNK(info.st_mode)) return std::unexpected(AttachmentError::Redirected);
  if (S_ISREG(info.st_mode)) return copy_file(copy, destination, name, source_relative, relative);
  // Pipes, sockets and devices end the copy here, before anything tries to read them.
  if (!S_ISDIR(info.st_mode)) return std::unexpected(AttachmentError::StagingFailed);
  auto made = make_folder(destination, name);
  if (!made) return std::unexpected(made.error());
  // The entry may have changed since `fstatat`, so the open refuses a link again and takes nothing
  // but a directory.
  core::UniqueFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child) return std::unexpected(errno == ELOOP ? AttachmentError::Redirected : AttachmentError::StagingFailed);
  const std::string child_source = source_relative.empty() ? name : source_relative + "/" + name;
  // `child` and `made` own the two descriptors the recursion works on and stay open until it
  // returns, so each level of depth holds one more pair.
  return copy_folder(copy, child.get(), made->get(), child_source, relative + "/" + name, depth + 1);
}

std::expected<void, AttachmentError> copy_folder(FolderCopy& copy, int folder, int destination,
                                                 const std::string& source_relative, const std::string& relative,
                                                 std::size_t depth) {
  if (depth > kMaxFolderDepth) return std::unexpected(AttachmentError::FolderTooDeep);
  auto names = list_folder(folder);
  if (!names) return std::unexpected(AttachmentError::StagingFailed);
  std::size_t in_this_folder = 0;
  for (const std::string& name : *names) {
    // The first test bounds the names in one folder, the second the files copied from the whole
    // tree. Once the tree has reached its limit of files, any further name ends the copy, a
    // subfolder too.
    if (++in_this_folder > kMaxSnapshotFiles || copy.files.size() >= kMaxSnapshotFiles) {
      return std::unexpected(AttachmentError::FolderTooLarge);
    }
    if (++copy.entries > kMaxFolderEntries) return std::unexpected(AttachmentError::FolderTooManyEntries);
    auto copied = copy_entry(copy, folder, destination, name, source_relative, relative, depth);
    // The first failure ends the copy at every level. What was already written stays where it is
    // until `stage_one` discards the whole snapshot.
    if (!copied) return copied;
  }
  return {};
}

// Fills a new snapshot with the picked file or folder at `canonical`.
std::expected<Manifest, AttachmentError> fill(const LockedIndex& locked, const NewSnapshot& snapshot,
                                              const std::filesystem::path& canonical, std::string_view owner_key,
                                              const core::Uuid& thread, const std::string& display_name,
                                              FolderMode mode) {
  Manifest manifest = new_manifest(locked, snapshot.id, owner_key, thread, display_name, mode == FolderMode::Folder);
  if (mode == FolderMode::Files) {
    const std::filesystem::path name = canonical.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(AttachmentError::StagingFailed);
    // The file is read by its canonical location but stored under the name it was picked by.
    auto bytes = platform::voice_context_files::read(canonical.parent_path(), name, kMaxAttachmentFileBytes);
    if (!bytes) return std::unexpected(AttachmentError::StagingFailed);
    if (!accepted(*bytes, "")) return std::unexpected(AttachmentError::UnsupportedFile);
    if (auto written = write_new(snapshot.content.get(), display_name, *bytes); !written) {
      return std::unexpected(written.error());
    }
    manifest.files.push_back({.relative = display_name, .bytes = bytes->size(), .digest = core::sha256_hex(*bytes)});
    return manifest;
  }
  // The folder gets a directory of its own name inside the snapshot's content, which is why the
  // recorded paths begin with `display_name`.
  auto destination = make_folder(snapshot.content.get(), display_name);
  if (!destination) return std::unexpected(destination.error());
  core::UniqueFd source(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return std::unexpected(AttachmentError::StagingFailed);
  FolderCopy copy{.root = canonical, .files = {}, .bytes = 0, .entries = 0};
  // The empty source path stands for the chosen folder itself, so its direct entries are read by
  // their bare names.
  if (auto copied = copy_folder(copy, source.get(), destination->get(), "", display_name, 0); !copied) {
    return std::unexpected(copied.error());
  }
  manifest.files = std::move(copy.files);
  return manifest;
}

// Removes a snapshot this call made; the index is rescanned later when that fails.
void discard_new(LockedIndex& locked, const core::Uuid& id) {
  if (!remove_snapshot(locked.shared(), id)) locked.index().loaded = false;
}

// Removes the snapshots this call completed before it failed.
void roll_back(LockedIndex& locked, const Views& done) {
  for (const ChatAttachmentView& view : done) {
    // These snapshots were finished and may be in the index, so a removed one loses its entry as
    // well. One that cannot be removed keeps its entry and marks the index degraded, and the loop
    // goes on with the rest.
    if (remove_snapshot(locked.shared(), view.resource_id)) {
      locked.index().entries.erase(view.resource_id);
    } else {
      locked.index().degraded = true;
    }
  }
}

std::expected<ChatAttachmentView, AttachmentError> stage_one(LockedIndex& locked, const std::filesystem::path& path,
                                                             std::string_view owner_key, const core::Uuid& thread,
                                                             FolderMode mode) {
  // `lstat` does not follow a link, so a picked link is neither a regular file nor a directory and
  // is refused, whatever it points to.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(AttachmentError::StagingFailed);
  const bool wanted = mode == FolderMode::Folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!wanted) return std::unexpected(AttachmentError::StagingFailed);
  // A path that ends in a slash has an empty file name: "docs/" is refused here although the
  // folder exists.
  const std::string display_name = path.filename().native();
  if (display_name.empty() || !allowed_name(display_name)) return std::unexpected(AttachmentError::UnsupportedFile);
  std::error_code error;
  // The last component was no link a moment ago, so this mainly resolves links in the folders
  // above it.
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return std::unexpected(AttachmentError::StagingFailed);
  // The size is not known before the copy, so the check adds 0 bytes; `stage_blob`, which holds
  // its content already, passes the real size.
  if (auto fits = capacity(locked.index(), 0); !fits) return std::unexpected(fits.error());
  auto snapshot = allocate(locked);
  if (!snapshot) {
    // There is no id to discard after a failed allocation, so the index is marked for a rescan
    // instead.
    locked.index().loaded = false;
    return std::unexpected(snapshot.error());
  }
  auto manifest = fill(locked, *snapshot, canonical, owner_key, thread, display_name, mode);
  std::expected<ChatAttachmentView, AttachmentError> view = std::unexpected(AttachmentError::StagingFailed);
  if (manifest) {
    view = finish(locked, *snapshot, *manifest);
  } else {
    view = std::unexpected(manifest.error());
  }
  // A failed copy and a failed finish both end here, so a half-filled snapshot is removed in one
  // place.
  if (!view) discard_new(locked, snapshot->id);
  return view;
}

}  // namespace

std::expected<ChatAttachmentView, AttachmentError> ChatAttachmentStore::stage_blob(std::string_view owner_key,
                                                                                   const core::Uuid& thread,
                                                                                   std::string_view name,
                                                                                   std::string_view declared_type,
                                                                                   std::string_view base64_data) const {
  // A nil thread is a malformed request, whatever the blob holds.
  if (!owner_key_valid(owner_key) || thread.is_nil()) return std::unexpected(AttachmentError::StagingFailed);
  // The encoded length is tested before decoding, so an oversized blob is never decoded into
  // memory. Four base64 characters carry at most three bytes.
  if (!allowed_name(name) || base64_data.size() > kMaxBlobBase64Chars) {
    return std::unexpected(AttachmentError::UnsupportedFile);
  }
  const auto decoded = core::base64_decode(base64_data);
  if (!decoded) return std::unexpected(AttachmentError::UnsupportedFile);
  // A view into `decoded`, which must live until the content has been written and hashed.
  const std::string_view content(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  if (!accepted(content, declared_type)) return std::unexpected(AttachmentError::UnsupportedFile);

  // Taken only after the checks that need no index, so a malformed blob does not make other
  // callers wait.
  auto locked = LockedIndex::lock(*shared_);
  if (!locked) return std::unexpected(AttachmentError::StagingFailed);
  if (auto prepared = prepare(*locked); !prepared) return std::unexpected(prepared.error());
  if (auto fits = capacity(locked->index(), content.size()); !fits) return std::unexpected(fits.error());
  auto snapshot = allocate(*locked);
  if (!snapshot) {
    locked->index().loaded = false;
    return std::unexpected(snapshot.error());
  }
  const std::string display_name(name);
  // Called at once: its early returns all arrive in `view`, and the single discard below serves
  // each of them.
  auto view = [&]() -> std::expected<ChatAttachmentView, AttachmentError> {
    if (auto written = write_new(snapshot->content.get(), display_name, content); !written) {
      return std::unexpected(written.error());
    }
    Manifest manifest = new_manifest(*locked, snapshot->id, owner_key, thread, display_name, false);
    manifest.files.push_back({.relative = display_name, .bytes = content.size(), .digest = core::sha256_hex(content)});
    return finish(*locked, *snapshot, manifest);
  }();
  if (!view) discard_new(*locked, snapshot->id);
  return view;
}

std::expected<Views, AttachmentError> ChatAttachmentStore::stage_paths(std::string_view owner_key,
                                                                       const core::Uuid& thread,
                                                                       std::span<const std::filesystem::path> paths,
                                                                       FolderMode mode) const {
  // Folder mode takes exactly one path; no paths, or more than the limit, fail before the lock is
  // taken.
  if (!owner_key_valid(owner_key) || thread.is_nil() || paths.empty() || paths.size() > kMaxStagedPaths ||
      (mode == FolderMode::Folder && paths.size() != 1)) {
    return std::unexpected(AttachmentError::StagingFailed);
  }
  // One lock spans all the paths and the rollback, so another holder of the lock does not find a
  // call half done.
  auto locked = LockedIndex::lock(*shared_);
  if (!locked) return std::unexpected(AttachmentError::StagingFailed);
  if (auto prepared = prepare(*locked); !prepared) return std::unexpected(prepared.error());
  Views views;
  for (const std::filesystem::path& path : paths) {
    auto view = stage_one(*locked, path, owner_key, thread, mode);
    if (!view) {
      // If the third of three files fails, `stage_one` has already discarded that file's snapshot,
      // and this removes the first two.
      roll_back(*locked, views);
      return std::unexpected(view.error());
    }
    views.push_back(std::move(*view));
  }
  return views;
}

std::expected<Views, AttachmentError> ChatAttachmentStore::stage_dropped(
    std::string_view owner_key, const core::Uuid& thread, std::span<const std::filesystem::path> paths) const {
  bool any_folder = false;
  // Looks at every path before anything is staged, so a path that cannot be examined fails the
  // drop with nothing to roll back. An empty drop passes through and is refused by `stage_paths`.
  for (const std::filesystem::path& path : paths) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(AttachmentError::StagingFailed);
    // A link to a folder does not count as a folder; it goes on as a file, and `stage_one` refuses
    // it.
    any_folder = any_folder || S_ISDIR(info.st_mode);
  }
  // One folder alone is staged as a folder; a folder with a file, and two folders as well, are a
  // MixedDrop.
  if (paths.size() > 1 && any_folder) return std::unexpected(AttachmentError::MixedDrop);
  // `stage_one` examines each path again, so one that changed its kind since the loop above fails
  // there.
  return stage_paths(owner_key, thread, paths, any_folder ? FolderMode::Folder : FolderMode::Files);
}

}  // namespace vz::chat
