#pragma once

// The engine settings a chat may hold: checked when a chat's model or
// options change and again before any launch.

#include <cstddef>
#include <expected>

#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_thread.hpp"

namespace vz::chat {

inline constexpr std::size_t kMaxResumeCursorChars = 256;

// The engine settings of a chat checked before any launch: the resume
// cursor, the model and options each engine accepts.
std::expected<void, domain::ChatApplicationError> validate_provider_runtime_configuration(
    const domain::ChatThread& thread);

// "The selected provider does not support chat."
domain::ChatApplicationError unsupported_chat_engine();

}  // namespace vz::chat
