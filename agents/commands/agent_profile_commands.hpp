#pragma once

// The window's commands on standing Agents' profiles:
//
//   `list_agent_profiles`   every readable profile, oldest first, as views;
//   `load_agent_profile`    one profile as a view;
//   `update_agent_profile`  saves the builder's edit of an Agent (the whole
//                           editable state, last writer wins) together with
//                           the chats the Agent owns; answers the new view;
//   `create_agent`          stores a new Agent made by hand; answers its rail
//                           summary;
//   `list_agent_starters`   the starter skills' catalog: id, title, summary.
//
// Each checks its request first, then acts within one effect of the signed-in
// session (the update within two: one to read, one to write). The surface
// checks are the catalog's: the two reads and the starters list make none,
// creating and updating answer only the main window. Bodies run as tasks of
// the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/grant_mutation_admission.hpp"

#include "account/session/signed_in_session.hpp"
#include "agents/commands/agent_profile_view.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/app_error.hpp"
#include "domain/shell/workspace_summary.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/written_as.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/plugins/plugin_sessions.hpp"
#include "platform/routines/routine_scheduler_start.hpp"

namespace vz::agent_commands {

inline constexpr domain::CommandError kSettingsInvalid{"invalid_request", "The agent settings are invalid."};
inline constexpr domain::CommandError kPluginSelectionInvalid{"invalid_request", "The plugin selection is invalid."};
inline constexpr domain::CommandError kCreationInvalid{"invalid_request", "The agent creation request is invalid."};

// The most plugin opt-outs one edit may carry.
inline constexpr std::size_t kMaxPluginOptOuts = 26;

struct ListAgentProfilesRequest {
  std::uint16_t supported_schema_version = 0;
};

struct LoadAgentProfileRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
};

// The whole editable state of an Agent. Absent optional members clear the
// field, except `disabled_plugin_ids`, whose absence keeps the stored list.
struct UpdateAgentProfileRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
  std::string name;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::string brief;
  std::optional<domain::AgentAvatarChoice> avatar;
  std::optional<domain::ChatRunMode> default_mode;
  bool default_plan = false;
  std::optional<std::string> default_model;
  std::vector<domain::ChatProviderOptionSelection> default_provider_options;
  std::optional<std::uint64_t> memory_budget;
  domain::AgentReflectionMode reflection_mode = domain::AgentReflectionMode::Ask;
  bool allow_agent_scheduling = true;
  bool allow_agent_messaging = true;
  bool confirmed_by_builder = false;
  std::optional<std::vector<std::string>> disabled_plugin_ids;
};

struct CreateAgentRequest {
  std::uint16_t supported_schema_version = 0;
  std::string name;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::string purpose;
  std::optional<domain::AgentAvatarChoice> avatar;
  bool confirmed_by_builder = false;
};

struct ListAgentStartersRequest {
  std::uint16_t supported_catalog_version = 0;
};

VZ_DESCRIBED(ListAgentProfilesRequest);
VZ_DESCRIBED(LoadAgentProfileRequest);
VZ_DESCRIBED(UpdateAgentProfileRequest);
VZ_DESCRIBED(CreateAgentRequest);
VZ_DESCRIBED(ListAgentStartersRequest);

std::expected<ListAgentProfilesRequest, core::JsonError> read_list_agent_profiles_request(const core::Json& value,
                                                                                          const std::string& path);
std::expected<LoadAgentProfileRequest, core::JsonError> read_load_agent_profile_request(const core::Json& value,
                                                                                        const std::string& path);
std::expected<UpdateAgentProfileRequest, core::JsonError> read_update_agent_profile_request(const core::Json& value,
                                                                                            const std::string& path);
std::expected<CreateAgentRequest, core::JsonError> read_create_agent_request(const core::Json& value,
                                                                             const std::string& path);
std::expected<ListAgentStartersRequest, core::JsonError> read_list_agent_starters_request(const core::Json& value,
                                                                                          const std::string& path);

// The profile the edit makes of `current`, normalized and validated. The
// id, creation time and places stay the stored ones; the brief is stored
// with line feeds only. Refusals, first failing: a nil agent or no
// confirmation, the schema version, an id other than the stored one, a
// switch to the `terminal` engine, a plugin list over 26 entries or naming
// an id outside the plugin catalog, a profile that does not validate.
std::expected<domain::AgentProfile, domain::CommandError> apply_to(UpdateAgentProfileRequest request,
                                                                   domain::AgentProfile current);

// One starter skill of the catalog as the window lists it.
struct AgentStarterView {
  std::string id;
  std::string title;
  std::string summary;
};

VZ_DESCRIBED(AgentStarterView);

template <typename T>
using AgentReply = std::expected<T, domain::CommandFailure>;

// Up to 2,000 views, written as text view by view (write_agent_profile_view)
// rather than through the description, which gives only their check.
boost::asio::awaitable<AgentReply<core::codec::WrittenAs<std::vector<AgentProfileView>>>> list_agent_profiles_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    ListAgentProfilesRequest request);
boost::asio::awaitable<AgentReply<AgentProfileView>> load_agent_profile_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    LoadAgentProfileRequest request);
// Holds a grant admission from after the session's effect to the answer.
// The granted effect starts a stopped routine scheduler; a stored change of
// the plugin opt-outs revokes every live plugin session.
boost::asio::awaitable<AgentReply<AgentProfileView>> update_agent_profile_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<GrantMutationAdmission> grants, std::shared_ptr<platform::RoutineSchedulerStart> scheduler,
    std::shared_ptr<platform::PluginSessions> plugin_sessions, UpdateAgentProfileRequest request);
boost::asio::awaitable<AgentReply<domain::AgentSummary>> create_agent_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<const core::Clock> clock, CreateAgentRequest request);
boost::asio::awaitable<AgentReply<std::vector<AgentStarterView>>> list_agent_starters_body(
    std::shared_ptr<account::SignedInSession> session, ListAgentStartersRequest request);

}  // namespace vz::agent_commands
