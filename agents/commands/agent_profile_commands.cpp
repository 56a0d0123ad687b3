/*
 * Answers the window's requests to list, load, update and create Agents and to list the bundled
 * starters. Codec records decode a request; its body checks it and begins an effect of the session
 * before it touches the store. The update is the long path: it reads the profile under one effect,
 * merges the request in with apply_to, which works on values alone, and writes under a second
 * effect, with one grant hold around both. Plugin sessions are revoked only after a changed
 * opt-out list has been stored.
 */
#include "agents/commands/agent_profile_commands.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "agents/commands/agent_command_frame.hpp"
#include "agents/commands/agent_profile_view.hpp"
#include "agents/commands/agent_request_checks.hpp"
#include "agents/creation/agent_starters.hpp"
#include "domain/record_codecs.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/written_json.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_store.hpp"

namespace vz::agent_commands {
namespace {

namespace codec = core::codec;

constexpr codec::Policy kProfileRequestPolicy{.positional = codec::Positional::Allowed};

// These are the names the update request uses for the modes. A mode added to the enum needs an
// entry here and a larger array size before a request can carry it.
constexpr std::array<std::pair<domain::AgentReflectionMode, std::string_view>, 3> kReflectionModeNames{{
    {domain::AgentReflectionMode::Ask, "ask"},
    {domain::AgentReflectionMode::Auto, "auto"},
    {domain::AgentReflectionMode::Off, "off"},
}};

constexpr auto kListProfilesRequest = codec::record<ListAgentProfilesRequest>(
    "ListAgentProfilesRequest", kProfileRequestPolicy,
    codec::field("supportedSchemaVersion", &ListAgentProfilesRequest::supported_schema_version));
constexpr auto kLoadProfileRequest = codec::record<LoadAgentProfileRequest>(
    "LoadAgentProfileRequest", kProfileRequestPolicy,
    codec::field("supportedSchemaVersion", &LoadAgentProfileRequest::supported_schema_version),
    codec::field("agentId", &LoadAgentProfileRequest::agent_id));
// The request carries the editable profile as a whole and is not a patch: apply_to overwrites the
// stored values with these members. The opt-out list is the exception, since leaving it out keeps
// the stored one. Note its spelling with a capital IDs, unlike agentId, and that new fields belong
// at the end because position counts.
constexpr auto kUpdateProfileRequest = codec::record<UpdateAgentProfileRequest>(
    "UpdateAgentProfileRequest", kProfileRequestPolicy,
    codec::field("supportedSchemaVersion", &UpdateAgentProfileRequest::supported_schema_version),
    codec::field("agentId", &UpdateAgentProfileRequest::agent_id),
    codec::field("name", &UpdateAgentProfileRequest::name),
    codec::field("engine", &UpdateAgentProfileRequest::engine, domain::codecs::kAgentEngine),
    codec::field("brief", &UpdateAgentProfileRequest::brief),
    codec::field("avatar", &UpdateAgentProfileRequest::avatar, domain::codecs::kAgentAvatar),
    codec::field("defaultMode", &UpdateAgentProfileRequest::default_mode,
                 codec::via<domain::ChatRunMode>(domain::read_chat_run_mode)),
    codec::field("defaultPlan", &UpdateAgentProfileRequest::default_plan),
    codec::field("defaultModel", &UpdateAgentProfileRequest::default_model),
    codec::field(
        "defaultProviderOptions", &UpdateAgentProfileRequest::default_provider_options,
        codec::array_of(codec::via<domain::ChatProviderOptionSelection>(domain::read_chat_provider_option_selection))),
    codec::field("memoryBudget", &UpdateAgentProfileRequest::memory_budget),
    codec::field("reflectionMode", &UpdateAgentProfileRequest::reflection_mode,
                 codec::enumeration(kReflectionModeNames)),
    codec::field("allowAgentScheduling", &UpdateAgentProfileRequest::allow_agent_scheduling),
    codec::field("allowAgentMessaging", &UpdateAgentProfileRequest::allow_agent_messaging),
    codec::field("confirmedByBuilder", &UpdateAgentProfileRequest::confirmed_by_builder),
    codec::field("disabledPluginIDs", &UpdateAgentProfileRequest::disabled_plugin_ids));
// The one request record here without kProfileRequestPolicy, so it is read under the codec's
// default policy.
constexpr auto kCreateAgentRequest = codec::record<CreateAgentRequest>(
    "CreateAgentRequest", codec::field("supportedSchemaVersion", &CreateAgentRequest::supported_schema_version),
    codec::field("name", &CreateAgentRequest::name),
    codec::field("engine", &CreateAgentRequest::engine, domain::codecs::kAgentEngine),
    codec::field("purpose", &CreateAgentRequest::purpose),
    codec::field("avatar", &CreateAgentRequest::avatar, domain::codecs::kAgentAvatar),
    codec::field("confirmedByBuilder", &CreateAgentRequest::confirmed_by_builder));
constexpr auto kStartersRequest = codec::record<ListAgentStartersRequest>(
    "ListAgentStartersRequest", kProfileRequestPolicy,
    codec::field("supportedCatalogVersion", &ListAgentStartersRequest::supported_catalog_version));

// The plugins an Agent may opt out of: the plugin catalog's ids, exactly.
constexpr std::array<std::string_view, 29> kPluginCatalogIds{
    "x",      "diruru",     "vidiq",      "higgsfield", "fal",       "youtube", "github",  "linear",
    "stripe", "revenuecat", "cloudflare", "gmail",      "supabase",  "vercel",  "shopify", "slack",
    "notion", "sentry",     "resend",     "metaads",    "googleads", "ryze",    "blender", "unreal",
    "unity",  "quickbooks", "posthog",    "zernio",     "paddle",
};

// Compares exactly and with case over a short linear scan: "x" is found and "X" is not.
bool is_catalog_plugin(std::string_view id) {
  return std::ranges::find(kPluginCatalogIds, id) != kPluginCatalogIds.end();
}

// Carries what a chooser shows and not the markdown; the install command looks that up again by
// id.
constexpr auto kStarterView = codec::record<AgentStarterView>(
    "AgentStarterView", codec::field("id", &AgentStarterView::id), codec::field("title", &AgentStarterView::title),
    codec::field("summary", &AgentStarterView::summary));

}  // namespace

VZ_DESCRIBE(kListProfilesRequest)
VZ_DESCRIBE(kLoadProfileRequest)
VZ_DESCRIBE(kUpdateProfileRequest)
VZ_DESCRIBE(kCreateAgentRequest)
VZ_DESCRIBE(kStarterView)
VZ_DESCRIBE(kStartersRequest)

std::expected<ListAgentProfilesRequest, core::JsonError> read_list_agent_profiles_request(const core::Json& value,
                                                                                          const std::string& path) {
  // As with the other readers here, this settles only the shape of the JSON. Version, id and
  // confirmation are judged later, by the bodies and by apply_to.
  return kListProfilesRequest.read(value, path);
}
std::expected<LoadAgentProfileRequest, core::JsonError> read_load_agent_profile_request(const core::Json& value,
                                                                                        const std::string& path) {
  return kLoadProfileRequest.read(value, path);
}
std::expected<UpdateAgentProfileRequest, core::JsonError> read_update_agent_profile_request(const core::Json& value,
                                                                                            const std::string& path) {
  return kUpdateProfileRequest.read(value, path);
}
std::expected<CreateAgentRequest, core::JsonError> read_create_agent_request(const core::Json& value,
                                                                             const std::string& path) {
  return kCreateAgentRequest.read(value, path);
}
std::expected<ListAgentStartersRequest, core::JsonError> read_list_agent_starters_request(const core::Json& value,
                                                                                          const std::string& path) {
  return kStartersRequest.read(value, path);
}

std::expected<domain::AgentProfile, domain::CommandError> apply_to(UpdateAgentProfileRequest request,
                                                                   domain::AgentProfile current) {
  // A nil id gets the same answer as a missing confirmation, and both come ahead of the version
  // check. update_agent_profile_body tests in the same order, so a bad request is answered alike
  // from either place.
  if (request.agent_id.is_nil() || !request.confirmed_by_builder) return std::unexpected(kConfirmationRequired);
  if (request.supported_schema_version != 1) return std::unexpected(kAgentStateNewer);
  // Keeps a request from being merged into another Agent's profile. The update body loads the
  // profile by the request's own id, so this matters for callers that bring their own profile.
  if (request.agent_id != current.id) return std::unexpected(kAgentInvalid);
  // An Agent may stay on Terminal or leave it, but not move to it: Terminal to Terminal passes,
  // while any other engine to Terminal is refused.
  if (request.engine == domain::AgentEngine::Terminal && current.engine != domain::AgentEngine::Terminal) {
    return std::unexpected(kSettingsInvalid);
  }
  // An absent list keeps the stored opt-outs. An empty list is present, passes both tests and
  // clears them.
  if (request.disabled_plugin_ids) {
    const std::vector<std::string>& ids = *request.disabled_plugin_ids;
    // Exactly kMaxPluginOptOuts ids still pass. One unknown id refuses the whole request; it is
    // not dropped from the list.
    if (ids.size() > kMaxPluginOptOuts || !std::ranges::all_of(ids, is_catalog_plugin)) {
      return std::unexpected(kPluginSelectionInvalid);
    }
    current.disabled_plugin_ids = std::move(*request.disabled_plugin_ids);
  }
  // The profile was taken by value, so a failure further down only discards this copy. The id and
  // whatever else the request does not carry keep their stored values.
  current.name = std::move(request.name);
  current.brief = with_line_feeds(request.brief);
  current.engine = request.engine;
  current.avatar = request.avatar;
  current.default_mode = request.default_mode;
  current.default_plan = request.default_plan;
  current.default_model = std::move(request.default_model);
  current.default_provider_options = std::move(request.default_provider_options);
  current.memory_budget = request.memory_budget;
  current.reflection_mode = request.reflection_mode;
  current.allow_agent_scheduling = request.allow_agent_scheduling;
  current.allow_agent_messaging = request.allow_agent_messaging;
  auto normalized = domain::AgentProfile::normalize_and_validate(std::move(current), std::nullopt);
  if (!normalized) return std::unexpected(kSettingsInvalid);
  // Works in place on a profile that has already been validated, and may change it. That is why
  // validation runs once more before the profile is handed back.
  domain::normalize_agent_profile_provider_defaults(*normalized);
  if (!domain::AgentProfile::validate(*normalized)) return std::unexpected(kSettingsInvalid);
  return std::move(*normalized);
}

boost::asio::awaitable<AgentReply<core::codec::WrittenAs<std::vector<AgentProfileView>>>> list_agent_profiles_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    ListAgentProfilesRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kAgentStateNewer));
  auto entitled = session->entitle();
  auto beginning = begin_agent_effect(*session, entitled);
  // The effect is not used again by name. Holding it in this local until the body ends is what
  // keeps it open around the store read.
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  auto listing = persistence::list_shared_agent_profiles(*persistence);
  auto listed = co_await std::move(listing);
  // The store's own error goes to the window as it is, without the mapping that mind service
  // errors get.
  if (!listed) co_return std::unexpected(domain::CommandFailure(listed.error()));
  // Up to 2,000 profiles: answered as text written view by view.
  co_return core::written_json(*write_agent_profile_views(*listed));
}

