/*
 * Starts chat turns and reads their updates, for general chats and Agents' chats through the same
 * two coroutines. The public bodies at the end differ in the owner they pass: none for a general
 * chat, the Agent's id for an Agent's. A start checks the request's form, admits the workspace or
 * re-arms reflection, claims the attachments, starts the run inside an effect of the session and
 * records it as the account's work. That record is the state the paths share: a start adds the
 * run, and the finished turn, the start itself or a reader that sees the end removes it.
 */
#include "chat/commands/chat_turn_commands.hpp"

#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "account/session/session_lease.hpp"
#include "agents/reflection/agent_reflection_worker.hpp"
#include "chat/acp/general_turn_start.hpp"
#include "chat/commands/chat_command_support.hpp"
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

// `attachmentIds` is the one field marked as defaulted; an empty list makes
// `claim_turn_attachments` claim nothing.
constexpr auto kStartTurnRequest = codec::record<StartChatTurnRequest>(
    "StartChatTurnRequest", {}, codec::field("planAction", &StartChatTurnRequest::plan_action, kPlanActionCodec),
    codec::field("supportedSchemaVersion", &StartChatTurnRequest::supported_schema_version),
    codec::field("threadId", &StartChatTurnRequest::thread_id),
    codec::field("expectedRevision", &StartChatTurnRequest::expected_revision),
    codec::field("prompt", &StartChatTurnRequest::prompt),
    codec::field("confirmedByBuilder", &StartChatTurnRequest::confirmed_by_builder),
    codec::field("attachmentIds", &StartChatTurnRequest::attachment_ids).defaulted());

// Carries the general request's fields plus `agentId`. `start_agent_chat_turn_body` copies them
// one by one into a StartChatTurnRequest, so a new field has to be added there too or it never
// reaches the start.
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

// `read_agent_chat_turn_updates_body` copies these fields into the general read request, with
// `agentId` becoming the owner.
constexpr auto kReadAgentUpdatesRequest = codec::record<ReadAgentChatTurnUpdatesRequest>(
    "ReadAgentChatTurnUpdatesRequest", {},
    codec::field("supportedSchemaVersion", &ReadAgentChatTurnUpdatesRequest::supported_schema_version),
    codec::field("agentId", &ReadAgentChatTurnUpdatesRequest::agent_id),
    codec::field("threadId", &ReadAgentChatTurnUpdatesRequest::thread_id),
    codec::field("runId", &ReadAgentChatTurnUpdatesRequest::run_id),
    codec::field("afterSequence", &ReadAgentChatTurnUpdatesRequest::after_sequence),
    codec::field("waitMs", &ReadAgentChatTurnUpdatesRequest::wait_ms).defaulted());

constexpr domain::CommandError kTurnUnconfirmed{"invalid_request",
                                                "Sending a chat message requires builder confirmation."};
constexpr domain::CommandError kAgentTurnUnconfirmed{"invalid_request",
                                                     "Sending an Agent message requires builder confirmation."};
constexpr domain::CommandError kTurnSequenceInvalid{"invalid_request", "The chat sequence is invalid."};
constexpr domain::CommandError kTurnWaitInvalid{"invalid_request", "The chat update wait is invalid."};
constexpr domain::CommandError kTurnAttachmentsUnopened{"invalid_request", "The attachments could not be opened."};

constexpr std::uint64_t kMaxReadSequence = 9'007'199'254'740'992;  // 2^53: beyond exact numbers in the window
constexpr std::uint64_t kMaxReadWaitMs = 1'000;

// The start reads the chat once, under the chat's thread lock; its workspace
// is known without reading it. The hold lasts until the start has returned,
// whatever its outcome; a chat without a workspace needs none.
boost::asio::awaitable<std::expected<std::unique_ptr<terminals::WorkspaceAdmission::Hold>, domain::CommandFailure>>
admit_thread_workspace(chat::ChatService& chat, terminals::WorkspaceAdmission& admission, core::Uuid thread_id) {
  // Ends in one of three ways: a failure, a null hold for a chat without a workspace, or a hold
  // the caller must keep for as long as the launch needs it.
  auto locating = chat.thread_workspace(thread_id);
  auto workspace = co_await std::move(locating);
  if (!workspace) co_return std::unexpected(domain::chat_command_error(workspace.error()));
  // A null hold counts as success, and the caller's later `reset` on it does nothing.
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
  // Returns before the user and the store are looked at, so a plain message is not refused for
  // lack of either.
  if (attachment_ids.empty()) co_return std::optional<chat::AttachmentClaim>();
  // Only for the user id: the lease goes back at once.
  const std::optional<std::string> user_id = session.entitle().user_id();
  // A session without a user id and a chat service without a store get the same refusal.
  if (!user_id || !chat.attachments()) co_return refused(kTurnAttachmentsUnopened);
  auto claiming =
      chat::claim_chat_attachments(*chat.attachments(), pool, *user_id, thread_id, std::move(attachment_ids));
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return refused(claimed.error());
  co_return std::optional<chat::AttachmentClaim>(std::move(*claimed));
}

