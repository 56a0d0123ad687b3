#pragma once

// How a tool call the executor runs fails: ten kinds, each with a stable
// code that a failed receipt stores and `from_code` reads back, and the
// bound every result document passes (compact JSON, keys in lexicographic
// order, at most 24,000 bytes). Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"

namespace vz::domain {
class AppError;
}

namespace vz::agents {

enum class AgentToolExecutorError : std::uint8_t {
  InvalidCapability,
  CapabilityUnavailable,
  IdempotencyConflict,
  MemoryMatchRequired,
  CapacityExceeded,
  RevisionConflict,
  SkillMissing,
  SkillMetadataIncomplete,
  UnsafePersistedResult,
  InternalError,
};
inline constexpr std::size_t kAgentToolExecutorErrorCount = 10;

// "invalid_capability", "capability_unavailable", ...
std::string_view code(AgentToolExecutorError error);
// The sentence a caller may show for the failure.
std::string_view message(AgentToolExecutorError error);
// Exact, case-sensitive; any other text (the empty one too) is InternalError.
AgentToolExecutorError from_code(std::string_view code);

template <typename T>
using AgentToolResult = std::expected<T, AgentToolExecutorError>;

inline constexpr std::size_t kToolResultMaxBytes = 24'000;

// Compact JSON with every object's keys in lexicographic order:
// CapacityExceeded past 24,000 bytes, InternalError when it cannot be
// written (text that is not UTF-8).
AgentToolResult<std::string> bounded_json(const core::Json& value);

// A refusal of the receipt store by its fixed sentence; everything else is
// InternalError.
AgentToolExecutorError map_persistence_error(const domain::AppError& error);

}  // namespace vz::agents
