/*
 * Serves the two pane requests from JSON to answer. The codec records read the requests and write
 * the views, and both bodies begin with the same check of version, ids and engine. After that they
 * part: the history body reads the stored continuity record itself and changes nothing, while the
 * choice body begins an effect on the session and hands the choice to the continuity sink.
 * `mark_named_agent_start` stands apart from both and edits the result of a start that has already
 * happened.
 */
#include "terminals/commands/resume/agent_pane_resume_commands.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "domain/command_error_mapping.hpp"
#include "domain/record_codecs.hpp"
#include "domain/shell/auth_service_error.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"

namespace vz::terminals {
namespace {

namespace codec = core::codec;

// Used both for a request with another schema version and for a stored record that reports an
// unsupported schema, so the user reads one sentence for either.
constexpr domain::CommandError kStateNewer{"unsupported_schema", "This state was written by a newer Velmora build."};
constexpr domain::CommandError kPaneInvalid{"invalid_request", "The agent pane is invalid."};
constexpr domain::CommandError kConversationGone{"agent_conversation_not_found",
                                                 "That conversation isn't in this pane anymore."};

// The names follow the order of the variant's alternatives and of the records in `kChoice`:
// "previous" is third, as `Previous` is. Change all three together, or a kind would be read as the
// wrong choice.
constexpr std::array<std::string_view, 3> kChoiceKinds{"resume", "startFresh", "previous"};

// Only "previous" carries a field beside its kind; the other two are empty records.
constexpr auto kChoice =
    codec::internal("PaneChoiceRequest", &PaneChoiceRequest::value, "kind", kChoiceKinds,
                    codec::record<PaneChoiceRequest::Resume>("PaneChoiceRequest"),
                    codec::record<PaneChoiceRequest::StartFresh>("PaneChoiceRequest"),
                    codec::record<PaneChoiceRequest::Previous>("PaneChoiceRequest",
                                                               codec::field("key", &PaneChoiceRequest::Previous::key)));

constexpr auto kHistoryRequest = codec::record<AgentPaneHistoryRequest>(
    "AgentPaneHistoryRequest", codec::field("schemaVersion", &AgentPaneHistoryRequest::schema_version),
    codec::field("workspaceId", &AgentPaneHistoryRequest::workspace_id),
    codec::field("paneId", &AgentPaneHistoryRequest::pane_id),
    codec::field("engine", &AgentPaneHistoryRequest::engine, domain::codecs::kAgentEngine));

constexpr auto kChoiceRequest = codec::record<AgentPaneResumeChoiceRequest>(
    "AgentPaneResumeChoiceRequest", codec::field("schemaVersion", &AgentPaneResumeChoiceRequest::schema_version),
    codec::field("workspaceId", &AgentPaneResumeChoiceRequest::workspace_id),
    codec::field("paneId", &AgentPaneResumeChoiceRequest::pane_id),
    codec::field("engine", &AgentPaneResumeChoiceRequest::engine, domain::codecs::kAgentEngine),
    codec::field("choice", &AgentPaneResumeChoiceRequest::choice, codec::nested(kChoice)));

// A conversation that was never confirmed has no start time, and its key is then absent from the
// JSON instead of null.
constexpr auto kArchived = codec::record<ArchivedConversationView>(
    "ArchivedConversationView", {.empty_optional = codec::EmptyOptional::Omit},
    codec::field("key", &ArchivedConversationView::key),
    codec::field("startedAtUnixMs", &ArchivedConversationView::started_at_unix_ms),
    codec::field("archivedAtUnixMs", &ArchivedConversationView::archived_at_unix_ms));

constexpr auto kHistoryView = codec::record<AgentPaneHistoryView>(
    "AgentPaneHistory", codec::field("schemaVersion", &AgentPaneHistoryView::schema_version),
    codec::field("conversations", &AgentPaneHistoryView::conversations, codec::array_of(kArchived)));

constexpr auto kChoiceView = codec::record<AgentPaneResumeChoiceView>(
    "AgentPaneResumeChoice", codec::field("schemaVersion", &AgentPaneResumeChoiceView::schema_version),
    codec::field("changed", &AgentPaneResumeChoiceView::changed));

// Singles out the unsupported schema to give it the fixed sentence above; other storage errors
// keep the mapping that `CommandFailure` has for an `AppError`.
domain::CommandFailure stored_failure(const domain::AppError& error) {
  if (error.kind() == domain::AppErrorKind::UnsupportedSchema) return domain::CommandFailure(kStateNewer);
  return domain::CommandFailure(error);
}

// The checks both commands make before touching anything.
std::optional<domain::CommandError> pane_refusal(std::uint16_t schema_version, const core::Uuid& workspace,
                                                 const core::Uuid& pane, domain::AgentEngine engine) {
  // The version goes first, because the other fields mean something only under a known version:
  // version 2 with a nil pane answers "unsupported_schema", not "invalid_request". Version 0, the
  // value of an unset field, is refused here as well.
  if (schema_version != 1) return kStateNewer;
  if (engine == domain::AgentEngine::Terminal || workspace.is_nil() || pane.is_nil()) return kPaneInvalid;
  return std::nullopt;
}

// Translates the request's variant into the store's own. The last branch takes whatever is left to
// be `Previous`, so a new alternative needs its own branch before it; otherwise `std::get` would
// throw.
persistence::PaneChoice applied_choice(const PaneChoiceRequest& choice) {
  if (std::holds_alternative<PaneChoiceRequest::Resume>(choice.value)) {
    return persistence::PaneChoice{persistence::PaneChoice::Keep{}};
  }
  if (std::holds_alternative<PaneChoiceRequest::StartFresh>(choice.value)) {
    return persistence::PaneChoice{persistence::PaneChoice::Fresh{}};
  }
  return persistence::PaneChoice{
      persistence::PaneChoice::Restore{std::get<PaneChoiceRequest::Previous>(choice.value).key}};
}

// Copies the entries in the record's order without sorting, so newest first holds only as long as
// the record keeps it. The conversation's id is deliberately not copied into the view.
AgentPaneHistoryView history_view(const persistence::AgentPaneContinuity& record) {
  AgentPaneHistoryView view;
  for (const persistence::ArchivedConversation& entry : record.history) {
    view.conversations.push_back({.key = entry.key,
                                  .started_at_unix_ms = entry.conversation.confirmed_at_unix_ms,
                                  .archived_at_unix_ms = entry.archived_at_unix_ms});
  }
  return view;
}

// The carried record of the older Mac application; a failure counts as none.
boost::asio::awaitable<std::optional<persistence::LegacyAgentPane>> carried_pane(
    const persistence::PersistenceService& persistence, core::Uuid pane) {
  auto loading = persistence::load_legacy_agent_pane(persistence, pane);
  auto loaded = co_await std::move(loading);
  // Without an old record the fresh start still goes ahead, so an unreadable one does not block
  // the user's choice.
  if (!loaded) co_return std::nullopt;
  co_return std::move(*loaded);
}

}  // namespace

// These stand outside the unnamed namespace to match the `VZ_DESCRIBED` lines of the header.
// `kChoice` and `kArchived` are not listed, since they are used only nested inside the four here.
VZ_DESCRIBE(kHistoryRequest)
VZ_DESCRIBE(kChoiceRequest)
VZ_DESCRIBE(kHistoryView)
VZ_DESCRIBE(kChoiceView)

std::expected<AgentPaneHistoryRequest, core::JsonError> read_agent_pane_history_request(const core::Json& value,
                                                                                        const std::string& path) {
  return kHistoryRequest.read(value, path);
}
std::expected<AgentPaneResumeChoiceRequest, core::JsonError> read_agent_pane_resume_choice_request(
    const core::Json& value, const std::string& path) {
  return kChoiceRequest.read(value, path);
}

// Needs a session lease but begins no effect, as it only reads. "Nothing to show" is a success
// with an empty list; failures are kept for refused requests, a missing lease and storage errors.
boost::asio::awaitable<std::expected<AgentPaneHistoryView, domain::CommandFailure>> agent_pane_history_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<const account::SessionLeases> session,
    AgentPaneHistoryRequest request) {
  if (auto refused = pane_refusal(request.schema_version, request.workspace_id, request.pane_id, request.engine)) {
    co_return std::unexpected(domain::CommandFailure(*refused));
  }
  auto entitled = account::EntitledCommand::issue(std::move(session));
  if (!entitled.has_lease()) {
    co_return std::unexpected(domain::auth_command_error(domain::AuthServiceError::AuthenticationRequired));
  }
  auto loading = persistence::load_agent_pane_continuity(*persistence, request.pane_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(stored_failure(loaded.error()));
  const std::optional<persistence::AgentPaneContinuity>& record = *loaded;
  // The empty check must come first, since the other two read through `record`. A pane whose
  // record belongs to Claude Code, asked about for Codex, therefore looks the same as a pane
  // without a record.
  if (!record || record->workspace_id != request.workspace_id || record->engine != request.engine) {
    co_return AgentPaneHistoryView{};
  }
  co_return history_view(*record);
}

// Every refusal comes before the sink is called, so a refused request leaves the pane's record as
// it was.
boost::asio::awaitable<std::expected<AgentPaneResumeChoiceView, domain::CommandFailure>> agent_pane_resume_choice_body(
    std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<ContinuitySink> sink, AgentPaneResumeChoiceRequest request) {
  if (auto refused = pane_refusal(request.schema_version, request.workspace_id, request.pane_id, request.engine)) {
    co_return std::unexpected(domain::CommandFailure(*refused));
  }
  auto entitled = account::EntitledCommand::issue(std::move(session));
  auto beginning = entitled.begin_effect(*resources);
  // The effect stays in this local until the coroutine returns, so it is still held while the
  // workspace is checked and the sink does its work.
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  auto checking = persistence::workspace_exists(*persistence, request.workspace_id);
  auto exists = co_await std::move(checking);
  // A lookup that fails keeps its own error, while a lookup that works and finds no workspace
  // makes the request invalid.
  if (!exists) co_return std::unexpected(domain::CommandFailure(exists.error()));
  if (!*exists) co_return std::unexpected(domain::CommandFailure(kPaneInvalid));
  std::optional<persistence::LegacyAgentPane> carried;
  // Only a fresh start passes on the old application's record; for the other two choices `carried`
  // stays empty and no lookup is made.
  if (std::holds_alternative<PaneChoiceRequest::StartFresh>(request.choice.value)) {
    auto carrying = carried_pane(*persistence, request.pane_id);
    carried = co_await std::move(carrying);
  }
  auto choosing = sink->choose(request.pane_id, request.workspace_id, request.engine, applied_choice(request.choice),
                               std::move(carried));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(stored_failure(chosen.error()));
  // The sink answers false when nothing changed. For resume and start fresh that is a success with
  // `changed` false, but for a named key it means the archive no longer has it, which the user
  // must be told.
  if (!*chosen && std::holds_alternative<PaneChoiceRequest::Previous>(request.choice.value)) {
    co_return std::unexpected(domain::CommandFailure(kConversationGone));
  }
  co_return AgentPaneResumeChoiceView{.schema_version = 1, .changed = *chosen};
}

void mark_named_agent_start(ContinuitySink& sink, core::Uuid agent, TerminalStartResult& outcome) {
  // This check must stay ahead of the sink call, because that call also records the Agent as
  // started. Asking first would let a join use up the one report meant for a later fresh start.
  if (outcome.attached_to_existing || outcome.restore) return;
  // True once per Agent: the second call with the same id answers false and leaves `restore`
  // empty.
  if (!sink.note_named_agent_start(agent)) return;
  outcome.restore = TerminalRestoreOutcome{.kind = TerminalRestoreOutcome::Kind::StartedFresh,
                                           .reason = FreshStartReason::NamedAgent};
}

}  // namespace vz::terminals
