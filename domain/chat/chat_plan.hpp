#pragma once

// Plans captured from plan-mode replies. In plan mode the engine is asked to
// return one complete Markdown plan between "<proposed_plan>" and
// "</proposed_plan>"; each captured block becomes a ChatPlan of the thread,
// which the user revises over further turns and finally implements.
//
// Lifecycle of a plan:
//   ready -> revising      a plan-mode turn starts on the active plan
//   revising -> ready      a later reply brings a new revision (a turn without
//                          one leaves it revising)
//   ready -> implementing  an "implement" action
//   implementing -> completed | failed | interrupted   set by the chat runs
// A "new" action detaches the active plan; the next captured block starts
// another plan. A plan that is implementing or finished is never revised by a
// capture: a later block becomes a new plan.
//
// The operations on a thread (prepare_plan_action, apply_plan_action,
// capture_plan, validate_plans) are ChatThread members, defined in
// chat_plan.cpp. Plain values; any thread may use them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

inline constexpr std::size_t kChatMaxPlans = 32;
inline constexpr std::size_t kChatPlanMarkdownMaxBytes = 65536;
// A reply longer than this is not searched for a plan.
inline constexpr std::size_t kChatPlanReplyMaxBytes = 69632;

// JSON: "ready", "revising", "implementing", "completed", "interrupted", "failed".
enum class ChatPlanStatus : std::uint8_t { Ready, Revising, Implementing, Completed, Interrupted, Failed };

std::string_view chat_plan_status_name(ChatPlanStatus status);

struct ChatPlan {
  core::Uuid id;               // random when captured
  std::uint32_t revision = 1;  // 1 when captured, +1 for every captured revision
  core::Uuid source_turn_id;   // the turn whose reply produced this revision
  std::string markdown;        // trimmed, 1 to 65,536 bytes
  ChatPlanStatus status = ChatPlanStatus::Ready;

  friend bool operator==(const ChatPlan&, const ChatPlan&) = default;
};

enum class ChatPlanActionKind : std::uint8_t { New, Revise, Implement };

// A plan action that a start-turn request may carry. `plan_id` and `revision`
// name the plan for Revise and Implement and are ignored (and compared as
// equal) for New.
struct ChatPlanAction {
  ChatPlanActionKind kind = ChatPlanActionKind::New;
  core::Uuid plan_id;
  std::uint32_t revision = 0;

  static ChatPlanAction new_plan() { return {}; }
  static ChatPlanAction revise(core::Uuid plan_id, std::uint32_t revision) {
    return {ChatPlanActionKind::Revise, plan_id, revision};
  }
  static ChatPlanAction implement(core::Uuid plan_id, std::uint32_t revision) {
    return {ChatPlanActionKind::Implement, plan_id, revision};
  }

  friend bool operator==(const ChatPlanAction& a, const ChatPlanAction& b) {
    if (a.kind != b.kind) return false;
    return a.kind == ChatPlanActionKind::New || (a.plan_id == b.plan_id && a.revision == b.revision);
  }
};

// {"id","revision","sourceTurnId","markdown","status"}; other members refused.
core::Json to_json(const ChatPlan& plan);
std::expected<ChatPlan, core::JsonError> read_chat_plan(const core::Json& value, const std::string& path = "$");

// {"kind":"new"} or {"kind":"revise"|"implement","planId":...,"revision":...};
// "kind" may stand anywhere. Members other than these are refused, also for "new".
core::Json to_json(const ChatPlanAction& action);
std::expected<ChatPlanAction, core::JsonError> read_chat_plan_action(const core::Json& value,
                                                                     const std::string& path = "$");
// As above, with a JSON null read as no action (the request's `planAction`).
std::expected<std::optional<ChatPlanAction>, core::JsonError> read_optional_chat_plan_action(
    const core::Json& value, const std::string& path = "$");

// The prompt sent to the engine: unchanged when plan mode is off; otherwise
// the planning instruction, the previous plan (when given) as a JSON string
// literal, then the builder's request.
std::string planning_prompt(std::string_view prompt, bool plan_mode, const std::optional<std::string>& previous_plan);

}  // namespace vz::domain
