/*
 * Decodes the JSON requests for agent skills and drafts, checks the decoded values, and loads the
 * profile that an agent command works on. The read functions only run the codec tables near the
 * top; the validate overloads then judge the values and stop at the first failure, so a record
 * that was read has not yet passed its checks. Both skill overloads begin with one shared sequence
 * and add their own tests after it. The profile lookup stands apart from this path and is the one
 * function here that reaches the store.
 */
#include "agents/commands/agent_request_checks.hpp"

#include <algorithm>
#include <utility>

#include "domain/agent/learned_skill.hpp"
#include "domain/record_codecs.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::agent_commands {
namespace {

namespace codec = core::codec;

// Positional reading makes the order of the fields in the tables below part of the wire form. A
// write may arrive as [version, agentId, skillId, source, expectedRevision, confirmedByBuilder],
// so moving or inserting a field changes what such an array means.
constexpr codec::Policy kCheckedRequestPolicy{.positional = codec::Positional::Allowed};

constexpr auto kWriteSkillRequest = codec::record<WriteAgentSkillRequest>(
    "WriteAgentSkillRequest", kCheckedRequestPolicy,
    codec::field("supportedSchemaVersion", &WriteAgentSkillRequest::supported_schema_version),
    codec::field("agentId", &WriteAgentSkillRequest::agent_id),
    codec::field("skillId", &WriteAgentSkillRequest::skill_id), codec::field("source", &WriteAgentSkillRequest::source),
    codec::field("expectedRevision", &WriteAgentSkillRequest::expected_revision),
    codec::field("confirmedByBuilder", &WriteAgentSkillRequest::confirmed_by_builder));
constexpr auto kRemoveSkillRequest = codec::record<RemoveAgentSkillRequest>(
    "RemoveAgentSkillRequest", kCheckedRequestPolicy,
    codec::field("supportedSchemaVersion", &RemoveAgentSkillRequest::supported_schema_version),
    codec::field("agentId", &RemoveAgentSkillRequest::agent_id),
    codec::field("skillId", &RemoveAgentSkillRequest::skill_id),
    codec::field("expectedRevision", &RemoveAgentSkillRequest::expected_revision),
    codec::field("confirmedByBuilder", &RemoveAgentSkillRequest::confirmed_by_builder));
constexpr auto kCreateDraftRequest = codec::record<CreateAgentDraftRequest>(
    "CreateAgentDraftRequest", kCheckedRequestPolicy,
    codec::field("supportedSchemaVersion", &CreateAgentDraftRequest::supported_schema_version),
    codec::field("requestId", &CreateAgentDraftRequest::request_id),
    codec::field("seed", &CreateAgentDraftRequest::seed),
    codec::field("desiredEngine", &CreateAgentDraftRequest::desired_engine, domain::codecs::kAgentEngine));

constexpr domain::CommandError kSkillIdInvalid{"invalid_request", "The agent skill id is invalid."};
constexpr domain::CommandError kSkillEditInvalid{"invalid_request", "The agent skill edit is invalid."};
constexpr domain::CommandError kSkillRemovalInvalid{"invalid_request", "The agent skill removal is invalid."};
constexpr domain::CommandError kDraftInvalid{"invalid_request", "The Create-with-AI request is invalid."};

// Both limits count bytes, not characters, and are inclusive. In UTF-8 an "é" takes two bytes, so
// 4,096 of them just fill the seed limit.
constexpr std::size_t kSkillSourceMaxBytes = 1'048'576;
constexpr std::size_t kDraftSeedMaxBytes = 8'192;

// A SHA-256 revision as the skill files carry it: 64 of 0-9 and a-f.
bool is_revision(std::string_view text) {
  // The length test also settles the empty string, which all_of alone would accept. Upper-case
  // digits fail, so a revision has one spelling and can be compared as plain text.
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The id must already be what normalizing makes of it: a check, never a fix.
bool is_normal_skill_id(std::string_view id) {
  // Testing the length first spares normalizing an overlong id.
  if (id.size() > domain::kSkillIdMaxBytes) return false;
  auto normalized = domain::normalize_skill_id(id);
  // An id that cannot be normalized counts as not normal, and that test must stay ahead of the
  // dereference.
  return normalized && *normalized == id;
}

// The checks both skill requests begin with.
template <typename Request>
std::expected<void, domain::CommandError> skill_request_frame(const Request& request) {
  // The order decides the answer when several fields are wrong: version 2 with a nil agent id
  // reports the version. The record's default version of 0 is refused here too.
  if (request.supported_schema_version != 1) return std::unexpected(kAgentStateNewer);
  if (request.agent_id.is_nil()) return std::unexpected(kAgentInvalid);
  if (!request.confirmed_by_builder) return std::unexpected(kConfirmationRequired);
  if (!is_normal_skill_id(request.skill_id)) return std::unexpected(kSkillIdInvalid);
  return {};
}

// Tab and line feed are let through before the control test. Carriage return is not, so a seed
// with CRLF line ends between its lines is refused.
bool seed_character_allowed(char32_t scalar) { return scalar == U'\t' || scalar == U'\n' || !core::is_control(scalar); }

}  // namespace

boost::asio::awaitable<std::expected<domain::AgentProfile, domain::CommandFailure>> require_agent_profile(
    const persistence::PersistenceService& persistence, core::Uuid agent_id) {
  if (agent_id.is_nil()) co_return std::unexpected(domain::CommandFailure(kAgentInvalid));
  auto loading = persistence::load_agent_profile(persistence, agent_id);
  auto loaded = co_await std::move(loading);
  // The result has two layers: an error here is a failed load, while a successful load may still
  // hold nothing, which means that no such agent is stored.
  if (!loaded) co_return std::unexpected(domain::CommandFailure(loaded.error()));
  if (!*loaded) co_return std::unexpected(domain::CommandFailure(kAgentGone));
  co_return std::move(**loaded);
}

VZ_DESCRIBE(kWriteSkillRequest)
VZ_DESCRIBE(kRemoveSkillRequest)
VZ_DESCRIBE(kCreateDraftRequest)

std::expected<WriteAgentSkillRequest, core::JsonError> read_write_agent_skill_request(const core::Json& value,
                                                                                      const std::string& path) {
  return kWriteSkillRequest.read(value, path);
}
std::expected<RemoveAgentSkillRequest, core::JsonError> read_remove_agent_skill_request(const core::Json& value,
                                                                                        const std::string& path) {
  return kRemoveSkillRequest.read(value, path);
}
std::expected<CreateAgentDraftRequest, core::JsonError> read_create_agent_draft_request(const core::Json& value,
                                                                                        const std::string& path) {
  return kCreateDraftRequest.read(value, path);
}

std::expected<void, domain::CommandError> validate(const WriteAgentSkillRequest& request) {
  // The frame has the same result type as this function, so its refusal is passed on unchanged.
  if (auto framed = skill_request_frame(request); !framed) return framed;
  // An empty source passes, and so does one of exactly 1,048,576 bytes.
  if (request.source.size() > kSkillSourceMaxBytes) return std::unexpected(kSkillEditInvalid);
  // Leaving the revision out is allowed, but a given one must have the full form: an empty string
  // is refused, not taken as left out.
  if (request.expected_revision && !is_revision(*request.expected_revision)) {
    return std::unexpected(kSkillEditInvalid);
  }
  return {};
}

std::expected<void, domain::CommandError> validate(const RemoveAgentSkillRequest& request) {
  if (auto framed = skill_request_frame(request); !framed) return framed;
  // A removal cannot go without a revision: the member is a plain string, and its empty default
  // fails this test.
  if (!is_revision(request.expected_revision)) return std::unexpected(kSkillRemovalInvalid);
  return {};
}

std::expected<void, domain::CommandError> validate(const CreateAgentDraftRequest& request) {
  // Trimming serves these checks alone. The request keeps its seed as sent, so code that uses it
  // later still sees the outer white space. The size is measured after trimming: 8,192 letters
  // followed by spaces pass.
  const std::string_view seed = core::trim_white_space(request.seed);
  if (request.supported_schema_version != 1) return std::unexpected(kAgentStateNewer);
  if (request.request_id.is_nil() || request.desired_engine == domain::AgentEngine::Terminal) {
    return std::unexpected(kDraftInvalid);
  }
  if (seed.empty() || seed.size() > kDraftSeedMaxBytes) return std::unexpected(kDraftInvalid);
  // The flag can only fall from true to false, so one refused character decides the result
  // whatever follows it. The size check above bounds this walk.
  bool allowed = true;
  core::for_each_scalar(seed, [&](char32_t scalar) { allowed = allowed && seed_character_allowed(scalar); });
  if (!allowed) return std::unexpected(kDraftInvalid);
  return {};
}

}  // namespace vz::agent_commands
