/*
 * Answers the window's reads and edits of an Agent's memory and skills. Codec records decode a
 * request, the body checks it, and begin_mind_call then gathers the profile, a begun effect and
 * the mind service into one MindCall. The body keeps that MindCall in its coroutine frame across
 * the single service call it makes, then turns a service error into a fixed answer or returns the
 * resulting view. Installing a starter goes through the same steps by itself, with its catalog
 * lookup between the Agent check and the effect.
 */
#include "agents/commands/agent_mind_commands.hpp"

#include <array>
#include <utility>

#include "agents/commands/agent_command_frame.hpp"
#include "agents/creation/agent_starters.hpp"
#include "agents/mind/agent_mind.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::agent_commands {
namespace {

namespace codec = core::codec;
using vz::agents::AgentMindErrorKind;

// Both the request record and read_agent_memory_edit_kind draw on this table, so a kind added to
// the enum needs its name here once and is then known to both.
constexpr std::array<std::pair<AgentMemoryEditKind, std::string_view>, 2> kEditKinds = {{
    {AgentMemoryEditKind::Structured, "structured"},
    {AgentMemoryEditKind::RawBuilderEdit, "rawBuilderEdit"},
}};

// The answer of a mind call that finds no mind service.
constexpr domain::CommandError kMindsUnavailable{"unavailable",
                                                 "This build of Velmora does not have that feature yet."};

// Shared by the four request records below. Since members may also be given by position, the order
// of the fields in those records is part of the format: add new ones at the end.
constexpr codec::Policy kMindRequestPolicy{.positional = codec::Positional::Allowed};

constexpr auto kLoadMindRequest = codec::record<LoadAgentMindRequest>(
    "LoadAgentMindRequest", kMindRequestPolicy,
    codec::field("supportedSchemaVersion", &LoadAgentMindRequest::supported_schema_version),
    codec::field("agentId", &LoadAgentMindRequest::agent_id));
constexpr auto kLoadSkillRequest = codec::record<LoadAgentSkillRequest>(
    "LoadAgentSkillRequest", kMindRequestPolicy,
    codec::field("supportedSchemaVersion", &LoadAgentSkillRequest::supported_schema_version),
    codec::field("agentId", &LoadAgentSkillRequest::agent_id),
    codec::field("skillId", &LoadAgentSkillRequest::skill_id));
// The target goes through the domain's own reader and the edit kind through the table above, so
// the body works with enum values and does no name matching of its own.
constexpr auto kWriteMemoryRequest = codec::record<WriteAgentMemoryRequest>(
    "WriteAgentMemoryRequest", kMindRequestPolicy,
    codec::field("supportedSchemaVersion", &WriteAgentMemoryRequest::supported_schema_version),
    codec::field("agentId", &WriteAgentMemoryRequest::agent_id),
    codec::field("target", &WriteAgentMemoryRequest::target,
                 codec::via<domain::MemoryTarget>(domain::read_memory_target)),
    codec::field("expectedRevision", &WriteAgentMemoryRequest::expected_revision),
    codec::field("text", &WriteAgentMemoryRequest::text),
    codec::field("editKind", &WriteAgentMemoryRequest::edit_kind, codec::enumeration(kEditKinds)),
    codec::field("confirmedByBuilder", &WriteAgentMemoryRequest::confirmed_by_builder));
constexpr auto kInstallStarterRequest = codec::record<InstallAgentStarterRequest>(
    "InstallAgentStarterRequest", kMindRequestPolicy,
    codec::field("supportedSchemaVersion", &InstallAgentStarterRequest::supported_schema_version),
    codec::field("agentId", &InstallAgentStarterRequest::agent_id),
    codec::field("starterId", &InstallAgentStarterRequest::starter_id),
    codec::field("confirmedByBuilder", &InstallAgentStarterRequest::confirmed_by_builder));

constexpr domain::CommandError kSkillIdInvalidAnswer{"invalid_request", "The agent skill id is invalid."};
constexpr domain::CommandError kMemoryEditInvalid{"invalid_request", "The agent memory edit is invalid."};
constexpr domain::CommandError kStarterRequestInvalid{"invalid_request", "The starter skill request is invalid."};
constexpr domain::CommandError kStarterNotBundled{"invalid_request",
                                                  "The starter skill is not bundled with this build."};

// 262,144 bytes is 256 KiB. It bounds the request text for both kinds of edit and is separate from
// the memory budget, which is passed to the service as a limit.
constexpr std::size_t kMemoryTextMaxBytes = 262'144;

// Looks only at the form of the text. Whether the revision is still the current one is for the
// service to find out, and a mismatch comes back as a Conflict.
bool revision_form(std::string_view text) { return vz::agents::is_revision_text(text); }

// True only for an id that normalizing leaves unchanged. An id that would merely normalize to a
// valid one is refused, so a caller cannot reach one skill through several spellings. The size
// test comes first and keeps oversized input away from the normalizer.
bool canonical_skill_id(std::string_view id) {
  if (id.size() > domain::kSkillIdMaxBytes) return false;
  auto normalized = domain::normalize_skill_id(id);
  return normalized && *normalized == id;
}

// Lets a snapshot be nested inside the removal and install views. Reading goes to the snapshot's
// own description, which the empty type_identity argument selects by type alone; writing goes to
// its to_json, so the nested form follows the snapshot's own writer.
constexpr auto kMindSnapshot = codec::custom<vz::agents::AgentMindSnapshot>(
    [](const core::Json& value, const std::string& path) {
      return describe(std::type_identity<vz::agents::AgentMindSnapshot>{}).read(value, path);
    },
    [](const vz::agents::AgentMindSnapshot& mind) { return vz::agents::to_json(mind); });

// The skill's members as the skill writes them (domain::to_json), then its
// source.
constexpr auto kSkillMembers = codec::record<domain::LearnedSkill>(
    "AgentSkillView", codec::field("id", &domain::LearnedSkill::id), codec::field("name", &domain::LearnedSkill::name),
    codec::field("description", &domain::LearnedSkill::description),
    codec::field("updatedAtUnixMs", &domain::LearnedSkill::updated_at_unix_ms),
    codec::field("revision", &domain::LearnedSkill::revision), codec::field("uses", &domain::LearnedSkill::uses),
    codec::field("lastUsed", &domain::LearnedSkill::last_used),
    codec::field("lastOutcome", &domain::LearnedSkill::last_outcome));

// Flattening puts the skill's members beside the view's own instead of in a nested object:
// schemaVersion, then id, name and the rest up to lastOutcome, then source. A new member of the
// skill must therefore not reuse the name schemaVersion or source.
constexpr auto kSkillView = codec::record<AgentSkillView>(
    "AgentSkillView", codec::field("schemaVersion", &AgentSkillView::schema_version),
    codec::flattened(&AgentSkillView::skill, kSkillMembers), codec::field("source", &AgentSkillView::source));
constexpr auto kRemovalView =
    codec::record<SkillRemovalView>("SkillRemovalView", codec::field("removed", &SkillRemovalView::removed),
                                    codec::field("mind", &SkillRemovalView::mind, kMindSnapshot));
constexpr auto kInstallView =
    codec::record<StarterInstallView>("StarterInstallView", codec::field("installed", &StarterInstallView::installed),
                                      codec::field("mind", &StarterInstallView::mind, kMindSnapshot));

// The Agent must still exist; then one effect of the session is begun and
// the service is there to call. The effect is handed back to be held.
struct MindCall {
  // Declared before the effect that is begun with it. Members are destroyed in reverse order, so
  // it outlives the effect; keep the two in this order.
  account::EntitledCommand entitled;
  // Empty only while begin_mind_call is still at work. In a call that is handed back it holds a
  // value, and it goes when the call is destroyed.
  std::optional<account::AuthenticatedEffect> effect;
  std::shared_ptr<vz::agents::AgentMindService> minds;
  domain::AgentProfile profile;
};

// The order of the checks decides the answer: a missing Agent is reported even when there is no
// mind service, and no effect is begun for a call that could not go on. Failures of the profile
// lookup and of the effect are passed on as they came.
boost::asio::awaitable<std::expected<MindCall, domain::CommandFailure>> begin_mind_call(
    const account::SignedInSession& session, const persistence::PersistenceService& persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, core::Uuid agent_id) {
  auto requiring = require_agent_profile(persistence, agent_id);
  auto profile = co_await std::move(requiring);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  // The initializers follow the member order of MindCall. The service pointer is moved in here,
  // which leaves the parameter empty, so the null test below has to look at call.minds.
  MindCall call{session.entitle(), std::nullopt, std::move(minds), std::move(*profile)};
  if (!call.minds) co_return std::unexpected(domain::CommandFailure(kMindsUnavailable));
  auto beginning = begin_agent_effect(session, call.entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  // The effect has to move into the call before the return. Left as a local it would end with this
  // coroutine, before the body had reached the service.
  call.effect.emplace(std::move(*effect));
  co_return call;
}

}  // namespace

// These belong to the VZ_DESCRIBED lines of the header, so they stand outside the unnamed
// namespace that holds the records.
VZ_DESCRIBE(kSkillView)
VZ_DESCRIBE(kRemovalView)
VZ_DESCRIBE(kInstallView)

std::expected<AgentMemoryEditKind, core::JsonError> read_agent_memory_edit_kind(const core::Json& value,
                                                                                const std::string& path) {
  return core::read_enum<AgentMemoryEditKind>(value, kEditKinds, path);
}

VZ_DESCRIBE(kLoadMindRequest)
VZ_DESCRIBE(kLoadSkillRequest)
VZ_DESCRIBE(kWriteMemoryRequest)
VZ_DESCRIBE(kInstallStarterRequest)

std::expected<LoadAgentMindRequest, core::JsonError> read_load_agent_mind_request(const core::Json& value,
                                                                                  const std::string& path) {
  // The readers judge only the shape of the JSON, and the path goes along so that an error can
  // name its place. Version, nil id and confirmation are left to the bodies, so a decoded request
  // is not yet an accepted one.
  return kLoadMindRequest.read(value, path);
}
std::expected<LoadAgentSkillRequest, core::JsonError> read_load_agent_skill_request(const core::Json& value,
                                                                                    const std::string& path) {
  return kLoadSkillRequest.read(value, path);
}
std::expected<WriteAgentMemoryRequest, core::JsonError> read_write_agent_memory_request(const core::Json& value,
                                                                                        const std::string& path) {
  return kWriteMemoryRequest.read(value, path);
}
std::expected<InstallAgentStarterRequest, core::JsonError> read_install_agent_starter_request(const core::Json& value,
                                                                                              const std::string& path) {
  return kInstallStarterRequest.read(value, path);
}

domain::CommandError agent_mind_command_error(const vz::agents::AgentMindError& error) {
  // Several kinds share an answer, so the window cannot tell them apart: InvalidSkillId and
  // InvalidSkill, for example, both give invalid_request. agent_mind_audit_code keeps them
  // distinct and is the one to use in a log.
  switch (error.kind) {
    case AgentMindErrorKind::InvalidAgent:
    case AgentMindErrorKind::InvalidSkillId:
    case AgentMindErrorKind::InvalidMemoryLimit:
    case AgentMindErrorKind::InvalidSkill:
      return {"invalid_request", "The agent data request is invalid."};
    case AgentMindErrorKind::UnsafePath:
      return {"agent_data_unsafe", "Agent data could not be opened safely."};
    case AgentMindErrorKind::Unreadable:
      return {"agent_data_unreadable", "Agent data could not be read, so Velmora left it unchanged."};
    case AgentMindErrorKind::TooLarge:
    case AgentMindErrorKind::TooManySkills:
      return {"agent_data_too_large", "The agent data exceeds Velmora's safe limit."};
    case AgentMindErrorKind::OverBudget:
      return {"memory_over_budget", "This edit exceeds the agent's memory budget."};
    case AgentMindErrorKind::EmptySkillOverwrite:
      return {"empty_skill_overwrite", "Re-open the skill before replacing it with an empty draft."};
    case AgentMindErrorKind::Conflict:
      return {"agent_data_conflict", "This agent data changed. Reload it before saving again."};
    case AgentMindErrorKind::CredentialRefused:
      // The one answer whose message comes from the error itself; the others have fixed texts.
      return {"credential_refused", error.refusal};
    // Both kinds leave the switch for the general answer below, which also covers a value outside
    // the enumerators.
    case AgentMindErrorKind::Io:
    case AgentMindErrorKind::BackgroundTask:
      break;
  }
  return {"agent_data_failed", "Velmora could not complete the agent data operation."};
}

boost::asio::awaitable<MindReply<vz::agents::AgentMindSnapshot>> load_agent_mind_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, LoadAgentMindRequest request) {
  // Only version 1 passes. A request that says 2 is refused here before its other members are
  // judged, and so is one left at the default of 0.
  if (request.supported_schema_version != 1) co_return refused(kAgentStateNewer);
  if (request.agent_id.is_nil()) co_return refused(kAgentInvalid);
  auto beginning = begin_mind_call(*session, *persistence, std::move(minds), request.agent_id);
  auto call = co_await std::move(beginning);
  if (!call) co_return std::unexpected(std::move(call.error()));
  // The request lives in the coroutine frame, so its id may still be read after the awaits above.
  auto refreshing = call->minds->refresh(request.agent_id);
  auto mind = co_await std::move(refreshing);
  if (!mind) co_return refused(agent_mind_command_error(mind.error()));
  // The reply is built while the call is still alive, so the effect is held until the snapshot has
  // been moved out.
  co_return std::move(*mind);
}

