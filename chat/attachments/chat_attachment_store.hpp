#pragma once

// Files and folders attached to a chat message become private snapshots in
// "chat-attachments" of the application data folder; the agent program
// reads the copy, never the user's file where it lies. The store stages
// snapshots (a blob sent by the window, picked or dropped files, one
// folder), keeps an index of them, lets a chat turn claim the ones staged
// for its chat, and removes them when they expire, are released, are
// cleared at quit or sign-out, or are swept once no stored chat names them.
//
// A `ChatAttachmentStore` is a handle: copies share one index and one drop
// record. Every operation takes the one index lock for its whole body (file
// copies and the sweep's database queries included), so they never
// interleave. All operations but `sweep` and `clear_pending` block on the
// file system: run them on the blocking pool. `commit` and the end of a
// claim take the lock briefly without I/O and may run anywhere.
//
// Refusals are `AttachmentError` values whose sentences go to the window as
// they stand; a refused operation leaves nothing behind.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/attachments/chat_attachment_error.hpp"
#include "domain/chat/chat_item.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::chat {

class NativeFileDrop;
struct StoreShared;
class AttachmentClaim;

// One staged attachment as the window sees it.
struct ChatAttachmentView {
  core::Uuid resource_id;
  std::string display_name;
  bool is_directory = false;
  std::optional<std::uint64_t> byte_size;  // files only

  friend bool operator==(const ChatAttachmentView&, const ChatAttachmentView&) = default;
};

// Whether the stored chat `thread`, live or archived, still mentions the
// attachment `id` in its payload; nullopt when the query failed. Called on
// the blocking pool with the index lock held, so it must block, not await.
using AttachmentReferenceQuery = std::function<std::optional<bool>(core::Uuid thread, core::Uuid id)>;
// Whether the chat `thread` (live or archived) belongs to the Agent profile
// the caller asks about; nullopt when the query failed.
using ThreadProfileQuery = std::function<std::optional<bool>(core::Uuid thread)>;

enum class FolderMode : std::uint8_t { Files, Folder };

inline constexpr std::size_t kMaxStagedPaths = 16;
inline constexpr std::size_t kMaxBlobBase64Chars = 13'981'016;  // 10 MiB encoded
inline constexpr std::size_t kMaxClaimIds = 16;
inline constexpr std::uint64_t kMaxClaimBytes = 67'108'864;  // 64 MiB

class ChatAttachmentStore {
 public:
  struct Options {
    // The application data folder; the store lives in its "chat-attachments".
    std::filesystem::path app_data;
    std::shared_ptr<const core::Clock> clock;
    // The record of the latest native drop, taken over from the application state.
    std::shared_ptr<NativeFileDrop> dropped;
  };

  explicit ChatAttachmentStore(Options options);

  const std::filesystem::path& root() const;
  // The snapshot folder of `id`.
  std::filesystem::path resource_root(const core::Uuid& id) const;

  // Staging. The owner key (1 to 512 bytes) names the signed-in session;
  // only its SHA-256 is kept.
  std::expected<ChatAttachmentView, AttachmentError> stage_blob(std::string_view owner_key, const core::Uuid& thread,
                                                                std::string_view name, std::string_view declared_type,
                                                                std::string_view base64_data) const;
  // 1 to 16 paths, files; or exactly one folder in folder mode. Views in the
  // order of the paths; on failure none of this call's snapshots stays.
  std::expected<std::vector<ChatAttachmentView>, AttachmentError> stage_paths(
      std::string_view owner_key, const core::Uuid& thread, std::span<const std::filesystem::path> paths,
      FolderMode mode) const;
  // Dropped paths: files, or one folder alone.
  std::expected<std::vector<ChatAttachmentView>, AttachmentError> stage_dropped(
      std::string_view owner_key, const core::Uuid& thread, std::span<const std::filesystem::path> paths) const;
  // The requested paths, taken out of the drop record, when all of them were
  // dropped within the last 30 seconds; otherwise nothing, record unchanged.
  std::optional<std::vector<std::filesystem::path>> take_dropped(
      const std::vector<std::filesystem::path>& requested) const;

