#pragma once

// The sentence a failed turn start shows in its chat.

#include <string>

#include "domain/chat/chat_application_error.hpp"

namespace vz::chat {

// A provider failure's curated sentence; "The provider could not complete
// this turn." for every other failure.
std::string failed_start_text(const domain::ChatApplicationError& error);

}  // namespace vz::chat
