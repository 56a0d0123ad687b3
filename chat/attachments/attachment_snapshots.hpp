#pragma once

// Inside the chat attachment store: the shared state behind every handle
// (the index of snapshots with its lock) and the snapshot steps that the
// store, the staging and the claims build on. Not for use outside chat/.
//
// Layout under the root ("chat-attachments" in the application data folder,
// 0700):
//   <id>/               one snapshot, named by its lower-case hyphenated UUID (0700)
//   <id>/manifest.json  its manifest (0600)
//   <id>/content/       the copy, named by the display name (folders 0700, files 0600)
//   .quarantine/        entries the store found and could not account for, moved aside (0700)
//
// Every folder is created 0700 and every file 0600, exclusively and never
// through a link, from the start. Every function here blocks on the file
// system and expects the caller to hold the index lock (`LockedIndex`).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/attachments/attachment_rules.hpp"
#include "chat/attachments/chat_attachment_error.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

class NativeFileDrop;
struct ChatAttachmentView;

inline constexpr std::size_t kMaxIndexEntries = 4'096;
inline constexpr std::size_t kMaxPendingAttachments = 128;
inline constexpr std::uint64_t kMaxPendingBytes = 268'435'456;  // 256 MiB
inline constexpr std::int64_t kPendingLifetimeSeconds = 3'600;
inline constexpr std::size_t kMaxOwnerKeyBytes = 512;
inline constexpr std::size_t kRemovalMaxDepth = 11;
inline constexpr std::size_t kRemovalMaxEntries = 512;
inline constexpr std::string_view kQuarantineFolder = ".quarantine";
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kContentFolder = "content";

struct AttachmentEntry {
  Manifest manifest;
  std::uint64_t claims = 0;
  bool committed = false;  // false: pending
};

struct AttachmentIndex {
  std::unordered_map<core::Uuid, AttachmentEntry> entries;
  bool loaded = false;
  // Set when an entry of the root could neither be read nor moved aside, or
  // a staged snapshot could not be rolled back; stays set for the process.
  bool degraded = false;
  // The scan met more entries than the index may hold.
  bool overfull = false;
};

struct StoreShared {
  std::filesystem::path root;  // canonical parent joined with "chat-attachments"
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<NativeFileDrop> dropped;

  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex: an operation failed abnormally while holding it
  AttachmentIndex index;  // guarded by mutex
};

// The index lock. When an exception leaves the scope that holds it, the
// lock is marked unusable: the index may be half changed.
class LockedIndex {
 public:
  // Nothing when the lock is poisoned.
  static std::optional<LockedIndex> lock(StoreShared& shared);
  LockedIndex(LockedIndex&&) noexcept = default;
  ~LockedIndex();

  AttachmentIndex& index() { return shared_->index; }
  StoreShared& shared() { return *shared_; }
  const StoreShared& shared() const { return *shared_; }

 private:
  LockedIndex(StoreShared& shared, std::unique_lock<std::mutex> lock)
      : shared_(&shared), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

  StoreShared* shared_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

std::int64_t unix_seconds(const core::Clock& clock);
// Seconds since `created`, 0 when it lies ahead; nothing is old while the
// clock reads before the epoch.
bool older_than_lifetime(std::uint64_t created, std::int64_t now_unix_seconds);
std::string owner_digest(std::string_view owner_key);
bool owner_key_valid(std::string_view owner_key);
std::uint64_t manifest_bytes(const Manifest& manifest);

// Opens the root, creating it (0700) when missing; it must be a real folder
// of this user, and is narrowed to owner-only.
std::expected<core::UniqueFd, AttachmentError> open_root(const StoreShared& shared);

// Brings the index up to date: the first call scans the root, every call
// expires old unclaimed pending snapshots.
std::expected<void, AttachmentError> prepare(LockedIndex& locked);

struct NewSnapshot {
  core::Uuid id;
  core::UniqueFd folder;
  core::UniqueFd content;
  std::filesystem::path content_path;
};
std::expected<NewSnapshot, AttachmentError> allocate(LockedIndex& locked);

// Whether one more snapshot of `incoming` bytes fits.
std::expected<void, AttachmentError> capacity(const AttachmentIndex& index, std::uint64_t incoming);

// Writes the manifest of a filled snapshot and enters it, pending.
std::expected<ChatAttachmentView, AttachmentError> finish(LockedIndex& locked, const NewSnapshot& snapshot,
                                                          const Manifest& manifest);

// Creates `name` in `folder` (0600, exclusive, no link), writes and syncs it.
std::expected<void, AttachmentError> write_new(int folder, const std::string& name, std::string_view bytes);
// Creates the folder `name` in `folder` (0700, exclusive) and opens it.
std::expected<core::UniqueFd, AttachmentError> make_folder(int folder, const std::string& name);

// Deletes a snapshot after checking that it holds only what the store
// writes (no link or special file, safe names, at most 11 levels and 512
// entries). A snapshot whose folder is gone already counts as removed.
std::expected<void, AttachmentError> remove_snapshot(const StoreShared& shared, const core::Uuid& id);

// Succeeds for a folder that is not a symbolic link.
std::expected<void, AttachmentError> directory(const std::filesystem::path& path);

// The names in an open folder ("." and ".." left out); nullopt when it
// cannot be listed.
std::optional<std::vector<std::string>> list_folder(int folder);

}  // namespace vz::chat
