#include "chat/attachments/chat_attachment_store.hpp"

#include <set>
#include <system_error>

#include "chat/attachments/attachment_snapshots.hpp"
#include "chat/attachments/native_file_drop.hpp"
#include "libs/core/async/blocking_pool.hpp"

namespace vz::chat {
namespace {

std::filesystem::path canonical_or_given(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical;
}

}  // namespace

ChatAttachmentStore::ChatAttachmentStore(Options options) : shared_(std::make_shared<StoreShared>()) {
  shared_->root = canonical_or_given(options.app_data) / "chat-attachments";
  shared_->clock = std::move(options.clock);
  shared_->dropped = std::move(options.dropped);
}

const std::filesystem::path& ChatAttachmentStore::root() const { return shared_->root; }

std::filesystem::path ChatAttachmentStore::resource_root(const core::Uuid& id) const {
  return shared_->root / id.to_string();
}

std::optional<std::vector<std::filesystem::path>> ChatAttachmentStore::take_dropped(
    const std::vector<std::filesystem::path>& requested) const {
  if (!shared_->dropped) return std::nullopt;
  return shared_->dropped->take(requested);
}

std::expected<void, AttachmentError> ChatAttachmentStore::release(std::string_view owner_key, const core::Uuid& thread,
                                                                  const core::Uuid& id) const {
  if (!owner_key_valid(owner_key)) return std::unexpected(AttachmentError::StagingFailed);
  auto locked = LockedIndex::lock(*shared_);
  if (!locked) return std::unexpected(AttachmentError::StagingFailed);
  if (auto prepared = prepare(*locked); !prepared) return prepared;
  auto& entries = locked->index().entries;
  const auto found = entries.find(id);
  if (found == entries.end()) return {};
  const AttachmentEntry& entry = found->second;
  if (entry.manifest.owner != owner_digest(owner_key) || entry.manifest.thread != thread) {
    return std::unexpected(AttachmentError::Expired);
  }
  // Sent, or being sent: it stays.
  if (entry.committed || entry.claims > 0) return {};
  if (auto removed = remove_snapshot(*shared_, id); !removed) return removed;
  entries.erase(found);
  return {};
}

void ChatAttachmentStore::sweep_now(const AttachmentReferenceQuery& referenced,
                                    std::optional<core::Uuid> thread) const {
  auto locked = LockedIndex::lock(*shared_);
  if (!locked || !prepare(*locked)) return;
  const std::int64_t now = unix_seconds(*shared_->clock);
  std::vector<std::pair<core::Uuid, core::Uuid>> selected;  // (id, thread)
  for (const auto& [id, entry] : locked->index().entries) {
    if (entry.claims != 0) continue;
    const bool old = older_than_lifetime(entry.manifest.created, now);
    const bool chosen = thread ? entry.manifest.thread == *thread && (entry.committed || old) : old;
    if (chosen) selected.emplace_back(id, entry.manifest.thread);
  }
  for (const auto& [id, owner_thread] : selected) {
    const std::optional<bool> mentioned = referenced ? referenced(owner_thread, id) : std::nullopt;
    if (mentioned != false) continue;  // still named, or unknown: keep it
    if (remove_snapshot(*shared_, id)) locked->index().entries.erase(id);
  }
}

void ChatAttachmentStore::clear_pending_now() const {
  auto locked = LockedIndex::lock(*shared_);
  if (!locked) return;
  std::vector<core::Uuid> pending;
  for (const auto& [id, entry] : locked->index().entries) {
    if (!entry.committed && entry.claims == 0) pending.push_back(id);
  }
  for (const core::Uuid& id : pending) {
    if (remove_snapshot(*shared_, id)) locked->index().entries.erase(id);
  }
}

std::vector<core::Uuid> ChatAttachmentStore::profile_threads_now(const ThreadProfileQuery& belongs) const {
  auto locked = LockedIndex::lock(*shared_);
  if (!locked || !prepare(*locked)) return {};
  std::set<core::Uuid> threads;
  for (const auto& [id, entry] : locked->index().entries) threads.insert(entry.manifest.thread);
  std::vector<core::Uuid> result;
  for (const core::Uuid& thread : threads) {
    if (belongs && belongs(thread) == true) result.push_back(thread);
  }
  return result;
}

namespace {

// The jobs take the store by value: a task started with one may first run
// after the object it was called on has gone (a module that failed to
// build), and the store is a handle on state it shares with its copies.
// Each job is named, not a temporary of the co_await: g++ 12 may destroy
// those twice.
boost::asio::awaitable<void> sweep_on(core::BlockingPool& pool, ChatAttachmentStore store,
                                      AttachmentReferenceQuery referenced, std::optional<core::Uuid> thread) {
  auto job = [store = std::move(store), referenced = std::move(referenced), thread] {
    store.sweep_now(referenced, thread);
  };
  co_await core::run_blocking(pool, std::move(job));
}

boost::asio::awaitable<void> clear_pending_on(core::BlockingPool& pool, ChatAttachmentStore store) {
  auto job = [store = std::move(store)] { store.clear_pending_now(); };
  co_await core::run_blocking(pool, std::move(job));
}

boost::asio::awaitable<std::vector<core::Uuid>> profile_threads_on(core::BlockingPool& pool, ChatAttachmentStore store,
                                                                   ThreadProfileQuery belongs) {
  auto job = [store = std::move(store), belongs = std::move(belongs)] { return store.profile_threads_now(belongs); };
  auto listed = co_await core::run_blocking(pool, std::move(job));
  co_return listed ? std::move(*listed) : std::vector<core::Uuid>{};
}

}  // namespace

boost::asio::awaitable<void> ChatAttachmentStore::sweep(core::BlockingPool& pool, AttachmentReferenceQuery referenced,
                                                        std::optional<core::Uuid> thread) const {
  return sweep_on(pool, *this, std::move(referenced), thread);
}

boost::asio::awaitable<void> ChatAttachmentStore::clear_pending(core::BlockingPool& pool) const {
  return clear_pending_on(pool, *this);
}

boost::asio::awaitable<std::vector<core::Uuid>> ChatAttachmentStore::profile_threads(core::BlockingPool& pool,
                                                                                     ThreadProfileQuery belongs) const {
  return profile_threads_on(pool, *this, std::move(belongs));
}

ChatAttachmentStore::Counts ChatAttachmentStore::counts() const {
  std::lock_guard lock(shared_->mutex);
  Counts counts;
  for (const auto& [id, entry] : shared_->index.entries) {
    ++counts.entries;
    if (!entry.committed) ++counts.pending;
    counts.claims += entry.claims;
  }
  return counts;
}

}  // namespace vz::chat
