#pragma once

// One first-party tool call of an Agent as the tool channel hands it on:
// the nine tools, the capability of the calling context, the thirteen forms
// of a parsed call and the intent that carries one to the code that runs it.
// Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/agent/memory_ledger.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

// Wire names, in catalog order: "memory_add", "memory_update",
// "memory_forget", "memory_search", "session_search", "skill_used",
// "schedule", "agents_list", "agent_send".
enum class AgentToolName : std::uint8_t {
  MemoryAdd,
  MemoryUpdate,
  MemoryForget,
  MemorySearch,
  SessionSearch,
  SkillUsed,
  Schedule,
  AgentsList,
  AgentSend,
};
inline constexpr std::size_t kAgentToolCount = 9;
std::string_view tool_wire_name(AgentToolName name);
// Exact, case-sensitive.
std::optional<AgentToolName> tool_from_wire_name(std::string_view wire);

// Who calls: the three flags choose the catalog; the three ids are copied
// into every parsed call and checked by whoever executes it.
struct AgentToolCapability {
  bool reflection = false;
  bool scheduling = false;
  bool messaging = false;
  core::Uuid capability_id;
  core::Uuid agent_id;
  core::Uuid thread_id;
};

using AgentMemoryTarget = domain::MemoryTarget;
enum class AgentSkillOutcome : std::uint8_t { Ok, Revised, Failed };
std::string_view skill_outcome_name(AgentSkillOutcome outcome);
enum class AgentScheduleAction : std::uint8_t { Create, List, Pause, Resume, Remove, Run };

namespace tool_call {

struct SessionSearch {
  std::string query{};
  std::optional<std::string> cursor{};
  friend bool operator==(const SessionSearch&, const SessionSearch&) = default;
};
struct MemoryAdd {
  std::string text{};
  std::optional<std::string> why{};
  AgentMemoryTarget target = AgentMemoryTarget::Memory;
  friend bool operator==(const MemoryAdd&, const MemoryAdd&) = default;
};
struct MemoryUpdate {
  std::string old_text{};
  std::string new_text{};
  AgentMemoryTarget target = AgentMemoryTarget::Memory;
  friend bool operator==(const MemoryUpdate&, const MemoryUpdate&) = default;
};
struct MemoryForget {
  std::string match{};
  AgentMemoryTarget target = AgentMemoryTarget::Memory;
  friend bool operator==(const MemoryForget&, const MemoryForget&) = default;
};
inline constexpr std::uint64_t kMemorySearchLimit = 12;
struct MemorySearch {
  std::string query{};
  std::uint64_t limit = kMemorySearchLimit;
  std::optional<AgentMemoryTarget> target{};  // none: both files
  friend bool operator==(const MemorySearch&, const MemorySearch&) = default;
};
struct SkillUsed {
  std::string name{};
  std::optional<AgentSkillOutcome> outcome{};
  friend bool operator==(const SkillUsed&, const SkillUsed&) = default;
};

// The cadence texts are only trimmed and guarded; the routine service
// parses them.
struct Every {
  std::string every{};
  friend bool operator==(const Every&, const Every&) = default;
};
struct At {
  std::string at{};
  std::optional<std::string> weekdays{};
  friend bool operator==(const At&, const At&) = default;
};
struct Cron {
  std::string cron{};
  friend bool operator==(const Cron&, const Cron&) = default;
};
using AgentScheduleCadence = std::variant<Every, At, Cron>;
// A routine named by its id (never nil) or by its name.
using AgentScheduleTarget = std::variant<core::Uuid, std::string>;

struct ScheduleCreate {
  std::string name{};
  std::string prompt{};
  AgentScheduleCadence cadence;
  friend bool operator==(const ScheduleCreate&, const ScheduleCreate&) = default;
};
struct ScheduleList {
  friend bool operator==(const ScheduleList&, const ScheduleList&) = default;
};
struct ScheduleSetEnabled {
  AgentScheduleTarget routine;
  bool enabled = false;
  friend bool operator==(const ScheduleSetEnabled&, const ScheduleSetEnabled&) = default;
};
struct ScheduleRemove {
  AgentScheduleTarget routine;
  friend bool operator==(const ScheduleRemove&, const ScheduleRemove&) = default;
};
struct ScheduleRun {
  AgentScheduleTarget routine;
  friend bool operator==(const ScheduleRun&, const ScheduleRun&) = default;
};
struct AgentsList {
  friend bool operator==(const AgentsList&, const AgentsList&) = default;
};
struct AgentSend {
  std::string to{};  // the recipient Agent's name
  std::string message{};
  friend bool operator==(const AgentSend&, const AgentSend&) = default;
};

}  // namespace tool_call

using AgentToolCall =
    std::variant<tool_call::SessionSearch, tool_call::MemoryAdd, tool_call::MemoryUpdate, tool_call::MemoryForget,
                 tool_call::MemorySearch, tool_call::SkillUsed, tool_call::ScheduleCreate, tool_call::ScheduleList,
                 tool_call::ScheduleSetEnabled, tool_call::ScheduleRemove, tool_call::ScheduleRun,
                 tool_call::AgentsList, tool_call::AgentSend>;

// The tool a parsed call came from.
AgentToolName call_tool(const AgentToolCall& call);
// Session search, memory search, routine listing and Agent listing only
// read; every other call changes state and carries an idempotency key.
bool call_only_reads(const AgentToolCall& call);

inline constexpr std::uint16_t kAgentToolSchemaVersion = 1;

struct AgentToolIntent {
  AgentToolCall call;
  core::Uuid request_id;
  core::Uuid capability_id;
  core::Uuid agent_id;
  core::Uuid thread_id;
  std::uint16_t schema_version = kAgentToolSchemaVersion;
  std::optional<core::Uuid> idempotency_key{};
  friend bool operator==(const AgentToolIntent&, const AgentToolIntent&) = default;
};

// Why the channel refused a request, in the order its checks run.
enum class AgentToolRejection : std::uint8_t {
  Oversized,
  InvalidRequest,
  UnsupportedSchema,
  ToolUnavailable,
  InvalidArguments,
  IdempotencyKeyRequired,
  InvalidIdempotencyKey,
  EmptyText,
  TextTooLong,
  CredentialRefused,
};
std::string_view rejection_name(AgentToolRejection rejection);

}  // namespace vz::agents