// A run that ended before it was tracked (a failed start, a fast engine)
// was forgotten before it was tracked: it is forgotten again now.
boost::asio::awaitable<void> track_started_run(const account::SignedInSession& session, chat::ChatService& chat,
                                               core::Uuid thread_id, core::Uuid run_id) {
  // Tracking comes before the check, not after it. Take a run that ends before this line: its
  // follow-up forgets a run not yet recorded, this line then records it, and the check below finds
  // it finished and forgets it again. With the check first, a run ending between the two steps
  // would stay recorded as live work.
  co_await session.resources->track_chat_run(thread_id, run_id);
  // Stays true when the chat service no longer finds the run, so a run that has already gone is
  // taken as ended.
  bool ended = true;
  auto finding = chat.run_for_pair(thread_id, run_id);
  auto found = co_await std::move(finding);
  if (found) {
    // The flag is copied out under the run's own lock. The lock ends with this block, so it is not
    // held while the account's record is changed below.
    auto state = co_await (*found)->state.lock();
    ended = state->finished;
  }
  if (ended) co_await session.resources->forget_chat_run(thread_id, run_id);
}

// The refusals of a start's form. An Agent's start names its Agent by an id
// that must not be nil, refused as an unconfirmed send is.
std::optional<domain::CommandError> turn_start_refusal(const chat::RunOwner& owner,
                                                       const StartChatTurnRequest& request) {
  // The order of the tests decides which refusal is given: version 2 with a nil thread id is
  // reported as a newer schema, not as an invalid request.
  if (request.supported_schema_version != 1) return kChatNewerSchema;
  if (request.thread_id.is_nil() || !chat::is_revision_text(request.expected_revision)) return kChatMutationInvalid;
  // A present but nil owner is still an Agent's start, so it is refused here even when confirmed.
  // An unconfirmed start that reaches the next test is therefore a general one.
  if (owner && (owner->is_nil() || !request.confirmed_by_builder)) return kAgentTurnUnconfirmed;
  if (!request.confirmed_by_builder) return kTurnUnconfirmed;
  return std::nullopt;
}

// The chat service checks the Agent and the chat of an Agent's start.
boost::asio::awaitable<std::expected<chat::ChatTurnStart, domain::ChatApplicationError>> owned_turn_start(
    std::shared_ptr<chat::ChatService> chat, chat::RunOwner owner, StartChatTurnRequest request,
    std::optional<chat::AttachmentClaim> claim) {
  // Not a coroutine itself: it picks the service call and returns that call's awaitable, which
  // begins to run when `start_owned_turn` awaits it. The attachment ids are not passed on, since
  // the claim stands for them.
  if (owner) {
    return chat::start_agent_turn_with_attachments(std::move(chat), *owner, request.thread_id,
                                                   std::move(request.expected_revision), std::move(request.prompt),
                                                   request.plan_action, std::move(claim));
  }
  return chat::start_turn_with_attachments(std::move(chat), request.thread_id, std::move(request.expected_revision),
                                           std::move(request.prompt), request.plan_action, std::move(claim));
}

void log_turn_started(const chat::RunOwner& owner, const core::Uuid& thread_id, const core::Uuid& run_id) {
  // An Agent's start is logged without its chat and run ids; a general one carries both.
  if (owner) {
    core::log_info("agent_chat.turn_started", {});
  } else {
    core::log_info("chat.turn_started", {{"thread_id", thread_id.to_string()}, {"run_id", run_id.to_string()}});
  }
}

