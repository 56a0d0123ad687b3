#pragma once

// The stored payload of a chat thread written straight into a JSON sink,
// member by member and item by item, so that the same bytes make a reply,
// its SHA-256 and its counted size. The chat service's forms all go through
// the core's sinks and compact writer (libs/core/json/json_sink.hpp), named here
// in the chat's namespace.

#include <charconv>
#include <optional>
#include <string>

#include "libs/core/json/json_sink.hpp"
#include "libs/core/uuid.hpp"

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

// Pieces of JSON text appended straight to a string, for the listings
// written by hand because they are long and asked for often: an id as its
// quoted 36 characters (none needs an escape), an optional id or null, and
// a whole number.
void append_json_uuid(std::string& out, const core::Uuid& id);
void append_json_optional_uuid(std::string& out, const std::optional<core::Uuid>& id);
template <typename Integer>
void append_json_integer(std::string& out, Integer value) {
  char digits[24];  // holds every 64-bit value and its sign
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}

}  // namespace vz::chat
