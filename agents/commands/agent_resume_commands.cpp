/*
 * Reads and stores the always-resume preference for a get and a set command. Both bodies refuse a
 * schema version other than 1 before they touch the store, and both build their reply through the
 * same load. A set therefore answers with what the store holds after the save, not with an echo of
 * its request.
 */
#include "agents/commands/agent_resume_commands.hpp"

#include <utility>

#include "agents/commands/agent_request_checks.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/agents/agent_resume_preferences.hpp"

namespace vz::agent_commands {
namespace {

namespace codec = core::codec;

constexpr auto kResumeGetRequest = codec::record<AgentResumePreferencesGetRequest>(
    "AgentResumePreferencesGetRequest",
    codec::field("schemaVersion", &AgentResumePreferencesGetRequest::schema_version));
constexpr auto kResumeSetRequest = codec::record<AgentResumePreferencesSetRequest>(
    "AgentResumePreferencesSetRequest",
    codec::field("schemaVersion", &AgentResumePreferencesSetRequest::schema_version),
    codec::field("alwaysResume", &AgentResumePreferencesSetRequest::always_resume));

constexpr auto kResumePreferences = codec::record<AgentResumePreferencesView>(
    "AgentResumePreferences", codec::field("schemaVersion", &AgentResumePreferencesView::schema_version),
    codec::field("alwaysResume", &AgentResumePreferencesView::always_resume),
    codec::field("readOnly", &AgentResumePreferencesView::read_only));

// The service is taken by reference across a wait, so the awaiting caller must keep it alive. Both
// bodies do, through the shared pointer held in their own frame.
boost::asio::awaitable<ResumePreferencesReply> preferences_view(const persistence::PersistenceService& persistence) {
  auto loading = persistence::load_agent_resume_preferences(persistence);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(domain::CommandFailure(loaded.error()));
  // The version describes this reply and is set here, not taken from the loaded preference.
  co_return AgentResumePreferencesView{
      .schema_version = 1, .always_resume = loaded->always_resume, .read_only = loaded->read_only};
}

}  // namespace

VZ_DESCRIBE(kResumePreferences)
VZ_DESCRIBE(kResumeGetRequest)
VZ_DESCRIBE(kResumeSetRequest)

std::expected<AgentResumePreferencesGetRequest, core::JsonError> read_agent_resume_preferences_get_request(
    const core::Json& value, const std::string& path) {
  return kResumeGetRequest.read(value, path);
}
std::expected<AgentResumePreferencesSetRequest, core::JsonError> read_agent_resume_preferences_set_request(
    const core::Json& value, const std::string& path) {
  return kResumeSetRequest.read(value, path);
}

boost::asio::awaitable<ResumePreferencesReply> agent_resume_preferences_get_body(
    std::shared_ptr<persistence::PersistenceService> persistence, AgentResumePreferencesGetRequest request) {
  // A request whose version was never set fails here, because the member defaults to 0.
  if (request.schema_version != 1) co_return std::unexpected(domain::CommandFailure(kAgentStateNewer));
  auto viewing = preferences_view(*persistence);
  co_return co_await std::move(viewing);
}

boost::asio::awaitable<ResumePreferencesReply> agent_resume_preferences_set_body(
    std::shared_ptr<persistence::PersistenceService> persistence, AgentResumePreferencesSetRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(domain::CommandFailure(kAgentStateNewer));
  auto saving = persistence::save_agent_resume_always(*persistence, request.always_resume);
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(domain::CommandFailure(saved.error()));
  // Saving and reading back are two store calls with no lock held here across them, so another set
  // landing in between shows up in this reply. If this load fails, the answer is a failure
  // although the value was already saved.
  auto viewing = preferences_view(*persistence);
  co_return co_await std::move(viewing);
}

}  // namespace vz::agent_commands
