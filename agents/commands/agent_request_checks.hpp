#pragma once

// The Agent lookup and request checks that several commands share. None
// changes any state; the checks are pure functions of their request, the
// lookup one read on the blocking pool.
//
// Every refusal is one of these fixed answers:
//   invalid_request     "The agent is invalid."              a nil agent id
//   invalid_request     "The agent no longer exists."        no stored Agent
//   unsupported_schema  "This state was written by a newer Velmora build."
//   invalid_request     "The agent edit requires builder confirmation."
//   invalid_request     "The agent skill id is invalid."
//   invalid_request     "The agent skill edit is invalid."
//   invalid_request     "The agent skill removal is invalid."
//   invalid_request     "The Create-with-AI request is invalid."

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::agent_commands {

inline constexpr domain::CommandError kAgentStateNewer{"unsupported_schema",
                                                       "This state was written by a newer Velmora build."};
inline constexpr domain::CommandError kAgentInvalid{"invalid_request", "The agent is invalid."};
inline constexpr domain::CommandError kAgentGone{"invalid_request", "The agent no longer exists."};
inline constexpr domain::CommandError kConfirmationRequired{"invalid_request",
                                                            "The agent edit requires builder confirmation."};

// The stored profile of `agent_id`: a nil id is refused without touching the
// store; a store failure answers through the AppError conversion. Any task.
boost::asio::awaitable<std::expected<domain::AgentProfile, domain::CommandFailure>> require_agent_profile(
    const persistence::PersistenceService& persistence, core::Uuid agent_id);

// Request records: camelCase members, every member required unless
// optional, unknown or repeated members refused; also read as an array of
// the members in this order.
struct WriteAgentSkillRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
  std::string skill_id;
  std::string source;
  std::optional<std::string> expected_revision;
  bool confirmed_by_builder = false;
};

struct RemoveAgentSkillRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
  std::string skill_id;
  std::string expected_revision;
  bool confirmed_by_builder = false;
};

struct CreateAgentDraftRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid request_id;
  std::string seed;
  domain::AgentEngine desired_engine = domain::AgentEngine::ClaudeCode;
};

VZ_DESCRIBED(WriteAgentSkillRequest);
VZ_DESCRIBED(RemoveAgentSkillRequest);
VZ_DESCRIBED(CreateAgentDraftRequest);

std::expected<WriteAgentSkillRequest, core::JsonError> read_write_agent_skill_request(const core::Json& value,
                                                                                      const std::string& path);
std::expected<RemoveAgentSkillRequest, core::JsonError> read_remove_agent_skill_request(const core::Json& value,
                                                                                        const std::string& path);
std::expected<CreateAgentDraftRequest, core::JsonError> read_create_agent_draft_request(const core::Json& value,
                                                                                        const std::string& path);

// The first failing check, in order: schema version, nil agent,
// confirmation, a skill id that normalizing would change or that is over
// 128 bytes, a source over 1 MiB, an expected revision (when given) that is
// not 64 lower-case hex digits.
std::expected<void, domain::CommandError> validate(const WriteAgentSkillRequest& request);
// The same first four checks, then the required revision's form.
std::expected<void, domain::CommandError> validate(const RemoveAgentSkillRequest& request);
// The schema version, then (one answer for all) a nil request id, the
// `terminal` engine, a seed that trimmed of white space is empty or over
// 8,192 bytes, or holds a control character other than tab and line feed.
std::expected<void, domain::CommandError> validate(const CreateAgentDraftRequest& request);

}  // namespace vz::agent_commands