// A general chat's start holds its workspace's launch admission until the
// start has returned; an Agent's start re-arms the Agent's reflection
// instead: the builder is at work again, so reflection after the Agent's
// turns resumes, even when this start is then refused.
boost::asio::awaitable<ChatTurnStartReply> start_owned_turn(std::shared_ptr<account::SignedInSession> session,
                                                            std::shared_ptr<chat::ChatService> chat,
                                                            std::shared_ptr<terminals::WorkspaceAdmission> admission,
                                                            std::shared_ptr<agents::AgentReflectionWorker> reflection,
                                                            std::shared_ptr<core::BlockingPool> pool,
                                                            chat::RunOwner owner, StartChatTurnRequest request) {
  // Comes before any effect, so a request refused for its form neither re-arms reflection nor
  // takes a workspace hold. Refusals further down leave the re-arming in place.
  if (auto refusal = turn_start_refusal(owner, request)) co_return refused(*refusal);
  std::unique_ptr<terminals::WorkspaceAdmission::Hold> admitted_launch;
  // The owner decides which collaborator is needed: `reflection` may be null for an Agent, while a
  // general start dereferences `admission` unchecked.
  if (owner) {
    if (reflection) reflection->rearm();
  } else {
    auto admitting = admit_thread_workspace(*chat, *admission, request.thread_id);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    // Kept outside the branch so that the hold lasts through the claim and the start. The early
    // returns in between release it by leaving the scope.
    admitted_launch = std::move(*admitted);
  }
  // Copied because `request` is moved into the start below, while the tracking and the log still
  // need the id.
  const core::Uuid thread_id = request.thread_id;
  // Takes the attachment ids alone out of the request; the other fields stay intact for
  // `owned_turn_start`.
  auto claiming = claim_turn_attachments(*session, *chat, *pool, thread_id, std::move(request.attachment_ids));
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::unexpected(std::move(claim.error()));

  // One effect of the signed-in session covers the start, so a sign-out
  // cannot tear the account down under a half-started turn; it ends once
  // the run counts as the account's work.
  auto entitled = session->entitle();
  auto beginning = entitled.begin_effect(*session->resources);
  // Held in an optional so that the effect can be ended by `reset` before the coroutine itself
  // ends. The inner value may be a refusal, which the next line tests before anything is started.
  std::optional<ChatEffect> effect = co_await std::move(beginning);
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));

  auto starting = owned_turn_start(chat, owner, std::move(request), std::move(*claim));
  auto started = co_await std::move(starting);
  // Released ahead of the error test, so a failed start lets go of the workspace just as a
  // successful one does, and neither the tracking nor the writing of the reply prolongs the hold.
  admitted_launch.reset();
  if (!started) co_return std::unexpected(domain::chat_command_error(started.error()));
  // Must finish before `effect.reset()`. In the other order there would be a gap in which a
  // sign-out sees neither the effect nor a recorded run.
  auto tracking = track_started_run(*session, *chat, thread_id, started->run_id);
  co_await std::move(tracking);
  effect.reset();
  log_turn_started(owner, thread_id, started->run_id);
  // Written once, straight from the run's chat: the reply goes to the
  // window as this text.
  auto writing = chat::written_turn_start(*started);
  auto written = co_await std::move(writing);
  // An error here concerns the reply alone: the run has already been started and tracked.
  if (!written) co_return std::unexpected(domain::chat_command_error(written.error()));
  co_return core::written_json(std::move(*written));
}

// An Agent's reader is told only that its request is wrong.
std::optional<domain::CommandError> updates_refusal(const chat::RunOwner& owner,
                                                    const ReadChatTurnUpdatesRequest& request) {
  if (request.supported_schema_version != 1) return kChatNewerSchema;
  // Nil ids get the same refusal for both kinds of owner; the two differ from the range tests on.
  if (request.thread_id.is_nil() || request.run_id.is_nil()) return kChatRunInvalid;
  // The sequence limit is exclusive and the wait limit inclusive: a sequence of 2^53 is refused
  // and 2^53 - 1 accepted, while a wait of 1,000 ms passes and 1,001 does not.
  const bool sequence_ok = request.after_sequence < kMaxReadSequence;
  const bool wait_ok = request.wait_ms <= kMaxReadWaitMs;
  // A wait of 1,001 gives an Agent's reader kAgentChatRunInvalid and a general one
  // kTurnWaitInvalid. If the sequence is wrong as well, the general reader hears of the sequence,
  // which is tested first.
  if (owner && (owner->is_nil() || !sequence_ok || !wait_ok)) return kAgentChatRunInvalid;
  if (!sequence_ok) return kTurnSequenceInvalid;
  if (!wait_ok) return kTurnWaitInvalid;
  return std::nullopt;
}

