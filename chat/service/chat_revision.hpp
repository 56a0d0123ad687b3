#pragma once

// The checks every chat operation begins with: a thread's revision and the
// comparison with the one the caller last saw, the clock of chat changes,
// the ownership of general and Agent chats, and the one rule that turns an
// AppError of a store or domain call into a chat failure.
//
// A revision is 64 lower-case hex digits: the SHA-256 of the thread's
// compact JSON payload (domain::write_chat_thread_json), streamed into the
// digest through a 64 KiB buffer, so no copy of the whole text is made.
//
// Pure functions over values; any thread may call them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/app_error.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core {
class Clock;
}

namespace vz::chat {

inline constexpr std::size_t kChatRevisionChars = 64;
inline constexpr std::size_t kRevisionDigestBuffer = 64 * 1024;

// An AppError reaching the chat service: an invalid request keeps its
// sentence, data of a newer build becomes read-only, anything else is kept
// as the application kind.
domain::ChatApplicationError chat_error(domain::AppError error);
// Shorthands for the kinds without a payload.
domain::ChatApplicationError chat_conflict();
domain::ChatApplicationError chat_not_found();
domain::ChatApplicationError chat_read_only();

// Exactly 64 of 0-9 and a-f (upper-case letters are refused).
bool is_revision_text(std::string_view text);
// The same check as a refusal: "The chat revision is invalid."
std::expected<void, domain::ChatApplicationError> check_revision_text(std::string_view text);

// Validates the thread whole (failures converted by chat_error), then
// digests its payload.
std::expected<std::string, domain::ChatApplicationError> thread_revision(const domain::ChatThread& thread);
// thread_revision and the payload's size checked against `max_payload_bytes`
// in one walk of the payload: none when the payload passes the limit.
std::expected<std::optional<std::string>, domain::ChatApplicationError> bounded_thread_revision(
    const domain::ChatThread& thread, std::uint64_t max_payload_bytes);
// The revision of a thread whose payload has `digest`.
std::string revision_of_digest(const core::Sha256Digest& digest);
// Conflict when the thread's revision differs from `expected` in length or
// in any byte; the revision's own failure as it is.
std::expected<void, domain::ChatApplicationError> require_revision(const domain::ChatThread& thread,
                                                                   std::string_view expected);

// Wall-clock milliseconds since the Unix epoch; 0 for a clock before it.
std::int64_t now_unix_ms(const core::Clock& clock);
// The stamp of a change: now, but never earlier than the thread's own
// `updatedAtUnixMs`, so a thread's update time never goes backwards.
std::int64_t mutation_time(const core::Clock& clock, const domain::ChatThread& thread);

// A general chat: valid, no owning Agent, no routine, a chat engine.
// Otherwise not found (a validation failure converted).
std::expected<void, domain::ChatApplicationError> require_general_thread(const domain::ChatThread& thread);
// The Agent's chat (its routine chats too): valid, a chat engine, a non-nil
// `agent_id` equal to the thread's `profileId`. Otherwise not found.
std::expected<void, domain::ChatApplicationError> require_agent_thread(const domain::ChatThread& thread,
                                                                       const core::Uuid& agent_id);
// The ownership part of the general check alone, without validation (for a
// live run's working copy).
bool is_general_chat(const domain::ChatThread& thread);

}  // namespace vz::chat