boost::asio::awaitable<MindReply<AgentSkillView>> load_agent_skill_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, LoadAgentSkillRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kAgentStateNewer);
  if (request.agent_id.is_nil()) co_return refused(kAgentInvalid);
  // The id is checked before the Agent is looked up, so a malformed one costs no database read and
  // begins no effect.
  if (!canonical_skill_id(request.skill_id)) co_return refused(kSkillIdInvalidAnswer);
  auto beginning = begin_mind_call(*session, *persistence, std::move(minds), request.agent_id);
  auto call = co_await std::move(beginning);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto loading = call->minds->load_skill(request.agent_id, request.skill_id);
  auto document = co_await std::move(loading);
  if (!document) co_return refused(agent_mind_command_error(document.error()));
  // The schema version is the one the document carries, which replaces the view's default of 1.
  // Skill and text are separate members, so both can be moved out of the same document.
  co_return AgentSkillView{document->schema_version, std::move(document->skill), std::move(document->text)};
}

boost::asio::awaitable<MindReply<vz::agents::AgentMindSnapshot>> write_agent_memory_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, WriteAgentMemoryRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kAgentStateNewer);
  if (request.agent_id.is_nil()) co_return refused(kAgentInvalid);
  if (!request.confirmed_by_builder) co_return refused(kConfirmationRequired);
  // A text of exactly 262,144 bytes passes and one byte more is refused. An ill-formed revision
  // gets the same answer, and both are turned away before the text goes anywhere.
  if (request.text.size() > kMemoryTextMaxBytes || !revision_form(request.expected_revision)) {
    co_return refused(kMemoryEditInvalid);
  }
  auto beginning = begin_mind_call(*session, *persistence, std::move(minds), request.agent_id);
  auto call = co_await std::move(beginning);
  if (!call) co_return std::unexpected(std::move(call.error()));
  // Only a raw builder edit is passed on as verbatim; a structured edit is given a budget instead.
  const bool verbatim = request.edit_kind == AgentMemoryEditKind::RawBuilderEdit;
  // The 0 goes to the service only together with verbatim. For a structured edit the User target
  // takes its fixed budget, while the other target takes the profile's own budget, or the default
  // if none is set. With a profile budget of 5,000, a Memory edit is limited to 5,000 and a User
  // edit still to kUserMemoryBudget.
  std::uint64_t limit = 0;
  if (!verbatim) {
    limit = request.target == domain::MemoryTarget::User
                ? domain::kUserMemoryBudget
                : call->profile.memory_budget.value_or(domain::kDefaultMemoryBudget);
  }
  // Text and revision are moved away here. Only the id and the target may be used afterwards, and
  // those are what the log line needs.
  auto writing = call->minds->write_memory(request.agent_id, request.target, std::move(request.text),
                                           std::move(request.expected_revision), verbatim, limit);
  auto mind = co_await std::move(writing);
  if (!mind) co_return refused(agent_mind_command_error(mind.error()));
  // Names the Agent and the target but leaves out the memory text.
  core::log_info("agent.memory_updated",
                 {{"agent_id", request.agent_id.to_string()}, {"target", domain::memory_target_name(request.target)}});
  co_return std::move(*mind);
}

