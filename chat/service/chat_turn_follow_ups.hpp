#pragma once

// What happens outside a chat run when its turn ends or starts or stops
// waiting for the user: the routine's run receipt, the Agent's settlement
// event and notification, the memory reflection after a successful Agent
// turn, and the pause and resume of an Agent's task. The services that own
// those (routines, Agents, notifications, reflection) fill this seam; the
// chat service calls it once a finished turn is stored, once per run.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/chat_thread.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

struct FinishedChatTurn {
  core::Uuid run_id;
  // As stored with the turn's end: the run's own snapshot of that store,
  // shared rather than copied (a long thread is many megabytes).
  std::shared_ptr<const domain::ChatThread> thread;
  // Completed, not stopped, no failure folded. A stopped turn's chat still
  // ends idle, a failed one's in error.
  bool succeeded = false;
  bool stop_requested = false;
  // A successful turn of an Agent's own chat (not a routine's, not a task
  // workspace's), not planning, not read-only and not asked for by a paired
  // phone: memory reflection runs.
  bool reflection_wanted = false;
};

// An Agent chat moved into `waiting` (paused) or out of it to `running`.
struct ChatPauseTransition {
  core::Uuid run_id;
  core::Uuid thread_id;
  std::optional<core::Uuid> profile_id;
  std::optional<core::Uuid> routine_id;
  std::int64_t occurred_at_ms = 0;
  bool paused = false;
};

class ChatTurnFollowUps {
 public:
  virtual ~ChatTurnFollowUps() = default;
  // Failures are the implementer's to log; they never undo the turn.
  virtual boost::asio::awaitable<void> turn_finished(FinishedChatTurn turn) = 0;
  // Must not wait.
  virtual void pause_changed(ChatPauseTransition transition) = 0;
};

}  // namespace vz::chat
