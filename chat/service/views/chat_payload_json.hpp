#pragma once

// The stored payload of a chat thread written straight into a JSON sink,
// member by member and item by item, so that the same bytes make a reply,
// its SHA-256 and its counted size. The chat service's forms all go through
// the core's sinks and compact writer (libs/core/json/json_sink.hpp), named here
// in the chat's namespace.

#include "libs/core/json/json_sink.hpp"

namespace vz::domain {
struct ChatItem;
struct ChatThread;
}  // namespace vz::domain

namespace vz::chat {

using core::CountingWriter;
using core::JsonObjectWriter;
using core::JsonSink;
using core::kSerializedValueExceedsLimit;
using core::StringSink;
using core::write_compact_json;
using core::write_json_string;

// The thread's stored payload (domain::write_chat_thread_json's bytes),
// written member by member and item by item: at most one item's document
// is held at a time.
bool write_chat_thread_payload(const domain::ChatThread& thread, JsonSink& sink);
// One transcript item's part of that payload, as it stands between the
// brackets of "items".
bool write_chat_item_payload(const domain::ChatItem& item, JsonSink& sink);

}  // namespace vz::chat
