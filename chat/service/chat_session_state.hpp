#pragma once

// The chats that exist only in memory until their first turn stores them,
// and the lock over them.
//
//   general_draft    the one reusable general draft (at most one)
//   general_drafts   fresh general drafts asked for explicitly, by thread id
//   agent_drafts     each Agent's one draft, by Agent id
//   task_threads     prepared task threads without a turn yet, by thread id
//
// `ChatSessionLock` is a plain mutex: it is held only for the few steps that
// read or change the drafts and never across a wait. A holder that leaves
// by an exception marks it broken for good: every later `lock` fails with
// AppError::persistence_lock (the drafts may be half-changed), so nothing
// goes on from a state no one finished.

#include <expected>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "domain/app_error.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

struct ChatSessionState {
  std::optional<domain::ChatThread> general_draft;
  std::unordered_map<core::Uuid, domain::ChatThread> general_drafts;
  std::unordered_map<core::Uuid, domain::ChatThread> agent_drafts;
  std::unordered_map<core::Uuid, domain::ChatThread> task_threads;

  // Replaces the fresh draft of the same id when there is one, else the
  // reusable slot (dropping a different draft held there).
  void store_general_draft(domain::ChatThread thread);
  // Removes the id from the fresh drafts and empties the slot when it holds
  // that id; an id in neither changes nothing.
  void remove_general_draft(const core::Uuid& thread_id);
  // A copy of the general draft with that id (fresh drafts first, then the
  // slot); Agent drafts are not looked at.
  std::optional<domain::ChatThread> general_draft_copy(const core::Uuid& thread_id) const;
};

class ChatSessionLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    ChatSessionState& operator*() const { return owner_->state_; }
    ChatSessionState* operator->() const { return &owner_->state_; }

   private:
    friend class ChatSessionLock;
    explicit Guard(ChatSessionLock* owner);
    ChatSessionLock* owner_;
    int exceptions_;  // uncaught exceptions when the guard was taken
  };

  // The guard, or the persistence-lock failure once the lock is broken.
  std::expected<Guard, domain::AppError> lock();

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
  ChatSessionState state_;
};

}  // namespace vz::chat
