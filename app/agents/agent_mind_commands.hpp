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

#include "agents/mind/agent_home_files.hpp"
#include "app/agents/agent_request_checks.hpp"
#include "app/commands/command_entry.hpp"
#include "app/commands/command_requests.hpp"
#include "domain/agent/memory_ledger.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::app {
struct AppServices;
}

namespace vz::app::agent_commands {

using commands::AgentMemoryEditKind;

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

using MindReply = std::expected<core::Json, domain::CommandFailure>;

boost::asio::awaitable<MindReply> load_agent_mind_body(commands::CommandScope& scope,
                                                       std::shared_ptr<AppServices> services,
                                                       LoadAgentMindRequest request);
boost::asio::awaitable<MindReply> load_agent_skill_body(commands::CommandScope& scope,
                                                        std::shared_ptr<AppServices> services,
                                                        LoadAgentSkillRequest request);
boost::asio::awaitable<MindReply> write_agent_memory_body(commands::CommandScope& scope,
                                                          std::shared_ptr<AppServices> services,
                                                          WriteAgentMemoryRequest request);
boost::asio::awaitable<MindReply> write_agent_skill_body(commands::CommandScope& scope,
                                                         std::shared_ptr<AppServices> services,
                                                         WriteAgentSkillRequest request);
boost::asio::awaitable<MindReply> remove_agent_skill_body(commands::CommandScope& scope,
                                                          std::shared_ptr<AppServices> services,
                                                          RemoveAgentSkillRequest request);
boost::asio::awaitable<MindReply> install_agent_starter_body(commands::CommandScope& scope,
                                                             std::shared_ptr<AppServices> services,
                                                             InstallAgentStarterRequest request);

}  // namespace vz::app::agent_commands

namespace vz::app::commands {

template <>
struct ArgumentReader<agent_commands::LoadAgentMindRequest>
    : ReadWith<agent_commands::LoadAgentMindRequest, agent_commands::read_load_agent_mind_request> {};
template <>
struct ArgumentReader<agent_commands::LoadAgentSkillRequest>
    : ReadWith<agent_commands::LoadAgentSkillRequest, agent_commands::read_load_agent_skill_request> {};
template <>
struct ArgumentReader<agent_commands::WriteAgentMemoryRequest>
    : ReadWith<agent_commands::WriteAgentMemoryRequest, agent_commands::read_write_agent_memory_request> {};
template <>
struct ArgumentReader<agent_commands::WriteAgentSkillRequest>
    : ReadWith<agent_commands::WriteAgentSkillRequest, agent_commands::read_write_agent_skill_request> {};
template <>
struct ArgumentReader<agent_commands::RemoveAgentSkillRequest>
    : ReadWith<agent_commands::RemoveAgentSkillRequest, agent_commands::read_remove_agent_skill_request> {};
template <>
struct ArgumentReader<agent_commands::InstallAgentStarterRequest>
    : ReadWith<agent_commands::InstallAgentStarterRequest, agent_commands::read_install_agent_starter_request> {};

}  // namespace vz::app::commands
