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

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::agent_commands {

struct AgentResumePreferencesGetRequest {
  std::uint16_t schema_version = 0;
};

struct AgentResumePreferencesSetRequest {
  std::uint16_t schema_version = 0;
  bool always_resume = false;
};

VZ_DESCRIBED(AgentResumePreferencesGetRequest);
VZ_DESCRIBED(AgentResumePreferencesSetRequest);

std::expected<AgentResumePreferencesGetRequest, core::JsonError> read_agent_resume_preferences_get_request(
    const core::Json& value, const std::string& path);
std::expected<AgentResumePreferencesSetRequest, core::JsonError> read_agent_resume_preferences_set_request(
    const core::Json& value, const std::string& path);

// The reply of both: the preference as stored.
struct AgentResumePreferencesView {
  std::uint16_t schema_version = 1;
  bool always_resume = false;
  bool read_only = false;

  friend bool operator==(const AgentResumePreferencesView&, const AgentResumePreferencesView&) = default;
};

VZ_DESCRIBED(AgentResumePreferencesView);

using ResumePreferencesReply = std::expected<AgentResumePreferencesView, domain::CommandFailure>;

boost::asio::awaitable<ResumePreferencesReply> agent_resume_preferences_get_body(
    std::shared_ptr<persistence::PersistenceService> persistence, AgentResumePreferencesGetRequest request);
boost::asio::awaitable<ResumePreferencesReply> agent_resume_preferences_set_body(
    std::shared_ptr<persistence::PersistenceService> persistence, AgentResumePreferencesSetRequest request);

}  // namespace vz::agent_commands
