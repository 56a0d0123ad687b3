#pragma once

// Task turns: a task attempt's stage runs as one turn in an Agent chat that
// works in the attempt's workspace. Its thread is prepared first and held
// in memory until its first turn stores it. The refusals that task
// execution tells apart are invalid requests with their own sentences.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat/service/chat_service.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

inline constexpr std::string_view kTaskThreadIdentityInvalid = "The task thread identity is invalid.";
inline constexpr std::string_view kTaskWorkspaceOrEngineUnavailable =
    "The task workspace or agent engine is unavailable.";
inline constexpr std::string_view kTaskThreadAlreadyStarted =
    "This task thread already started. Inspect it before retrying.";
inline constexpr std::string_view kTaskTurnIdentityInvalid = "The task turn identity is invalid.";

// The sentence of a refusal of prepare_task_thread that is one of its own
// three above; none for any other failure.
std::optional<domain::StaticSentence> task_thread_refusal(const domain::ChatApplicationError& error);

// The stage's thread exists afterwards: an empty task thread of that
// Agent and workspace is reused, a new one is made (titled `title`,
// read-only for a review, Claude Code's accept-edits as full access).
// Under the thread lock.
ChatService::Async<void> prepare_task_thread(ChatService& service, core::Uuid thread_id, core::Uuid agent_id,
                                             core::Uuid workspace_id, std::string title, bool reviewing);
// Starts the task thread's turn as run `run_id` in its workspace, through
// the one launch of every command-line turn; a refusal starts nothing.
ChatService::Async<void> start_task_turn(std::shared_ptr<ChatService> service, core::Uuid thread_id,
                                         core::Uuid agent_id, core::Uuid run_id, std::string prompt);
// Asks the run to stop for its chat's owner; true when that was asked
// for. A finished run, a run of another thread and a run without an
// owning Agent give false.
boost::asio::awaitable<bool> cancel_task_turn(std::shared_ptr<ChatService> service, core::Uuid thread_id,
                                              core::Uuid run_id);
// The last 20,000 characters of the thread's assistant replies: the live
// run's working copy, else the stored thread; empty when there is none.
boost::asio::awaitable<std::string> reply_text(ChatService& service, std::optional<core::Uuid> thread_id);

}  // namespace vz::chat
