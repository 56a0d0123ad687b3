#pragma once

// Turns the output of one Claude Code turn, run with stream-JSON output and
// partial messages, into engine events.
//
// Claude Code writes one JSON object per line. The parser reads the kinds it
// knows ("system", "assistant", "user", "stream_event", "result") and skips
// everything else, so new kinds of lines in later versions are harmless. A
// line it cannot use gives no events; the parser never fails.
//
// What becomes of the stream:
//   - assistant text: announced as an empty streaming item at its first text
//     delta, grown by deltas, settled by the complete "assistant" line (or,
//     without partial messages, created whole by that line);
//   - thinking: a streaming reasoning item grown by deltas;
//   - tool calls: an in-progress tool item, re-announced with its detail when
//     the input is complete, settled by the matching tool result;
//   - background agents and workflows: one tool item each, settled by their
//     notification, or failed by `finish` when Claude Code exits first;
//   - the session id to resume, usage and cost (as increments), failures, and
//     the end of the turn from `finish`;
//   - notes of the turn: where a retry of a failing API call stands, and the
//     edits that plan mode refused (which do not fail the turn).
// Messages Claude Code makes up to carry an API failure are not shown: the
// error result after them reports the failure.
// Lines of sub-agents (those naming a parent tool call) are not shown.
//
// Item ids the parser makes up start with the turn's prefix, so they cannot
// collide with other turns'; tool items use the tool call's own id.
//
// Sans-I/O: fed lines, returns events. One parser per turn, owned by the
// turn's driver; not synchronised.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/chat/chat_run_mode.hpp"
#include "domain/chat_engine_event.hpp"

namespace vz::domain {

inline constexpr std::size_t kClaudeToolInputMaxBytes = 1024u * 1024u;
inline constexpr std::size_t kClaudeResultTextMaxChars = 20000;
inline constexpr std::size_t kClaudeMaxRunningWorkers = 256;

// A tool-call block whose input is still streaming.
struct ClaudeToolDraft {
  std::string id;
  std::string name;
  std::string partial_json;  // at most 1 MiB
};

// A background task that Claude Code started (an agent or a workflow).
struct ClaudeBackgroundWorker {
  std::string item_id;
  std::optional<std::string> detail;
  std::string_view title;  // "Background agent" or "Background workflow"
  std::int64_t started_at_unix_ms = 0;
  bool in_transcript = true;

  // The worker's transcript item: a `tool` item named "Agent".
  ChatItem row(std::string_view text, ChatItemStatus status, std::int64_t created_at_unix_ms) const;
};

class ClaudeStreamParser {
 public:
  // `item_prefix`: the run's id (the chat runs), or a fixed word for the
  // reflection ("reflection") and title ("title") runs.
  explicit ClaudeStreamParser(std::string item_prefix);

  // The permission mode the turn must run under ("plan", "acceptEdits",
  // "bypassPermissions"); a different mode reported at start-up fails the
  // turn. Set before the first line.
  void set_expected_permission_mode(std::optional<std::string> mode) { expected_permission_mode_ = std::move(mode); }

  // One output line; `now_unix_ms` becomes the creation time of new items.
  ChatEngineEvents parse_line(std::string_view line, std::int64_t now_unix_ms);

  // After the program exited (`exit_code` -1 when it left none): settles
  // background workers still running and ends with one `Completed`.
  ChatEngineEvents finish(std::int32_t exit_code, std::string_view stderr_tail);

  // Records a tool call and returns its in-progress transcript item.
  ChatItem register_tool_item(std::string_view tool_call_id, std::string_view tool_name, const core::Json* input,
                              std::int64_t now_unix_ms);

 private:
  enum class BlockKind : std::uint8_t { Text, Thinking };
  struct Block {
    std::string id;
    BlockKind kind;
  };
  struct ToolRecord {
    std::optional<std::string> tool_name;
    std::optional<std::string> title;
    std::optional<std::string> detail;
    // The title names the plugin tool a gateway call runs, from its input.
    bool names_called_tool = false;
  };

  void handle_user(const core::Json& line, std::int64_t now, ChatEngineEvents& out);
  void handle_system(const core::Json& line, std::int64_t now, ChatEngineEvents& out);
  void handle_task(const core::Json& line, std::string_view subtype, std::int64_t now, ChatEngineEvents& out);
  void handle_result(const core::Json& line, std::int64_t now, ChatEngineEvents& out);
  void handle_assistant(const core::Json& line, std::int64_t now, ChatEngineEvents& out);
  void handle_stream_event(const core::Json& line, std::int64_t now, ChatEngineEvents& out);
  void handle_block_start(const core::Json& event, std::uint64_t index, std::int64_t now, ChatEngineEvents& out);
  void handle_block_delta(const core::Json& event, std::uint64_t index, std::int64_t now, ChatEngineEvents& out);
  void handle_block_stop(std::uint64_t index, std::int64_t now, ChatEngineEvents& out);

  void start_message(std::string id);
  std::string block_item_id(std::string_view kind, std::uint64_t index) const;
  const std::string& block_id_of_kind(std::uint64_t index, BlockKind kind);
  void fail(std::string message, ChatEngineEvents& out);

  std::string item_prefix_;
  std::string message_id_ = "m0";
  std::deque<std::string> pending_text_ids_;
  std::vector<std::string> worker_order_;
  std::unordered_map<std::string, ClaudeBackgroundWorker> running_workers_;
  std::unordered_map<std::string, std::uint32_t> worker_starts_;
  std::map<std::uint64_t, Block> block_ids_;
  std::unordered_set<std::string> announced_text_ids_;
  std::unordered_set<std::string> announced_reasoning_ids_;
  std::map<std::uint64_t, ClaudeToolDraft> tool_blocks_;
  std::unordered_map<std::string, ToolRecord> tool_records_;
  std::optional<std::string> expected_permission_mode_;
  std::uint64_t message_count_ = 0;
  std::uint64_t final_text_count_ = 0;
  double max_cost_usd_ = 0.0;
  bool result_seen_ = false;
  bool failure_reported_ = false;
};

// The permission mode a Claude turn must run under, from the chat's run mode
// and plan flag.
std::string_view claude_permission_mode(ChatRunMode mode, bool plan);

}  // namespace vz::domain
