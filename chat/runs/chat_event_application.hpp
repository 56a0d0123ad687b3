#pragma once

// Applying engine events to a live run (chat_event_application.cpp), and
// the follow-ups of a finished turn.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_thread.hpp"
#include "domain/chat_engine_event.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

// Folds one batch of engine events into the run, validates it and stores
// the thread (at most about once a second while streaming; at once when
// `persist_now` or when the batch ends the turn), all or nothing: on any
// failure the live state is as it was before the batch. A finished run
// takes nothing (success). A stored turn end then runs the follow-ups.
boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> apply_engine_events(
    ChatService& service, std::shared_ptr<ActiveChatRun> run, domain::ChatEngineEvents events, bool persist_now);
// Runs the follow-ups of a turn that has just finished, with its state
// locked: once per run, by whoever finished it. An Agent chat's turn first
// sends its settlement, named after the Agent; a general chat's sends none.
boost::asio::awaitable<void> settle_finished_turn(ChatService& service, std::shared_ptr<ActiveChatRun> run,
                                                  const ActiveChatRunState& state);
// Tells the follow-ups and every run event subscriber when an Agent chat
// moved into or out of `waiting`; a general chat's moves tell no one.
void publish_task_pause_transition(ChatService& service, core::Uuid run_id, const domain::ChatThread& thread,
                                   domain::ChatThreadStatus previous);

}  // namespace vz::chat
