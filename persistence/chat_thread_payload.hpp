#pragma once

// A thread's stored payload written straight into one string: the bytes of
// domain::write_chat_thread_json, without building the thread's document
// first (which copies every transcript text once more and then writes it
// out a byte at a time). A run stores its whole thread about once a second
// while it streams, so this is most of what a store of a long thread costs
// before the database sees it.

#include <string>

#include "domain/chat/chat_thread.hpp"

namespace vz::persistence {

// domain::write_chat_thread_json(thread), byte for byte.
std::string chat_thread_payload(const domain::ChatThread& thread);

}  // namespace vz::persistence