boost::asio::awaitable<MindReply<vz::agents::AgentMindSnapshot>> write_agent_skill_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, WriteAgentSkillRequest request) {
  // The checks of a skill write sit together in validate, so this body adds none of its own. They
  // run before the Agent is looked up.
  if (auto valid = validate(request); !valid) co_return refused(valid.error());
  auto beginning = begin_mind_call(*session, *persistence, std::move(minds), request.agent_id);
  auto call = co_await std::move(beginning);
  if (!call) co_return std::unexpected(std::move(call.error()));
  // Creating and replacing a skill take the same call; telling them apart is left to the service,
  // which gets the expected revision for that.
  auto writing = call->minds->write_skill(request.agent_id, std::move(request.skill_id), std::move(request.source),
                                          std::move(request.expected_revision));
  auto mind = co_await std::move(writing);
  if (!mind) co_return refused(agent_mind_command_error(mind.error()));
  // The skill id was moved into the call above and is no longer there to be logged.
  core::log_info("agent.skill_updated", {{"agent_id", request.agent_id.to_string()}});
  co_return std::move(*mind);
}

boost::asio::awaitable<MindReply<SkillRemovalView>> remove_agent_skill_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, RemoveAgentSkillRequest request) {
  if (auto valid = validate(request); !valid) co_return refused(valid.error());
  auto beginning = begin_mind_call(*session, *persistence, std::move(minds), request.agent_id);
  auto call = co_await std::move(beginning);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto removing =
      call->minds->remove_skill(request.agent_id, std::move(request.skill_id), std::move(request.expected_revision));
  auto removed = co_await std::move(removing);
  if (!removed) co_return refused(agent_mind_command_error(removed.error()));
  // A false flag is still a success: nothing was removed, so nothing is logged, and the reply
  // carries removed as false with the snapshot the service returned.
  if (removed->flag) core::log_info("agent.skill_removed", {{"agent_id", request.agent_id.to_string()}});
  co_return SkillRemovalView{removed->flag, std::move(removed->mind)};
}

