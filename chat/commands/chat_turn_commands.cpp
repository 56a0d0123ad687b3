#include "chat/commands/chat_turn_commands.hpp"

#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "account/session/session_lease.hpp"
#include "agents/reflection/agent_reflection_worker.hpp"
#include "chat/acp/general_turn_start.hpp"
#include "chat/runs/launch/agent_turn_start.hpp"
#include "chat/runs/run_update_reads.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_request_checks.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/views/chat_payload_json.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/written_json.hpp"
#include "libs/core/log.hpp"
#include "terminals/worktrees/workspace_admission.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

constexpr auto kPlanActionCodec = codec::via<domain::ChatPlanAction>(domain::read_chat_plan_action);

constexpr auto kStartTurnRequest = codec::record<StartChatTurnRequest>(
    "StartChatTurnRequest", {}, codec::field("planAction", &StartChatTurnRequest::plan_action, kPlanActionCodec),
    codec::field("supportedSchemaVersion", &StartChatTurnRequest::supported_schema_version),
    codec::field("threadId", &StartChatTurnRequest::thread_id),
    codec::field("expectedRevision", &StartChatTurnRequest::expected_revision),
    codec::field("prompt", &StartChatTurnRequest::prompt),
    codec::field("confirmedByBuilder", &StartChatTurnRequest::confirmed_by_builder),
    codec::field("attachmentIds", &StartChatTurnRequest::attachment_ids).defaulted());

constexpr auto kStartAgentTurnRequest = codec::record<StartAgentChatTurnRequest>(
    "StartAgentChatTurnRequest", {},
    codec::field("supportedSchemaVersion", &StartAgentChatTurnRequest::supported_schema_version),
    codec::field("agentId", &StartAgentChatTurnRequest::agent_id),
    codec::field("threadId", &StartAgentChatTurnRequest::thread_id),
    codec::field("expectedRevision", &StartAgentChatTurnRequest::expected_revision),
    codec::field("prompt", &StartAgentChatTurnRequest::prompt),
    codec::field("confirmedByBuilder", &StartAgentChatTurnRequest::confirmed_by_builder),
    codec::field("planAction", &StartAgentChatTurnRequest::plan_action, kPlanActionCodec),
    codec::field("attachmentIds", &StartAgentChatTurnRequest::attachment_ids).defaulted());

constexpr auto kReadUpdatesRequest = codec::record<ReadChatTurnUpdatesRequest>(
    "ReadChatTurnUpdatesRequest", {},
    codec::field("supportedSchemaVersion", &ReadChatTurnUpdatesRequest::supported_schema_version),
    codec::field("threadId", &ReadChatTurnUpdatesRequest::thread_id),
    codec::field("runId", &ReadChatTurnUpdatesRequest::run_id),
    codec::field("afterSequence", &ReadChatTurnUpdatesRequest::after_sequence),
    codec::field("waitMs", &ReadChatTurnUpdatesRequest::wait_ms).defaulted());

constexpr auto kReadAgentUpdatesRequest = codec::record<ReadAgentChatTurnUpdatesRequest>(
    "ReadAgentChatTurnUpdatesRequest", {},
    codec::field("supportedSchemaVersion", &ReadAgentChatTurnUpdatesRequest::supported_schema_version),
    codec::field("agentId", &ReadAgentChatTurnUpdatesRequest::agent_id),
    codec::field("threadId", &ReadAgentChatTurnUpdatesRequest::thread_id),
    codec::field("runId", &ReadAgentChatTurnUpdatesRequest::run_id),
    codec::field("afterSequence", &ReadAgentChatTurnUpdatesRequest::after_sequence),
    codec::field("waitMs", &ReadAgentChatTurnUpdatesRequest::wait_ms).defaulted());

constexpr domain::CommandError kTurnNewerSchema{"unsupported_schema",
                                                "This state was written by a newer Velmora build."};
constexpr domain::CommandError kTurnMutationInvalid{"invalid_request", "The chat mutation request is invalid."};
constexpr domain::CommandError kTurnUnconfirmed{"invalid_request",
                                                "Sending a chat message requires builder confirmation."};
constexpr domain::CommandError kAgentTurnUnconfirmed{"invalid_request",
                                                     "Sending an Agent message requires builder confirmation."};
constexpr domain::CommandError kTurnRunInvalid{"invalid_request", "The chat run request is invalid."};
constexpr domain::CommandError kTurnSequenceInvalid{"invalid_request", "The chat sequence is invalid."};
constexpr domain::CommandError kTurnWaitInvalid{"invalid_request", "The chat update wait is invalid."};
constexpr domain::CommandError kAgentTurnRunInvalid{"invalid_request", "The Agent chat run request is invalid."};
constexpr domain::CommandError kTurnAttachmentsUnopened{"invalid_request", "The attachments could not be opened."};

