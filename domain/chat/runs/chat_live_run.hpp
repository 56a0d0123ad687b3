#pragma once

// Projections of running chats for the window: the live-run list (running
// work and the quit confirmation), the turn watchdog's view of a running
// turn, and the activity line of each standing Agent in the Agent rail.
//
// The projections are recomputed on each request and keep no state. A
// `TurnWatchdog` belongs to one turn's driver and is not synchronised.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/chat/chat_thread.hpp"
#include "domain/chat_engine_event.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

inline constexpr std::size_t kLiveChatRunsMax = 256;
inline constexpr std::size_t kActivityLineMaxChars = 120;
inline constexpr std::size_t kPreviewItemWindow = 40;

// One running turn as the running-work list shows it. Fields in JSON member
// order; every member is written.
struct LiveChatRun {
  core::Uuid thread_id;
  std::optional<core::Uuid> profile_id;    // the owning Agent of an Agent chat
  std::optional<core::Uuid> workspace_id;  // the workspace of a general chat
  AgentEngine provider = AgentEngine::ClaudeCode;
  std::string title;
  bool needs_you = false;  // waiting for the user, or an approval is pending
  std::int64_t started_at_unix_ms = 0;
  std::optional<std::string> line;  // activity preview; absent when empty or equal to the title
  // The run, so that a window that did not start the turn (a routine, a task
  // stage, another view) can follow it and stop it.
  core::Uuid run_id;

  friend bool operator==(const LiveChatRun&, const LiveChatRun&) = default;
};

VZ_DESCRIBED(LiveChatRun);
core::Json to_json(const LiveChatRun& run);

// What the chat runs know of a running turn. `items` is borrowed for the call.
struct LiveChatRunSnapshot {
  core::Uuid thread_id;
  core::Uuid run_id;
  std::string_view title;
  std::span<const ChatItem> items;
  std::int64_t started_at_unix_ms = 0;
  AgentEngine provider = AgentEngine::ClaudeCode;
  ChatThreadStatus status = ChatThreadStatus::Running;
  std::optional<core::Uuid> profile_id;
  std::optional<core::Uuid> workspace_id;
  bool approval_pending = false;
  bool hidden = false;
};

// Nothing for a hidden run.
std::optional<LiveChatRun> project_live_chat_run(const LiveChatRunSnapshot& snapshot);

// The newest row of each thread, at most 256 of the newest, ordered from the
// oldest start to the newest (ties by thread id).
std::vector<LiveChatRun> collect_live_chat_runs(std::vector<LiveChatRun> rows);

// The state a turn's driver keeps to judge whether the turn is still busy.
class TurnWatchdog {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Takes one batch of events from the parser, in order.
  void observe(std::span<const ChatEngineEvent> events, Instant now);

  // Tool and command items still in progress.
  const std::unordered_set<std::string>& open_tool_items() const { return open_tool_items_; }
  // Approvals still waiting for the user.
  const std::unordered_set<std::string>& open_approvals() const { return open_approvals_; }
  // When the engine last produced events (never moves backwards).
  std::optional<Instant> last_activity() const { return last_activity_; }

 private:
  std::unordered_set<std::string> open_tool_items_;
  std::unordered_set<std::string> open_approvals_;
  std::optional<Instant> last_activity_;
};

// One running thread of a standing Agent. `items` is borrowed for the call
// (the whole transcript or only its latest item).
struct AgentRailRecord {
  std::string_view title;
  core::Uuid profile_id;
  std::int64_t latest_activity_unix_ms = 0;
  std::span<const ChatItem> items;
  ChatThreadStatus status = ChatThreadStatus::Running;
};

// The rail entry of one Agent. Fields in JSON member order.
struct AgentRailActivity {
  core::Uuid agent_id;
  std::optional<std::string> line;  // preview of the most recently active thread
  std::optional<std::int64_t> at_unix_ms;
  bool needs_you = false;  // that most recent thread is waiting
  std::uint64_t running_count = 0;

  friend bool operator==(const AgentRailActivity&, const AgentRailActivity&) = default;
};

core::Json to_json(const AgentRailActivity& activity);
VZ_DESCRIBED(AgentRailActivity);

// One entry per Agent, in order of first appearance.
std::vector<AgentRailActivity> digest_agent_rail_activity(std::span<const AgentRailRecord> records);

// The activity line: the newest user or assistant text among the last 40
// items ("You: " before a prompt), else the flattened fallback, else "".
std::string preview(std::string_view fallback, std::span<const ChatItem> items);

// One line of at most 120 characters (then "…"): trimmed, a leading heading,
// bullet or quote marker dropped, white space runs collapsed. Nothing when
// empty.
std::optional<std::string> flatten(std::string_view text);

}  // namespace vz::domain