boost::asio::awaitable<AgentReply<AgentProfileView>> load_agent_profile_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    LoadAgentProfileRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kAgentStateNewer));
  if (request.agent_id.is_nil()) co_return std::unexpected(domain::CommandFailure(kAgentInvalid));
  auto entitled = session->entitle();
  auto beginning = begin_agent_effect(*session, entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  // The effect is begun before the Agent is looked up, so a session that cannot begin one is
  // answered with that, whether or not the Agent exists. A mind call does these two in the other
  // order.
  auto requiring = require_agent_profile(*persistence, request.agent_id);
  auto profile = co_await std::move(requiring);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  co_return AgentProfileView::from(std::move(*profile));
}

boost::asio::awaitable<AgentReply<AgentProfileView>> update_agent_profile_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<GrantMutationAdmission> grants, std::shared_ptr<platform::RoutineSchedulerStart> scheduler,
    std::shared_ptr<platform::PluginSessions> plugin_sessions, UpdateAgentProfileRequest request) {
  // apply_to makes these checks again. They stand here as well so that a bad request is turned
  // away before the scheduler is started or the grant hold is taken.
  if (request.agent_id.is_nil() || !request.confirmed_by_builder) {
    co_return std::unexpected(domain::CommandFailure(kConfirmationRequired));
  }
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kAgentStateNewer));
  auto entitled = session->entitle();
  // The first of two effects. It covers the wait for the hold, the read and the merge, and is
  // given back before the write begins its own.
  auto reading = begin_agent_effect(*session, entitled);
  auto read_effect = co_await std::move(reading);
  if (!read_effect) co_return std::unexpected(std::move(read_effect.error()));
  // The account is in use again: routines run (a running scheduler stays).
  scheduler->start();
  // No lane removal overlaps the edit of the Agent's places.
  auto admitting = grants->admit();
  // Taken before the profile is read and kept until the body ends, so read, merge and write all
  // lie under the same hold. Taken after the read, it could let another admitted change slip in
  // and then be overwritten from a stale copy.
  std::unique_ptr<GrantMutationAdmission::Hold> grant_hold = co_await std::move(admitting);
  auto requiring = require_agent_profile(*persistence, request.agent_id);
  auto current = co_await std::move(requiring);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // Copied now because the profile is moved into apply_to on the next line. The comparison after
  // the store also looks at the order of the ids, so the same ids in a different order count as a
  // change.
  const std::vector<std::string> opted_out = current->disabled_plugin_ids;
  auto next = apply_to(std::move(request), std::move(*current));
  if (!next) co_return std::unexpected(domain::CommandFailure(next.error()));
  // Given back before the second effect is begun, so one update does not hold two at once. On the
  // early returns above it goes with the coroutine frame.
  read_effect->release();

  // The session is asked anew before the write. If it no longer grants an effect, the update ends
  // here with nothing stored and no plugin session revoked.
  auto writing = begin_agent_effect(*session, entitled);
  auto write_effect = co_await std::move(writing);
  if (!write_effect) co_return std::unexpected(std::move(write_effect.error()));
  auto storing = persistence::update_agent_profile_and_owned_chats(*persistence, *next);
  auto stored = co_await std::move(storing);
  // Two outcomes have to be told apart: an error of the store, and a call that succeeded but
  // answered false, which is reported as the Agent being gone. Testing only the first would
  // confirm an update that was not stored.
  if (!stored) co_return std::unexpected(domain::CommandFailure(stored.error()));
  if (!*stored) co_return std::unexpected(domain::CommandFailure(kAgentGone));
  // A session knows nothing of which Agent's edit changed what: every live
  // one ends, and the next turn opens with the new opt-outs.
  if (next->disabled_plugin_ids != opted_out) plugin_sessions->revoke_sessions();
  // Has to come before the reply, which moves the profile away. The view is built from the merged
  // profile that was given to the store, without a second read.
  core::log_info("agent.profile_updated", {{"agent_id", next->id.to_string()}});
  co_return AgentProfileView::from(std::move(*next));
}