  // Withdraws a pending, unclaimed attachment of this owner and thread; an
  // unknown, sent or claimed one is left as it is.
  std::expected<void, AttachmentError> release(std::string_view owner_key, const core::Uuid& thread,
                                               const core::Uuid& id) const;

  // Claims 1 to 16 distinct attachments staged by this owner for this chat,
  // unchanged since, at most 64 MiB together; all or none.
  std::expected<AttachmentClaim, AttachmentError> claim(std::string_view owner_key, const core::Uuid& thread,
                                                        std::span<const core::Uuid> ids) const;

  // Removes unclaimed snapshots no stored chat mentions: with a thread,
  // those of that chat that were sent or are older than an hour; without,
  // all older than an hour. A failed query keeps the snapshot.
  void sweep_now(const AttachmentReferenceQuery& referenced, std::optional<core::Uuid> thread) const;
  // Removes every pending, unclaimed snapshot (quit, sign-out).
  void clear_pending_now() const;
  // The chats of one Agent profile that have staged attachments.
  std::vector<core::Uuid> profile_threads_now(const ThreadProfileQuery& belongs) const;

  // The same, as one job on the blocking pool; a fault inside the job is
  // ignored. The pool must outlive the wait; this object need not (the
  // wait holds a copy of the store).
  boost::asio::awaitable<void> sweep(core::BlockingPool& pool, AttachmentReferenceQuery referenced,
                                     std::optional<core::Uuid> thread) const;
  boost::asio::awaitable<void> clear_pending(core::BlockingPool& pool) const;
  boost::asio::awaitable<std::vector<core::Uuid>> profile_threads(core::BlockingPool& pool,
                                                                  ThreadProfileQuery belongs) const;

  // Snapshot counts (tests, diagnostics).
  struct Counts {
    std::size_t entries = 0;
    std::size_t pending = 0;
    std::uint64_t claims = 0;
  };
  Counts counts() const;

 private:
  friend class AttachmentClaim;
  std::shared_ptr<StoreShared> shared_;
};

// The attachments claimed by one chat turn. Move-only. While it lives each
// claimed snapshot is kept out of every removal; dropping it releases them
// (a claim never committed returns them to pending). Any thread.
class AttachmentClaim {
 public:
  AttachmentClaim(AttachmentClaim&& other) noexcept;
  AttachmentClaim& operator=(AttachmentClaim&& other) noexcept;
  AttachmentClaim(const AttachmentClaim&) = delete;
  AttachmentClaim& operator=(const AttachmentClaim&) = delete;
  ~AttachmentClaim();

  const std::vector<core::Uuid>& ids() const { return ids_; }
  // One per id: the copied file or folder in its snapshot.
  const std::vector<domain::LocalFileAttachment>& attachments() const { return attachments_; }
  // The canonical content folder of each snapshot: what the agent program may read.
  const std::vector<std::filesystem::path>& folders() const { return folders_; }

  // The user's prompt followed by the attachments as JSON data and a warning
  // to treat them as data.
  std::expected<std::string, AttachmentError> provider_prompt(std::string_view prompt) const;
  // The message carrying the attachments was stored: they count as sent.
  void commit() const;

 private:
  friend class ChatAttachmentStore;
  AttachmentClaim(ChatAttachmentStore store, std::vector<core::Uuid> ids,
                  std::vector<domain::LocalFileAttachment> attachments, std::vector<std::filesystem::path> folders);
  void release();

  std::optional<ChatAttachmentStore> store_;  // empty once moved from
  std::vector<core::Uuid> ids_;
  std::vector<domain::LocalFileAttachment> attachments_;
  std::vector<std::filesystem::path> folders_;
};

}  // namespace vz::chat
