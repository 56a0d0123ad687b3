#pragma once

// What agent runs of every kind report to the notification centre: the run
// event and the target a notification points at. Plain values shared by the
// notification ledger and the banner texts.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

enum class AgentRunSource : std::uint8_t { AgentChat, Task, CodeThread, CodeTerminal };

std::string_view name(AgentRunSource source);
core::Json to_json(AgentRunSource source);
// "name" or {"name": null}; an unknown name lists the four names.
std::expected<AgentRunSource, core::JsonError> read_agent_run_source(const core::Json& value,
                                                                     const std::string& path = "$");

// What a notification points at: a chat thread, a task, a Code-workspace
// thread or a terminal. Equal when source and id are equal.
struct NotificationTarget {
  AgentRunSource source = AgentRunSource::AgentChat;
  core::Uuid id;
  friend bool operator==(const NotificationTarget&, const NotificationTarget&) = default;
};

// {"source", "id"}. Reading requires both, refuses other members, and takes
// the array [source, id] as well.
core::Json to_json(const NotificationTarget& target);
std::expected<NotificationTarget, core::JsonError> read_notification_target(const core::Json& value,
                                                                            const std::string& path = "$");

enum class AgentRunOutcome : std::uint8_t { Completed, Failed, Cancelled };
enum class InputRequestKind : std::uint8_t { ToolApproval, Question, Unknown };

std::string_view name(AgentRunOutcome outcome);  // "completed", "failed", "cancelled"
std::string_view name(InputRequestKind kind);    // "toolApproval", "question", "unknown"

// One event of an agent run; passed in memory only.
struct AgentRunEvent {
  struct Settled {
    AgentRunOutcome outcome;
    friend bool operator==(const Settled&, const Settled&) = default;
  };
  struct NeedsInput {
    InputRequestKind request_kind;
    friend bool operator==(const NeedsInput&, const NeedsInput&) = default;
  };
  // The run went on after asking: the user answered or typed into the agent.
  struct InputAnswered {
    friend bool operator==(const InputAnswered&, const InputAnswered&) = default;
  };
  using Kind = std::variant<Settled, NeedsInput, InputAnswered>;

  std::string agent_name;  // shown in banner titles
  core::Uuid run_id;       // the same for every event of one run
  std::int64_t occurred_at_ms = 0;
  Kind kind = InputAnswered{};
  std::optional<core::Uuid> profile_id;
  std::optional<core::Uuid> routine_id;
  NotificationTarget target;

  friend bool operator==(const AgentRunEvent&, const AgentRunEvent&) = default;
};

}  // namespace vz::domain

template <>
struct std::hash<vz::domain::NotificationTarget> {
  std::size_t operator()(const vz::domain::NotificationTarget& target) const noexcept;
};
