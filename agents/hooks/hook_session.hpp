#pragma once

// The hook state of one agent terminal and the small turn state machine
// that turns its hook calls into agent run events: a turn settled
// (completed, failed, interrupted), the agent asks for permission or input,
// the question was answered. Plain values: the hook service holds them in
// its session table and changes them under its locks.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agents/hooks/continuity_observation.hpp"
#include "domain/notification/notification_event.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

inline constexpr std::size_t kKnownCodexConversations = 16;
inline constexpr std::string_view kCodexLabel = "Codex";
inline constexpr std::string_view kClaudeCodeLabel = "Claude Code";

enum class HookSignal : std::uint8_t {
  TurnStarted = 0,
  ToolStarting = 1,
  ToolsFinished = 2,
  AttentionRequested = 3,  // sub-value: 0 permission, 1 elicitation
  TurnStopped = 4,         // sub-value: 0 completed, 1 failed, 2 interrupted
};

struct RootAccept {};
struct RootReject {};
// A Codex conversation not seen before: is it one of the expected folder's?
struct RootNeedsCheck {
  std::filesystem::path expected_root;
  core::Uuid conversation;
};
using RootCheck = std::variant<RootAccept, RootReject, RootNeedsCheck>;

// Which signal a hook payload gives, if any (with its sub-value).
std::optional<std::pair<HookSignal, std::uint8_t>> classify_hook(const core::Json& payload);

struct HookSession {
  std::string secret;
  std::string label;  // "Claude Code", "Codex": copied into every event
  domain::NotificationTarget target;
  core::Uuid pane_id;
  bool relay_only = false;      // hooks reach us only through the terminal host
  bool usage = false;           // registered as a usage source
  bool status_chained = false;  // the status line also runs the user's own
  std::optional<std::filesystem::path> settings_file;
  std::optional<std::filesystem::path> header_file;
  std::optional<std::filesystem::path> expected_root;  // Codex: the pane's Codex home
  std::optional<ContinuityContext> continuity;         // the pane takes part in conversation continuity

  // Turn state.
  std::optional<std::int64_t> started;
  std::optional<core::Uuid> turn_id;
  bool attention_pending = false;
  bool interrupted = false;
  std::optional<std::string> first_prompt;
  std::deque<core::Uuid> known_codex;

  RootCheck root_check(const core::Json& payload) const;
  void remember_codex_root(core::Uuid conversation);
  // Classifies an accepted hook and runs the state machine; nothing when the
  // hook was not accepted.
  std::vector<domain::AgentRunEvent> accept_root(const core::Json& payload, bool accepted, std::int64_t now);
  // What an accepted hook tells the pane's continuity: the provider session
  // ("session_id", normalized for the pane's engine; a Codex one only when it
  // is a conversation this pane is known to own) and the folder ("cwd", 1 to
  // 4,096 bytes), with the first prompt as the title. Nothing without a
  // continuity context, for a hook not accepted, or when neither is there.
  std::optional<std::pair<ContinuityContext, ContinuityObservation>> continuity_observation(const core::Json& payload,
                                                                                           bool accepted) const;
  // The state machine: at most one event.
  std::vector<domain::AgentRunEvent> events(HookSignal signal, std::uint8_t sub, std::int64_t now);

 private:
  domain::AgentRunEvent event(core::Uuid turn, std::int64_t now, domain::AgentRunEvent::Kind kind) const;
};

}  // namespace vz::agents
