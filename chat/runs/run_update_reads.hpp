#pragma once

// The long-poll through which the window follows a live run: the events of
// the run's update log after the last one the reader holds, or a whole
// snapshot when the ones it missed are no longer held.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/service/chat_runtime_event.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

// Whose chat a read is for: the general owner (none) or an Agent.
using RunOwner = std::optional<core::Uuid>;

inline constexpr std::chrono::milliseconds kRunUpdateSettle{20};

// Whether the thread is the owner's chat: a chat engine's thread of that
// Agent (its routines' chats too), or of no Agent and no routine for the
// general owner.
bool run_owned_by(const domain::ChatThread& thread, const RunOwner& owner);

struct ChatTurnUpdates {
  core::Uuid run_id;
  std::uint64_t after_sequence = 0;
  std::uint64_t next_sequence = 0;
  std::string revision;
  bool resync_required = false;
  std::optional<ChatThreadView> snapshot;
  // The snapshot holds only the items changed since `after_sequence`; the
  // reader keeps its other items as they are.
  bool partial_snapshot = false;
  std::vector<std::shared_ptr<const ChatRuntimeEventView>> events;

  bool holds_finished() const;
};

// {"schemaVersion":1,"runId","afterSequence","nextSequence","revision",
// "resyncRequired",["snapshot"],["partialSnapshot"],"events"}, written once: the reply goes to
// the window as this text (core::written_json).
bool write_chat_turn_updates(const ChatTurnUpdates& updates, JsonSink& sink);
core::Json chat_turn_updates_json(const ChatTurnUpdates& updates);

// Waits at most `wait` for news when the reader is up to date and the run
// has not finished; the wait runs on the service's clock.
boost::asio::awaitable<std::expected<ChatTurnUpdates, domain::ChatApplicationError>> read_updates_for_owner(
    ChatService& service, RunOwner owner, core::Uuid thread_id, core::Uuid run_id, std::uint64_t after,
    std::chrono::milliseconds wait);

}  // namespace vz::chat
