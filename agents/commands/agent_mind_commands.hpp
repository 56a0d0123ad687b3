#pragma once

// The window's commands on a standing Agent's home:
//
//   `load_agent_mind`        the Agent's snapshot, re-read from disk;
//   `load_agent_skill`       one skill with its whole SKILL.md;
//   `write_agent_memory`     MEMORY.md or USER.md by revision;
//   `write_agent_skill`      creates a skill, or replaces it by revision;
//   `remove_agent_skill`     removes a skill by revision;
//   `install_agent_starter`  installs a starter skill unless the Agent has it.
//
// Each checks its request, makes sure the Agent still exists, holds an
// effect of the signed-in session around one operation of the mind service
// and answers. The four changes answer only the main window (the catalog's
// surface check) and need the builder's confirmation; a raw builder edit is
// stored as typed, which is why it is never open to a sub-frame. Bodies run
// as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "agents/commands/agent_request_checks.hpp"
#include "agents/mind/agent_home_files.hpp"
#include "agents/mind/agent_mind_snapshot.hpp"
#include "domain/agent/learned_skill.hpp"
#include "domain/agent/memory_ledger.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::agents {
class AgentMindService;
}

namespace vz::agent_commands {

// Member `editKind` of the `write_agent_memory` request: "structured" or
// "rawBuilderEdit" (also {"structured": null}); names match exactly.
enum class AgentMemoryEditKind : std::uint8_t { Structured, RawBuilderEdit };

std::expected<AgentMemoryEditKind, core::JsonError> read_agent_memory_edit_kind(const core::Json& value,
                                                                                const std::string& path = "$");

struct LoadAgentMindRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
};

struct LoadAgentSkillRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
  std::string skill_id;
};

struct WriteAgentMemoryRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
  domain::MemoryTarget target = domain::MemoryTarget::Memory;
  std::string expected_revision;
  std::string text;
  AgentMemoryEditKind edit_kind = AgentMemoryEditKind::Structured;
  bool confirmed_by_builder = false;
};

struct InstallAgentStarterRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
  std::string starter_id;
  bool confirmed_by_builder = false;
};

VZ_DESCRIBED(LoadAgentMindRequest);
VZ_DESCRIBED(LoadAgentSkillRequest);
VZ_DESCRIBED(WriteAgentMemoryRequest);
VZ_DESCRIBED(InstallAgentStarterRequest);

std::expected<LoadAgentMindRequest, core::JsonError> read_load_agent_mind_request(const core::Json& value,
                                                                                  const std::string& path);
std::expected<LoadAgentSkillRequest, core::JsonError> read_load_agent_skill_request(const core::Json& value,
                                                                                    const std::string& path);
std::expected<WriteAgentMemoryRequest, core::JsonError> read_write_agent_memory_request(const core::Json& value,
                                                                                        const std::string& path);
std::expected<InstallAgentStarterRequest, core::JsonError> read_install_agent_starter_request(const core::Json& value,
                                                                                              const std::string& path);

// The answer to a failure of the mind service.
domain::CommandError agent_mind_command_error(const vz::agents::AgentMindError& error);

// `load_agent_skill`: the skill's members, then its whole SKILL.md.
struct AgentSkillView {
  std::uint16_t schema_version = 1;
  domain::LearnedSkill skill;
  std::string source;
};

// `remove_agent_skill`: whether a skill went, and the home afterwards.
struct SkillRemovalView {
  bool removed = false;
  vz::agents::AgentMindSnapshot mind;
};

// `install_agent_starter`: whether the starter went in, and the home
// afterwards.
struct StarterInstallView {
  bool installed = false;
  vz::agents::AgentMindSnapshot mind;
};

VZ_DESCRIBED(AgentSkillView);
VZ_DESCRIBED(SkillRemovalView);
VZ_DESCRIBED(StarterInstallView);

template <typename T>
using MindReply = std::expected<T, domain::CommandFailure>;

// Each takes the signed-in session, the main database (the Agent must still
// exist) and the mind service.
boost::asio::awaitable<MindReply<vz::agents::AgentMindSnapshot>> load_agent_mind_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, LoadAgentMindRequest request);
boost::asio::awaitable<MindReply<AgentSkillView>> load_agent_skill_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, LoadAgentSkillRequest request);
boost::asio::awaitable<MindReply<vz::agents::AgentMindSnapshot>> write_agent_memory_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, WriteAgentMemoryRequest request);
boost::asio::awaitable<MindReply<vz::agents::AgentMindSnapshot>> write_agent_skill_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, WriteAgentSkillRequest request);
boost::asio::awaitable<MindReply<SkillRemovalView>> remove_agent_skill_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, RemoveAgentSkillRequest request);
boost::asio::awaitable<MindReply<StarterInstallView>> install_agent_starter_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, InstallAgentStarterRequest request);

}  // namespace vz::agent_commands
