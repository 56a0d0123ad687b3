#pragma once

// The engine-neutral event model that every engine parser produces, and the
// small text helpers the parsers and the message sanitizer share.
//
// Claude Code's stream-JSON lines, Codex's exec JSON lines and the Agent
// Client Protocol notifications all become `ChatEngineEvent`s; the chat run
// folds them into the thread. Events live in memory only: they are never
// written to disk or sent over a wire.
//
// Rules the producers keep:
//   - text is UTF-8;
//   - an item is announced with `Item` (streaming) before `Delta`s append to
//     it, and a later `Item` with the same id settles it;
//   - item ids are unique within a thread: each parser builds the ids it makes
//     up from a prefix unique to the turn;
//   - a turn ends with exactly one `Completed`, its last event;
//   - costs are finite and not negative.
//
// Plain values and pure functions; any thread may use them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "domain/chat/chat_item.hpp"
#include "domain/chat/runs/tool_approval.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

struct ChatEngineEvent {
  // The engine's conversation id; the next turn resumes it.
  struct ResumeCursor {
    std::string resume_cursor;
    friend bool operator==(const ResumeCursor&, const ResumeCursor&) = default;
  };
  // Insert the item, or replace the item with the same id.
  struct Item {
    ChatItem item;
    friend bool operator==(const Item&, const Item&) = default;
  };
  // Append text to the item `item_id`. The only event the batcher merges.
  struct Delta {
    std::string item_id;
    std::string delta_text;
    friend bool operator==(const Delta&, const Delta&) = default;
  };
  // What this turn alone used.
  struct Usage {
    ChatUsage usage;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  // The engine's running total over its whole conversation.
  struct EngineUsageTotal {
    ChatUsage usage;
    friend bool operator==(const EngineUsageTotal&, const EngineUsageTotal&) = default;
  };
  struct ApprovalRequested {
    PendingToolApproval approval;
    friend bool operator==(const ApprovalRequested&, const ApprovalRequested&) = default;
  };
  struct ApprovalResolved {
    std::string approval_id;
    friend bool operator==(const ApprovalResolved&, const ApprovalResolved&) = default;
  };
  // The turn failed. Producers send only curated sentences (provider_failure.hpp).
  struct Failed {
    std::string failure_message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // The turn is over; the last event of every turn.
  struct Completed {
    bool success = false;
    friend bool operator==(const Completed&, const Completed&) = default;
  };

  // Variant order is the event numbering (0 ResumeCursor ... 8 Completed).
  using Value = std::variant<ResumeCursor, Item, Delta, Usage, EngineUsageTotal, ApprovalRequested, ApprovalResolved,
                             Failed, Completed>;
  Value value;

  template <typename T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ChatEngineEvent>)ChatEngineEvent(T&& event)
      : value(std::forward<T>(event)) {}  // NOLINT: implicit by design

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const ChatEngineEvent&, const ChatEngineEvent&) = default;
};

using ChatEngineEvents = std::vector<ChatEngineEvent>;

// Parsers ignore output lines longer than this.
inline constexpr std::size_t kEngineLineMaxBytes = 16u * 1024u * 1024u;

// Item texts are cut to this many bytes, at a character boundary.
inline constexpr std::size_t kEngineItemTextMaxBytes = kChatItemTextMaxBytes;

// A single-line label of at most `max_chars` characters: runs of white space
// and control characters become one space, leading and trailing ones vanish;
// a longer label keeps its first `max_chars - 1` characters (a trailing space
// dropped) and ends in "…". Nothing when no visible character remains (or
// `max_chars` is 0).
std::optional<std::string> compact_label(std::string_view text, std::size_t max_chars);

// The label (at most 200 characters) of a tool call's most telling input
// member: the first of "file_path", "path", "pattern", "command", "query",
// "url", "description", "new_text", "text", "name" that is a string with a
// label. Nothing for an absent or non-object input.
std::optional<std::string> tool_detail(const core::Json* input);

// The member `key` (exact, case-sensitive) of an object when it is a string.
std::optional<std::string_view> string_field(const core::Json* object, std::string_view key);

// The first `max_chars` characters of `text`; no marker is added.
std::string clipped_chars(std::string_view text, std::size_t max_chars);

// `text` cut to at most 8 MiB at the last character boundary.
std::string clip_item_text(std::string_view text);

// A fresh streaming item: text cut to 8 MiB, no title, detail, tool name,
// status, exit code or attachments.
ChatItem transcript_item(std::string id, ChatItemKind kind, std::string_view text, std::int64_t created_at_unix_ms);

// `text` without leading and trailing quotes, brackets, parentheses, angle
// brackets, braces, backticks, commas and semicolons: the core of a word.
std::string_view token_core(std::string_view text);

// Appends `value` unless the list already ends with it.
void push_redaction(std::vector<std::string>& notes, std::string_view value);

// The member `key` of an object value, or nullptr (also for a non-object).
const core::Json* json_member(const core::Json* object, std::string_view key);

}  // namespace vz::domain