boost::asio::awaitable<ChatTurnUpdatesReply> read_owned_turn_updates(std::shared_ptr<account::SignedInSession> session,
                                                                     std::shared_ptr<chat::ChatService> chat,
                                                                     chat::RunOwner owner,
                                                                     ReadChatTurnUpdatesRequest request) {
  // Also bounds `wait_ms` to 1,000 before it is turned into milliseconds for the read.
  if (auto refusal = updates_refusal(owner, request)) co_return refused(*refusal);
  // The service is passed by reference; the `chat` parameter, held in this coroutine's frame,
  // keeps it alive while the read waits.
  auto reading = chat::read_updates_for_owner(*chat, owner, request.thread_id, request.run_id, request.after_sequence,
                                              std::chrono::milliseconds(request.wait_ms));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(domain::chat_command_error(read.error()));
  // The finished turn's follow-up or the start may have forgotten this run already, so
  // `forget_chat_run` has to accept a run that is no longer recorded.
  if (read->holds_finished()) co_await session->resources->forget_chat_run(request.thread_id, request.run_id);
  co_return chat::chat_turn_updates_json(*read);
}

}  // namespace

VZ_DESCRIBE(kStartTurnRequest)
VZ_DESCRIBE(kStartAgentTurnRequest)
VZ_DESCRIBE(kReadUpdatesRequest)
VZ_DESCRIBE(kReadAgentUpdatesRequest)

boost::asio::awaitable<void> FinishedRunAccounting::turn_finished(chat::FinishedChatTurn turn) {
  // An unset lookup and one that returns null both mean there is no account to keep books for. The
  // local shared pointer keeps the resources alive across the await, even if the account lets go
  // of them meanwhile.
  std::shared_ptr<account::AuthenticatedResources> resources = resources_ ? resources_() : nullptr;
  if (resources) co_await resources->forget_chat_run(turn.thread->id, turn.run_id);
}

boost::asio::awaitable<ChatTurnStartReply> start_chat_turn_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<terminals::WorkspaceAdmission> admission, std::shared_ptr<core::BlockingPool> pool,
    StartChatTurnRequest request) {
  // No owner and no reflection worker, which sends the start down the workspace branch;
  // `admission` must therefore not be null.
  return start_owned_turn(std::move(session), std::move(chat), std::move(admission), nullptr, std::move(pool),
                          std::nullopt, std::move(request));
}

boost::asio::awaitable<ChatTurnStartReply> start_agent_chat_turn_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    std::shared_ptr<agents::AgentReflectionWorker> reflection, std::shared_ptr<core::BlockingPool> pool,
    StartAgentChatTurnRequest request) {
  // Becomes the owner even when nil. It is then a present owner with a nil id, which
  // `turn_start_refusal` rejects, rather than an absent one, which would start a general chat's
  // turn.
  const core::Uuid agent_id = request.agent_id;
  // `admission` is null here because the owner branch does not touch it: an Agent's start takes no
  // workspace hold in this code.
  return start_owned_turn(std::move(session), std::move(chat), nullptr, std::move(reflection), std::move(pool),
                          agent_id,
                          {.plan_action = request.plan_action,
                           .supported_schema_version = request.supported_schema_version,
                           .thread_id = request.thread_id,
                           .expected_revision = std::move(request.expected_revision),
                           .prompt = std::move(request.prompt),
                           .confirmed_by_builder = request.confirmed_by_builder,
                           .attachment_ids = std::move(request.attachment_ids)});
}

boost::asio::awaitable<ChatTurnUpdatesReply> read_chat_turn_updates_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ReadChatTurnUpdatesRequest request) {
  // Without an owner, a wrong sequence and a wrong wait are refused with messages of their own.
  return read_owned_turn_updates(std::move(session), std::move(chat), std::nullopt, request);
}

boost::asio::awaitable<ChatTurnUpdatesReply> read_agent_chat_turn_updates_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<chat::ChatService> chat,
    ReadAgentChatTurnUpdatesRequest request) {
  // As with the start, a nil Agent id stays a present owner, and `updates_refusal` turns it down
  // instead of reading the run as a general chat's.
  return read_owned_turn_updates(std::move(session), std::move(chat), request.agent_id,
                                 {.supported_schema_version = request.supported_schema_version,
                                  .thread_id = request.thread_id,
                                  .run_id = request.run_id,
                                  .after_sequence = request.after_sequence,
                                  .wait_ms = request.wait_ms});
}

}  // namespace vz::chat_commands