boost::asio::awaitable<AgentReply<domain::AgentSummary>> create_agent_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<const core::Clock> clock, CreateAgentRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kAgentStateNewer));
  // Terminal is refused as a starting engine, in line with apply_to, which lets no other engine
  // change to it. A missing confirmation gets the same answer, so the window cannot tell the two
  // apart.
  if (!request.confirmed_by_builder || request.engine == domain::AgentEngine::Terminal) {
    co_return std::unexpected(domain::CommandFailure(kCreationInvalid));
  }
  auto entitled = session->entitle();
  auto beginning = begin_agent_effect(*session, entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  // The purpose goes through with_line_feeds just as an updated brief does, so both texts reach
  // the store in the same form.
  persistence::NewAgent agent{std::move(request.name), request.engine, with_line_feeds(request.purpose),
                              request.avatar};
  // The pointer parameter lives in the coroutine frame and keeps the clock alive while the store
  // call is suspended. The new id is taken from the store's result, since the request has none.
  auto creating = persistence::create_agent(*persistence, std::move(agent), *clock);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(domain::CommandFailure(created.error()));
  core::log_info("agent.created", {{"agent_id", created->id.to_string()}});
  co_return std::move(*created);
}

boost::asio::awaitable<AgentReply<std::vector<AgentStarterView>>> list_agent_starters_body(
    std::shared_ptr<account::SignedInSession> session, ListAgentStartersRequest request) {
  // The version must match exactly, so a window with an older number is refused just like one with
  // a newer number.
  if (request.supported_catalog_version != vz::agents::kAgentStarterCatalogVersion) {
    co_return std::unexpected(domain::CommandFailure(kAgentStateNewer));
  }
  std::vector<AgentStarterView> starters;
  for (const vz::agents::AgentStarterSkill& starter : vz::agents::agent_starter_catalog()) {
    // Copied into strings of the view's own, so the reply does not depend on the catalog's
    // storage.
    starters.push_back({std::string(starter.id), std::string(starter.title), std::string(starter.summary)});
  }
  // The list needs no store, but an effect is still begun before it is answered: a session that
  // cannot begin one gets the failure and not the starters.
  auto entitled = session->entitle();
  auto beginning = begin_agent_effect(*session, entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  co_return starters;
}

}  // namespace vz::agent_commands
