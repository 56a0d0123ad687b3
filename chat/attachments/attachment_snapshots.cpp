/*
 * Keeps the in-memory index of snapshots in step with the folders under the root. A staging call
 * locks the index, runs prepare to scan and expire, then capacity and allocate, fills the content
 * folder itself and ends with finish, which writes the manifest and enters the snapshot as
 * pending. The manifest comes last because its presence marks a snapshot as complete: the scan
 * deletes a folder without one and moves other entries it cannot read into quarantine. Failures
 * that leave disk and index apart are kept as flags in the index, which later calls act on.
 */
#include "chat/attachments/attachment_snapshots.hpp"

#include <cerrno>
#include <limits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/attachments/chat_attachment_store.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "platform/voice/voice_context_files.hpp"

namespace vz::chat {
namespace {

// O_NOFOLLOW makes the open fail when the last component is a link, and O_CLOEXEC keeps the
// descriptor out of programs started by exec.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// On failure the result is empty and errno tells why. delete_tree and remove_snapshot read errno
// straight afterwards, so nothing that may change it belongs in between.
core::UniqueFd open_folder_at(int parent, const char* name) {
  return core::UniqueFd(::openat(parent, name, kOpenFolder));
}

// Deletes the tree below the open folder `folder` and then `name` itself in
// `parent`. Links are removed as links; nothing is followed.
bool delete_tree(int parent, const std::string& name, std::size_t depth) {
  // Depth 0 is the snapshot folder, as in removable_tree. With a limit of 11, depth 12 is still
  // entered here and 13 refused, so a tree that passed the check fits; the bound matters if the
  // tree grows meanwhile.
  if (depth > kRemovalMaxDepth + 1) return false;
  core::UniqueFd folder = open_folder_at(parent, name.c_str());
  if (!folder) return errno == ENOENT;
  auto names = list_folder(folder.get());
  if (!names) return false;
  for (const std::string& child : *names) {
    // Tries to unlink first and asks no type: files and links go at once, while a folder fails
    // with EISDIR or EPERM and is descended into. Any other error stops the removal with the
    // remaining entries still in place.
    if (::unlinkat(folder.get(), child.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return false;
    if (!delete_tree(folder.get(), child, depth + 1)) return false;
  }
  // This removes an empty folder only, so an entry added after the listing makes the removal fail.
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Checks the snapshot below the open folder: only regular files and folders
// with safe names, at most 11 levels below it and 512 entries in all.
bool removable_tree(int snapshot) {
  // A folder still to be visited. It is held open, so the walk continues in the folder it found
  // even if the name is changed later.
  struct Pending {
    core::UniqueFd folder;
    std::size_t depth;
  };
  std::vector<Pending> stack;
  // The stack owns and closes its descriptors, so it gets a duplicate and the caller's stays open.
  // A failed dup gives an empty entry, refused when it is popped.
  stack.push_back({core::UniqueFd(::dup(snapshot)), 0});
  std::size_t listed = 0;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    if (!current.folder || current.depth > kRemovalMaxDepth) return false;
    auto names = list_folder(current.folder.get());
    if (!names) return false;
    for (const std::string& name : *names) {
      // The count runs over the whole tree, not per folder: the 512th entry passes and the 513th
      // fails. A staged folder has at most 128 entries plus the manifest, the content folder and
      // the named folder, 131 in all.
      if (++listed > kRemovalMaxEntries || !safe_name(name)) return false;
      struct stat info {};
      if (::fstatat(current.folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (S_ISREG(info.st_mode)) continue;
      if (!S_ISDIR(info.st_mode)) return false;
      // If the folder was swapped for a link since it was examined, the open fails and the empty
      // descriptor is refused when popped.
      stack.push_back({open_folder_at(current.folder.get(), name.c_str()), current.depth + 1});
    }
  }
  return true;
}

std::expected<core::UniqueFd, AttachmentError> open_quarantine(int root) {
  const std::string name(kQuarantineFolder);
  if (::mkdirat(root, name.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(AttachmentError::StagingFailed);
  core::UniqueFd folder = open_folder_at(root, name.c_str());
  struct stat info {};
  // Owner and mode are handled through the open descriptor, so they concern the very folder that
  // is returned. An existing quarantine folder with a wider mode is narrowed here.
  if (!folder || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid() || ::fchmod(folder.get(), 0700) != 0) {
    return std::unexpected(AttachmentError::StagingFailed);
  }
  return folder;
}

// Moves an entry of the root that the store cannot account for into the
// quarantine folder under a fresh name, so that it neither blocks the store
// nor is deleted unseen. Only when that fails is the store degraded.
void quarantine(LockedIndex& locked, int root, const std::string& name, std::string_view reason) {
  auto folder = open_quarantine(root);
  // The fresh name keeps the move from replacing an entry quarantined earlier.
  const std::string moved = core::Uuid::v4().to_string();
  if (folder && ::renameat(root, name.c_str(), folder->get(), moved.c_str()) == 0) {
    core::log_warn("chat_attachments.entry_quarantined", {{"reason", reason}, {"moved_to", moved}});
    return;
  }
  // From now on capacity refuses new snapshots with StorageUnreadable; entries already indexed
  // stay there.
  locked.index().degraded = true;
  core::log_error("chat_attachments.entry_unreadable", {{"reason", reason}});
}

// One entry of the root: a snapshot folder to index, or something to move aside.
void scan_entry(LockedIndex& locked, int root, const std::string& name, std::int64_t now) {
  AttachmentIndex& index = locked.index();
  const auto id = core::Uuid::parse(name);
  // The name must be exactly what to_string gives, because remove_snapshot rebuilds the folder
  // name from the id and would not find another spelling.
  if (!id || id->to_string() != name) return quarantine(locked, root, name, "not_a_snapshot_name");
  struct stat info {};
  if (::fstatat(root, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) {
    return quarantine(locked, root, name, "not_a_folder");
  }
  const std::filesystem::path folder = locked.shared().root / name;
  auto bytes = platform::voice_context_files::read(folder, std::string(kManifestFile), kMaxManifestBytes);
  struct stat manifest_info {};
  core::UniqueFd snapshot = open_folder_at(root, name.c_str());
  // Tells a missing manifest from an unreadable one. Only ENOENT leads to deletion; a manifest
  // that exists but cannot be read or decoded sends the folder to quarantine instead.
  if (snapshot && ::fstatat(snapshot.get(), kManifestFile.data(), &manifest_info, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT) {
    // A snapshot that was never completed.
    if (!remove_snapshot(locked.shared(), *id)) quarantine(locked, root, name, "unremovable_incomplete_snapshot");
    return;
  }
  std::optional<Manifest> manifest;
  if (bytes) {
    // Validity is checked against the folder's own id, so a snapshot copied under another UUID
    // does not pass.
    if (auto decoded = decode_manifest(*bytes); decoded && decoded->valid(*id, now)) manifest = std::move(*decoded);
  }
  if (!manifest) return quarantine(locked, root, name, "damaged_manifest");
  // A rescan after `loaded` was reset meets snapshots that are already indexed. Their entries must
  // stay as they are: replacing them would lose the claims and turn pending ones into committed
  // ones.
  if (index.entries.contains(*id)) return;
  if (index.entries.size() >= kMaxIndexEntries) {
    index.overfull = true;
    return;
  }
  // The manifest holds no pending mark, so a snapshot first met by a scan enters as committed and
  // expire leaves it alone.
  index.entries.emplace(*id, AttachmentEntry{.manifest = std::move(*manifest), .claims = 0, .committed = true});
}

std::expected<void, AttachmentError> scan(LockedIndex& locked, int root) {
  auto names = list_folder(root);
  if (!names) return std::unexpected(AttachmentError::StagingFailed);
  const std::int64_t now = unix_seconds(*locked.shared().clock);
  std::size_t counted = 0;
  for (const std::string& name : *names) {
    // Without this the quarantine folder would itself be treated as an entry whose name is not a
    // UUID.
    if (name == kQuarantineFolder) continue;
    if (++counted > kMaxIndexEntries) {
      locked.index().overfull = true;
      break;
    }
    scan_entry(locked, root, name, now);
  }
  // Set even when single entries failed, since flags record those. If the root cannot be listed,
  // it stays false and the next prepare scans again.
  locked.index().loaded = true;
  return {};
}

void expire(LockedIndex& locked) {
  const std::int64_t now = unix_seconds(*locked.shared().clock);
  // The ids are collected first because erasing inside the loop would invalidate its iterator.
  std::vector<core::Uuid> expired;
  for (const auto& [id, entry] : locked.index().entries) {
    if (entry.claims == 0 && !entry.committed && older_than_lifetime(entry.manifest.created, now)) {
      expired.push_back(id);
    }
  }
  for (const core::Uuid& id : expired) {
    // An entry whose folder could not be removed stays indexed, still counts as pending and is
    // tried again by the next prepare.
    if (remove_snapshot(locked.shared(), id)) locked.index().entries.erase(id);
  }
}

}  // namespace

std::optional<LockedIndex> LockedIndex::lock(StoreShared& shared) {
  std::unique_lock lock(shared.mutex);
  if (shared.poisoned) return std::nullopt;
  return LockedIndex(shared, std::move(lock));
}

// Compares with the count taken at construction, so a lock used during the unwinding of an earlier
// exception is not mistaken for a failed one. A moved-from object owns no lock and is skipped. The
// flag is set while the mutex is still held, as the member lock is released after this body.
LockedIndex::~LockedIndex() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) shared_->poisoned = true;
}

std::int64_t unix_seconds(const core::Clock& clock) {
  const std::int64_t ms = clock.now_unix_ms();
  // Division truncates towards zero, so -500 ms would become 0 and look like the epoch; every
  // negative time becomes -1 instead.
  return ms < 0 ? -1 : ms / 1000;
}

bool older_than_lifetime(std::uint64_t created, std::int64_t now_unix_seconds) {
  if (now_unix_seconds < 0) return false;
  const auto now = static_cast<std::uint64_t>(now_unix_seconds);
  // The first comparison keeps the unsigned subtraction from wrapping when `created` lies ahead.
  // The bound is strict: created at 1000, a snapshot is not old at 4600 but is at 4601.
  return now > created && now - created > static_cast<std::uint64_t>(kPendingLifetimeSeconds);
}

std::string owner_digest(std::string_view owner_key) { return core::sha256_hex(owner_key); }

bool owner_key_valid(std::string_view owner_key) { return !owner_key.empty() && owner_key.size() <= kMaxOwnerKeyBytes; }

std::uint64_t manifest_bytes(const Manifest& manifest) {
  std::uint64_t total = 0;
  // Saturating addition stays at the maximum instead of wrapping to a small total that would slip
  // under a size limit.
  for (const SnapshotFile& file : manifest.files) total = saturating_add(total, file.bytes);
  return total;
}

std::optional<std::vector<std::string>> list_folder(int folder) {
  // The stream takes over the descriptor it is given and closedir closes it, so the caller's is
  // duplicated. Duplicates share one read position, hence the rewind: a folder listed before would
  // otherwise seem empty.
  const int copy = ::dup(folder);
  if (copy < 0) return std::nullopt;
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(stream);
  std::vector<std::string> names;
  for (;;) {
    // A null from readdir means either the end or an error, and errno alone separates them, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir can change errno. A partial listing is dropped, since the removal check
  // would otherwise approve entries it had not seen.
  const bool failed = errno != 0;
  ::closedir(stream);
  if (failed) return std::nullopt;
  return names;
}

std::expected<core::UniqueFd, AttachmentError> open_root(const StoreShared& shared) {
  const std::filesystem::path& root = shared.root;
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(AttachmentError::StagingFailed);
  struct stat info {};
  // The link check comes before hardening, so that permissions are not changed through a link at
  // the root's place.
  if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      !core::harden_private_path(root, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
    return std::unexpected(AttachmentError::StagingFailed);
  }
  core::UniqueFd folder(::open(root.c_str(), kOpenFolder));
  if (!folder) return std::unexpected(AttachmentError::StagingFailed);
  return folder;
}

std::expected<void, AttachmentError> prepare(LockedIndex& locked) {
  auto root = VZ_TRY(open_root(locked.shared()));
  if (!locked.index().loaded) {
    // Runs on first use and again after a staging call left a folder it could not clean up.
    if (auto scanned = scan(locked, root.get()); !scanned) return scanned;
  }
  expire(locked);
  return {};
}

std::expected<core::UniqueFd, AttachmentError> make_folder(int folder, const std::string& name) {
  // An existing folder is an error here, unlike in open_quarantine: a snapshot must not take over
  // content it did not create.
  if (::mkdirat(folder, name.c_str(), 0700) != 0) return std::unexpected(AttachmentError::StagingFailed);
  core::UniqueFd made = open_folder_at(folder, name.c_str());
  // The umask may only have narrowed it; this keeps it exactly owner-only.
  if (!made || ::fchmod(made.get(), 0700) != 0) return std::unexpected(AttachmentError::StagingFailed);
  return made;
}

std::expected<NewSnapshot, AttachmentError> allocate(LockedIndex& locked) {
  auto root = VZ_TRY(open_root(locked.shared()));
  NewSnapshot snapshot{.id = core::Uuid::v4(), .folder = {}, .content = {}, .content_path = {}};
  const std::string name = snapshot.id.to_string();
  // If a later step fails, this folder stays behind without a manifest. The callers then reset
  // `loaded`, and the next scan removes it as incomplete.
  auto folder = VZ_TRY(make_folder(root.get(), name));
  auto content = VZ_TRY(make_folder(folder.get(), std::string(kContentFolder)));
  snapshot.folder = std::move(folder);
  snapshot.content = std::move(content);
  snapshot.content_path = locked.shared().root / name / kContentFolder;
  return snapshot;
}

std::expected<void, AttachmentError> capacity(const AttachmentIndex& index, std::uint64_t incoming) {
  // Committed entries count towards this limit but not towards the pending limits below.
  if (index.entries.size() >= kMaxIndexEntries || index.overfull) return std::unexpected(AttachmentError::StorageFull);
  if (index.degraded) return std::unexpected(AttachmentError::StorageUnreadable);
  std::size_t pending = 0;
  std::uint64_t bytes = incoming;
  for (const auto& [id, entry] : index.entries) {
    if (entry.committed) continue;
    ++pending;
    bytes = saturating_add(bytes, manifest_bytes(entry.manifest));
  }
  // The new snapshot is not yet in the index, so 128 pending entries already leave no room. Its
  // bytes are in the total, so exactly 256 MiB still fits.
  if (pending >= kMaxPendingAttachments || bytes > kMaxPendingBytes) {
    return std::unexpected(AttachmentError::TooManyPending);
  }
  return {};
}

std::expected<ChatAttachmentView, AttachmentError> finish(LockedIndex& locked, const NewSnapshot& snapshot,
                                                          const Manifest& manifest) {
  const std::uint64_t bytes = manifest_bytes(manifest);
  // Checked again because stage_one asks with 0 bytes, before the real size is known.
  VZ_TRY(capacity(locked.index(), bytes));
  const std::string encoded = encode_manifest(manifest);
  // The scan reads manifests up to the same bound, so a larger one would be unreadable at the next
  // start.
  if (encoded.size() > kMaxManifestBytes) return std::unexpected(AttachmentError::StagingFailed);
  if (auto written = write_new(snapshot.folder.get(), std::string(kManifestFile), encoded); !written) {
    return std::unexpected(written.error());
  }
  // Entered once the manifest is written; on an earlier failure the index is untouched and the
  // caller removes the folder.
  locked.index().entries.insert_or_assign(manifest.id,
                                          AttachmentEntry{.manifest = manifest, .claims = 0, .committed = false});
  return ChatAttachmentView{.resource_id = manifest.id,
                            .display_name = manifest.display_name,
                            .is_directory = manifest.is_directory,
                            .byte_size = manifest.is_directory ? std::nullopt : std::optional(bytes)};
}

std::expected<void, AttachmentError> write_new(int folder, const std::string& name, std::string_view bytes) {
  // O_EXCL refuses any existing name, so a file already there is not overwritten.
  core::UniqueFd file(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file || !core::write_all(file.get(), bytes)) return std::unexpected(AttachmentError::StagingFailed);
  int synced = 0;
  do {
    synced = ::fsync(file.get());
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return std::unexpected(AttachmentError::StagingFailed);
  return {};
}

std::expected<void, AttachmentError> remove_snapshot(const StoreShared& shared, const core::Uuid& id) {
  // Opened directly and not through open_root, which would create a missing root.
  core::UniqueFd root(::open(shared.root.c_str(), kOpenFolder));
  if (!root) return std::unexpected(AttachmentError::StagingFailed);
  const std::string name = id.to_string();
  core::UniqueFd snapshot = open_folder_at(root.get(), name.c_str());
  if (!snapshot) {
    // Gone already: there is nothing left to remove.
    if (errno == ENOENT) return {};
    return std::unexpected(AttachmentError::StagingFailed);
  }
  // The whole tree is checked before the first deletion, so a refused snapshot is left untouched.
  if (!removable_tree(snapshot.get()) || !delete_tree(root.get(), name, 0)) {
    return std::unexpected(AttachmentError::StagingFailed);
  }
  return {};
}

std::expected<void, AttachmentError> directory(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow the last component; links earlier in the path are still followed.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(AttachmentError::StagingFailed);
  return {};
}

}  // namespace vz::chat
