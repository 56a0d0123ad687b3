#pragma once

// Turns the output of one `codex exec --json` turn into engine events.
//
// Codex writes one JSON object per line: the thread id, items (messages,
// reasoning, commands, file edits, tool calls) that arrive whole and are
// replaced whole as they progress, usage totals of the conversation, and the
// turn's end or failure. The parser reads the fields it knows and ignores
// the rest; a line it cannot use gives no events, and unknown line or item
// types (later Codex versions) are skipped. It never produces deltas, usage
// increments or approvals.
//
// An error line is held back: it becomes the turn's failure only when the
// turn ends without "turn.completed" or "turn.failed".
//
// Sans-I/O: fed lines, returns events. One parser per turn, owned by the
// turn's driver; not synchronised.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/chat_engine_event.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

class CodexStreamParser {
 public:
  // A parser whose item ids start with "codex-" and a fresh random UUID.
  CodexStreamParser();
  // The same with a given UUID (tests and replays).
  explicit CodexStreamParser(const core::Uuid& turn_id);

  // One output line; returns at most one event. `now_unix_ms` becomes the
  // creation time of the item it builds.
  ChatEngineEvents parse_line(std::string_view line, std::int64_t now_unix_ms);

  // After the program exited (`exit_code` -1 when it left none): one or two
  // events, the last a `Completed`.
  ChatEngineEvents finish(std::int32_t exit_code, std::string_view stderr_tail);

  const std::string& id_prefix() const { return id_prefix_; }

 private:
  std::optional<ChatEngineEvent> parse_object(const core::Json& line, std::int64_t now_unix_ms);
  std::optional<ChatEngineEvent> item_event(const core::Json& item, bool completed_event, std::int64_t now_unix_ms);
  std::string item_id(const core::Json& item);

  std::string id_prefix_;
  std::uint64_t auto_id_count_ = 0;
  std::optional<std::string> pending_error_;
  bool turn_completed_ = false;
  bool turn_failed_ = false;
};

}  // namespace vz::domain
