#pragma once

// Translation of an agent's "session/update" notifications into chat engine
// events, so that an Agent Client Protocol turn folds into the thread like
// any other engine's. One translator per protocol session, used under the
// session's state lock. Nothing here fails: updates of the wrong shape
// produce no events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/chat_engine_event.hpp"
#include "libs/core/json/json.hpp"

namespace vz::chat::acp {

// Tool output keeps at most this many bytes of its end.
inline constexpr std::size_t kAcpToolTextMaxBytes = 65'536;
inline constexpr std::string_view kAcpTruncatedMarker = "[Earlier output truncated]";
// Approval texts write at most this many characters.
inline constexpr std::size_t kAcpApprovalTextMaxChars = 8'192;

class AcpEventTranslator {
 public:
  // A translator whose item ids carry the first 8 hexadecimal digits of a
  // fresh random UUID.
  AcpEventTranslator();
  // `id_prefix` is 8 lower-case hexadecimal digits.
  explicit AcpEventTranslator(std::string id_prefix);

  const std::string& id_prefix() const { return id_prefix_; }
  std::uint64_t turn() const { return turn_; }

  // Starts the next turn: forgets the open items without closing them.
  void begin_turn();

  // One "session/update" object. A "current_mode_update" with a non-empty
  // "currentModeId" sets `current_mode_id`.
  domain::ChatEngineEvents translate(const core::Json& update, std::int64_t now_unix_ms,
                                     std::optional<std::string>& current_mode_id);
  domain::ChatEngineEvents prose(const core::Json& update, bool thought, std::int64_t now_unix_ms);
  domain::ChatEngineEvents tool_call(const core::Json& update, std::int64_t now_unix_ms);
  domain::ChatEngineEvents plan(const core::Json& update, std::int64_t now_unix_ms);
  // What this turn's updates announced of the tool call `call_id`: an
  // object with those of "kind", "title", "locations" and "rawInput" that
  // were given; nothing for a call not announced in this turn. A permission
  // request names its call as an update, so what it leaves out stands as
  // announced.
  std::optional<core::Json> announced_tool_call(const std::string& call_id) const;
  // Closes the open message and thought items and ends with Completed,
  // unsuccessful exactly for the stop reason "refusal".
  domain::ChatEngineEvents finish_turn(const std::optional<std::string>& stop_reason, std::int64_t now_unix_ms);

 private:
  struct ToolCallState {
    std::string text;
    std::optional<std::string> kind;
    std::optional<std::string> title;
    std::optional<std::string> detail;
    domain::ChatItemStatus status = domain::ChatItemStatus::InProgress;
    std::optional<core::Json> locations;
    std::optional<core::Json> raw_input;
  };

  std::string id_prefix_;
  std::vector<std::pair<std::string, domain::ChatItemKind>> open_items_;
  std::optional<std::string> message_item_id_;
  std::optional<std::string> thought_item_id_;
  std::unordered_map<std::string, ToolCallState> tool_calls_;
  std::uint64_t turn_ = 0;
  std::uint64_t item_counter_ = 0;
};

// The text of a content block of type "text".
std::optional<std::string> text_from_content_block(const core::Json* block);

// The first 200 characters, and "…" when there were more.
std::string clip(std::string_view text);

// The last 65,536 bytes of `text` (from a character boundary) under the
// truncation line, when it is longer.
std::string keep_tool_text_tail(std::string text);

// Token usage of a "session/prompt" answer: "usage", else "_meta"."usage".
std::optional<domain::ChatUsage> usage_from_prompt_response(const core::Json& result);

// `text` with control, bidirectional and invisible characters written as
// "\u{hex}" escapes, cut after 8,192 written characters with a count line.
std::string approval_text(std::string_view text);

// What a permission request is about: its command, else its first
// location, else a path-like input member; as `approval_text`.
std::optional<std::string> approval_detail(const core::Json* locations, const core::Json* raw_input);

}  // namespace vz::chat::acp
