#pragma once

// The always-resume preference in the window: `agent_resume_preferences_get`
// reads it, `agent_resume_preferences_set` stores it and answers it as read
// back. Both answer {"schemaVersion":1,"alwaysResume":bool,"readOnly":bool};
// "readOnly" is true while a newer build's preference is stored, and a set
// over it answers unsupported_schema and writes nothing.
//
// The command surface has already refused callers other than the main
// window and read the request; the bodies check the schema version first.
// Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json.hpp"

namespace vz::app {
struct AppServices;
}

namespace vz::app::agent_commands {

struct AgentResumePreferencesGetRequest {
  std::uint16_t schema_version = 0;
};

struct AgentResumePreferencesSetRequest {
  std::uint16_t schema_version = 0;
  bool always_resume = false;
};

std::expected<AgentResumePreferencesGetRequest, core::JsonError> read_agent_resume_preferences_get_request(
    const core::Json& value, const std::string& path);
std::expected<AgentResumePreferencesSetRequest, core::JsonError> read_agent_resume_preferences_set_request(
    const core::Json& value, const std::string& path);

using ResumePreferencesReply = std::expected<core::Json, domain::CommandFailure>;

boost::asio::awaitable<ResumePreferencesReply> agent_resume_preferences_get_body(
    commands::CommandScope& scope, std::shared_ptr<AppServices> services, AgentResumePreferencesGetRequest request);
boost::asio::awaitable<ResumePreferencesReply> agent_resume_preferences_set_body(
    commands::CommandScope& scope, std::shared_ptr<AppServices> services, AgentResumePreferencesSetRequest request);

}  // namespace vz::app::agent_commands

namespace vz::app::commands {

template <>
struct ArgumentReader<agent_commands::AgentResumePreferencesGetRequest>
    : ReadWith<agent_commands::AgentResumePreferencesGetRequest,
               agent_commands::read_agent_resume_preferences_get_request> {};
template <>
struct ArgumentReader<agent_commands::AgentResumePreferencesSetRequest>
    : ReadWith<agent_commands::AgentResumePreferencesSetRequest,
               agent_commands::read_agent_resume_preferences_set_request> {};

}  // namespace vz::app::commands