boost::asio::awaitable<MindReply<StarterInstallView>> install_agent_starter_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<vz::agents::AgentMindService> minds, InstallAgentStarterRequest request) {
  if (request.supported_schema_version != 1) co_return refused(kAgentStateNewer);
  if (request.agent_id.is_nil()) co_return refused(kAgentInvalid);
  if (!request.confirmed_by_builder) co_return refused(kConfirmationRequired);
  // Accepts 1 to 128 bytes. This only bounds the lookup key; an id of fitting length that names no
  // starter gets its own answer further down.
  if (request.starter_id.empty() || request.starter_id.size() > 128) co_return refused(kStarterRequestInvalid);
  // The steps of begin_mind_call are written out here so that the lookup can stand between them. A
  // missing Agent is reported before an unknown starter, and an unknown starter is refused without
  // beginning an effect.
  auto requiring = require_agent_profile(*persistence, request.agent_id);
  auto profile = co_await std::move(requiring);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  const std::optional<vz::agents::AgentStarterSkill> starter = vz::agents::agent_starter_skill(request.starter_id);
  if (!starter) co_return refused(kStarterNotBundled);
  // The parameter was not moved into a MindCall, so it has to be tested before the direct use
  // below.
  if (!minds) co_return refused(kMindsUnavailable);
  auto entitled = session->entitle();
  auto beginning = begin_agent_effect(*session, entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  // Id and markdown are copied into strings of their own for the service, so the starter entry
  // stays readable for the log line.
  auto installing =
      minds->install_skill_if_absent(request.agent_id, std::string(starter->id), std::string(starter->markdown));
  auto installed = co_await std::move(installing);
  if (!installed) co_return refused(agent_mind_command_error(installed.error()));
  // A false flag means the Agent already had the skill. Repeating an install thus succeeds with
  // installed as false, keeps the skill that is there and writes no log line.
  if (installed->flag) {
    core::log_info("agent.starter_installed",
                   {{"agent_id", request.agent_id.to_string()}, {"starter_id", std::string(starter->id)}});
  }
  co_return StarterInstallView{installed->flag, std::move(installed->mind)};
}

}  // namespace vz::agent_commands
