#pragma once

// A thread's stored payload written straight into one string: the bytes of
// domain::write_chat_thread_json, without building the thread's document
// first (which copies every transcript text once more and then writes it
// out a byte at a time). A run stores its whole thread about once a second
// while it streams, so this is most of what a store of a long thread costs
// before the database sees it.

#include <expected>
#include <string>
#include <string_view>

#include "domain/chat/chat_thread.hpp"
#include "libs/core/json/json.hpp"

namespace vz::persistence {

// domain::write_chat_thread_json(thread), byte for byte.
std::string chat_thread_payload(const domain::ChatThread& thread);

// domain::parse_chat_thread_json(payload, limits), the same thread or the
// same error, without the document of the whole payload: the transcript's
// items, in the form the writer gives them, are read straight into the
// thread, and only the members around them go through the document. Any
// payload or item in another form (older, hand-made or damaged) is read as
// the document reader reads it, so that it is refused with its own error.
std::expected<domain::ChatThread, core::JsonError> read_chat_thread_payload(
    std::string_view payload, core::JsonLimits limits = {.max_bytes = domain::kChatThreadMaxPayloadBytes});

}  // namespace vz::persistence