constexpr std::uint64_t kMaxReadSequence = 9'007'199'254'740'992;  // 2^53: beyond exact numbers in the window
constexpr std::uint64_t kMaxReadWaitMs = 1'000;

std::unexpected<domain::CommandFailure> turn_refused(const domain::CommandError& error) {
  return std::unexpected(domain::CommandFailure(error));
}

// Written once: the reply goes to the window as this text.
core::Json turn_start_json(const chat::ChatTurnStart& start) {
  std::string text;
  chat::StringSink sink(text);
  chat::write_chat_turn_start(start, sink);
  return core::written_json(text);
}

using TurnEffect = std::expected<account::AuthenticatedEffect, domain::AuthServiceError>;

// The start reads the chat once, under the chat's thread lock; its workspace
// is known without reading it. The hold lasts until the start has returned,
// whatever its outcome; a chat without a workspace needs none.
boost::asio::awaitable<std::expected<std::unique_ptr<terminals::WorkspaceAdmission::Hold>, domain::CommandFailure>>
admit_thread_workspace(chat::ChatService& chat, terminals::WorkspaceAdmission& admission, core::Uuid thread_id) {
  auto locating = chat.thread_workspace(thread_id);
  auto workspace = co_await std::move(locating);
  if (!workspace) co_return std::unexpected(domain::chat_command_error(workspace.error()));
  if (!*workspace) co_return std::unique_ptr<terminals::WorkspaceAdmission::Hold>();
  auto admitting = admission.admit(**workspace);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  co_return std::move(*admitted);
}

// The attachments the turn sends, claimed for the signed-in user; none when
// the request names none.
boost::asio::awaitable<std::expected<std::optional<chat::AttachmentClaim>, domain::CommandFailure>>
claim_turn_attachments(const account::SignedInSession& session, chat::ChatService& chat, core::BlockingPool& pool,
                       core::Uuid thread_id, std::vector<core::Uuid> attachment_ids) {
  if (attachment_ids.empty()) co_return std::optional<chat::AttachmentClaim>();
  // Only for the user id: the lease goes back at once.
  const std::optional<std::string> user_id = session.entitle().user_id();
  if (!user_id || !chat.attachments()) co_return turn_refused(kTurnAttachmentsUnopened);
  auto claiming =
      chat::claim_chat_attachments(*chat.attachments(), pool, *user_id, thread_id, std::move(attachment_ids));
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return turn_refused(claimed.error());
  co_return std::optional<chat::AttachmentClaim>(std::move(*claimed));
}

// A run that ended before it was tracked (a failed start, a fast engine)
// was forgotten before it was tracked: it is forgotten again now.
boost::asio::awaitable<void> track_started_run(const account::SignedInSession& session, chat::ChatService& chat,
                                               core::Uuid thread_id, core::Uuid run_id) {
  co_await session.resources->track_chat_run(thread_id, run_id);
  bool ended = true;
  auto finding = chat.run_for_pair(thread_id, run_id);
  auto found = co_await std::move(finding);
  if (found) {
    auto state = co_await (*found)->state.lock();
    ended = state->finished;
  }
  if (ended) co_await session.resources->forget_chat_run(thread_id, run_id);
}

}  // namespace

VZ_DESCRIBE(kStartTurnRequest)
VZ_DESCRIBE(kStartAgentTurnRequest)
VZ_DESCRIBE(kReadUpdatesRequest)
VZ_DESCRIBE(kReadAgentUpdatesRequest)

boost::asio::awaitable<void> FinishedRunAccounting::turn_finished(chat::FinishedChatTurn turn) {
  std::shared_ptr<account::AuthenticatedResources> resources = resources_ ? resources_() : nullptr;
  if (resources) co_await resources->forget_chat_run(turn.thread->id, turn.run_id);
}

