#include "chat/service/chat_session_state.hpp"

#include <exception>

namespace vz::chat {

void ChatSessionState::store_general_draft(domain::ChatThread thread) {
  if (auto fresh = general_drafts.find(thread.id); fresh != general_drafts.end()) {
    fresh->second = std::move(thread);
    return;
  }
  general_draft = std::move(thread);
}

void ChatSessionState::remove_general_draft(const core::Uuid& thread_id) {
  general_drafts.erase(thread_id);
  if (general_draft && general_draft->id == thread_id) general_draft.reset();
}

std::optional<domain::ChatThread> ChatSessionState::general_draft_copy(const core::Uuid& thread_id) const {
  if (auto fresh = general_drafts.find(thread_id); fresh != general_drafts.end()) return fresh->second;
  if (general_draft && general_draft->id == thread_id) return general_draft;
  return std::nullopt;
}

ChatSessionLock::Guard::Guard(ChatSessionLock* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

ChatSessionLock::Guard::~Guard() {
  if (owner_ == nullptr) return;
  // Unwinding past the guard: the holder did not finish its change.
  if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
  owner_->mutex_.unlock();
}

std::expected<ChatSessionLock::Guard, domain::AppError> ChatSessionLock::lock() {
  mutex_.lock();
  if (broken_) {
    mutex_.unlock();
    return std::unexpected(domain::AppError::persistence_lock());
  }
  return Guard(this);
}

}  // namespace vz::chat
