#pragma once

// The refusals of task threads and task turns that task execution tells
// apart (ChatService::prepare_task_thread and start_task_turn,
// chat_service.hpp). Each is an invalid request with its sentence.

#include <optional>
#include <string_view>

#include "domain/chat/chat_application_error.hpp"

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

}  // namespace vz::chat