boost::asio::awaitable<ChatTurnStartReply> start_chat_turn_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<terminals::WorkspaceAdmission> admission, std::shared_ptr<core::BlockingPool> pool,
    StartChatTurnRequest request) {
  if (request.supported_schema_version != 1) co_return turn_refused(kTurnNewerSchema);
  if (request.thread_id.is_nil() || !chat::is_revision_text(request.expected_revision)) {
    co_return turn_refused(kTurnMutationInvalid);
  }
  if (!request.confirmed_by_builder) co_return turn_refused(kTurnUnconfirmed);

  auto admitting = admit_thread_workspace(*chat, *admission, request.thread_id);
  auto admitted_launch = co_await std::move(admitting);
  if (!admitted_launch) co_return std::unexpected(std::move(admitted_launch.error()));
  auto claiming = claim_turn_attachments(*session, *chat, *pool, request.thread_id, std::move(request.attachment_ids));
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::unexpected(std::move(claim.error()));

  // One effect of the signed-in session covers the start, so a sign-out
  // cannot tear the account down under a half-started turn; it ends once
  // the run counts as the account's work.
  auto entitled = session->entitle();
  auto beginning = entitled.begin_effect(*session->resources);
  std::optional<TurnEffect> effect = co_await std::move(beginning);
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));

  auto starting = chat::start_turn_with_attachments(chat, request.thread_id, std::move(request.expected_revision),
                                                    std::move(request.prompt), request.plan_action, std::move(*claim));
  auto started = co_await std::move(starting);
  admitted_launch->reset();
  if (!started) co_return std::unexpected(domain::chat_command_error(started.error()));
  auto tracking = track_started_run(*session, *chat, request.thread_id, started->run_id);
  co_await std::move(tracking);
  effect.reset();
  core::log_info("chat.turn_started",
                 {{"thread_id", request.thread_id.to_string()}, {"run_id", started->run_id.to_string()}});
  co_return turn_start_json(*started);
}

boost::asio::awaitable<ChatTurnStartReply> start_agent_chat_turn_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<agents::AgentReflectionWorker> reflection, std::shared_ptr<core::BlockingPool> pool,
    StartAgentChatTurnRequest request) {
  if (request.supported_schema_version != 1) co_return turn_refused(kTurnNewerSchema);
  if (request.thread_id.is_nil() || !chat::is_revision_text(request.expected_revision)) {
    co_return turn_refused(kTurnMutationInvalid);
  }
  if (request.agent_id.is_nil() || !request.confirmed_by_builder) co_return turn_refused(kAgentTurnUnconfirmed);
  // The builder is at work again: reflection after the Agent's turns
  // resumes, even when this start is then refused.
  if (reflection) reflection->rearm();

  auto claiming = claim_turn_attachments(*session, *chat, *pool, request.thread_id, std::move(request.attachment_ids));
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::unexpected(std::move(claim.error()));

  // As for a general chat: one effect of the signed-in session covers the
  // start until the run counts as the account's work.
  auto entitled = session->entitle();
  auto beginning = entitled.begin_effect(*session->resources);
  std::optional<TurnEffect> effect = co_await std::move(beginning);
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));

  auto starting = chat::start_agent_turn_with_attachments(
      chat, request.agent_id, request.thread_id, std::move(request.expected_revision), std::move(request.prompt),
      request.plan_action, std::move(*claim));
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(domain::chat_command_error(started.error()));
  auto tracking = track_started_run(*session, *chat, request.thread_id, started->run_id);
  co_await std::move(tracking);
  effect.reset();
  core::log_info("agent_chat.turn_started", {});
  co_return turn_start_json(*started);
}

boost::asio::awaitable<ChatTurnUpdatesReply> read_chat_turn_updates_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ReadChatTurnUpdatesRequest request) {
  if (request.supported_schema_version != 1) co_return turn_refused(kTurnNewerSchema);
  if (request.thread_id.is_nil() || request.run_id.is_nil()) co_return turn_refused(kTurnRunInvalid);
  if (request.after_sequence >= kMaxReadSequence) co_return turn_refused(kTurnSequenceInvalid);
  if (request.wait_ms > kMaxReadWaitMs) co_return turn_refused(kTurnWaitInvalid);

  auto reading = chat::read_updates_for_owner(*chat, std::nullopt, request.thread_id, request.run_id,
                                              request.after_sequence, std::chrono::milliseconds(request.wait_ms));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(domain::chat_command_error(read.error()));
  if (read->holds_finished()) co_await session->resources->forget_chat_run(request.thread_id, request.run_id);
  co_return chat::chat_turn_updates_json(*read);
}

boost::asio::awaitable<ChatTurnUpdatesReply> read_agent_chat_turn_updates_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ReadAgentChatTurnUpdatesRequest request) {
  if (request.supported_schema_version != 1) co_return turn_refused(kTurnNewerSchema);
  if (request.thread_id.is_nil() || request.run_id.is_nil()) co_return turn_refused(kTurnRunInvalid);
  // An Agent's reader is told only that its request is wrong.
  if (request.agent_id.is_nil() || request.after_sequence >= kMaxReadSequence || request.wait_ms > kMaxReadWaitMs) {
    co_return turn_refused(kAgentTurnRunInvalid);
  }

  auto reading = chat::read_updates_for_owner(*chat, request.agent_id, request.thread_id, request.run_id,
                                              request.after_sequence, std::chrono::milliseconds(request.wait_ms));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(domain::chat_command_error(read.error()));
  if (read->holds_finished()) co_await session->resources->forget_chat_run(request.thread_id, request.run_id);
  co_return chat::chat_turn_updates_json(*read);
}

}  // namespace vz::chat_commands
