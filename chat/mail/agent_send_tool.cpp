/*
 * Carries out an Agent's `agent_send` tool call, from checking the caller to the JSON answer.
 * execute_agent_send() ties the call to a live run and gathers the context, then send_from_tool()
 * takes MESSAGE_LEDGER_LOCK and keeps it until it returns. Under that lock a stored receipt
 * answers a repeated call; otherwise both parties are checked and the send is attempted up to
 * three times. Each attempt loads the ledger, routes the message in memory and hands ledger,
 * receipt and wake intent to a single save that goes through only if the revision has not moved.
 */
#include "chat/mail/agent_send_tool.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "agents/mind/credential_guard.hpp"
#include "chat/mail/agent_mail.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/agents/agent_message_ledger_store.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/agents/agent_tool_context.hpp"

namespace vz::chat {

namespace {

using agents::AgentMessagingError;
using agents::AgentSendDisposition;
using agents::AgentSendOutcome;
using agents::AgentToolExecutorError;
using SendResult = agents::MessagingResult<AgentSendOutcome>;

// Attempts can fail even under MESSAGE_LEDGER_LOCK, because not every writer takes it: an inbox
// page that meets a damaged ledger replaces it without the lock.
constexpr int kSendAttempts = 3;

std::unexpected<AgentMessagingError> refused(AgentMessagingError error) { return std::unexpected(error); }

// The one profile whose normalised name is `normalized`; none for an empty
// name or any other number of matches.
const domain::AgentProfile* unique_recipient(const std::vector<domain::AgentProfile>& profiles,
                                             const std::string& normalized) {
  // Names made only of spaces and hyphens all normalise to nothing, so without this a call to "-"
  // could reach an Agent named "--".
  if (normalized.empty()) return nullptr;
  const domain::AgentProfile* match = nullptr;
  for (const domain::AgentProfile& profile : profiles) {
    if (agents::normalized_agent_name(profile.name) != normalized) continue;
    // "Research Bot" and "research-bot" both normalise to "research-bot". With two such Agents the
    // name is ambiguous, and no recipient is better than the wrong one.
    if (match != nullptr) return nullptr;
    match = &profile;
  }
  return match;
}

// The intent, the capability and the context must name the same run, Agent and thread; the
// capability id doubles as the run id. A capability for reflection may not send at all.
// send_from_tool() relies on the last condition when it reads the call with std::get, which would
// throw for another kind of call.
bool authority_holds(const agents::AgentToolIntent& intent, const agents::AgentToolCapability& capability,
                     const AgentSendContext& context) {
  return !capability.reflection && intent.capability_id == capability.capability_id &&
         intent.agent_id == capability.agent_id && intent.thread_id == capability.thread_id &&
         intent.capability_id == context.run_id && intent.agent_id == context.sender_profile_id &&
         intent.thread_id == context.sender_thread_id && intent.schema_version == agents::kAgentToolSchemaVersion &&
         std::holds_alternative<agents::tool_call::AgentSend>(intent.call);
}

// A stored receipt against the call: the same send replays, anything else
// under its key is a conflict.
SendResult replay_decision(const persistence::AgentMessageSendReceipt& receipt, const AgentSendContext& context,
                           const core::Uuid& recipient, const std::string& digest) {
  // The digest brings in what the receipt does not hold as fields, the hop and the body. The same
  // key with "hi" changed to "hi!" is therefore a conflict and not a replay.
  if (receipt.sender_profile_id == context.sender_profile_id && receipt.sender_thread_id == context.sender_thread_id &&
      receipt.recipient_profile_id == recipient && receipt.input_digest == digest) {
    return AgentSendOutcome{AgentSendDisposition::Replayed, receipt.message_id};
  }
  return refused(AgentMessagingError::Conflict);
}

// The trimmed body, or why it cannot be sent.
agents::MessagingResult<std::string> prepared_body(std::string_view message) {
  // Trimming is more than tidiness: a restore refuses a ledger with white space at either end of a
  // body, so a single untrimmed message saved here would get the whole ledger set aside at a later
  // load. The limits below apply to the trimmed text.
  const std::string_view trimmed = core::trim_white_space(message);
  if (trimmed.size() > agents::kMaxMessageBodyBytes || trimmed.find('\0') != std::string_view::npos ||
      core::scalar_count(trimmed) > agents::kMaxMessageBodyCharacters) {
    return refused(AgentMessagingError::Full);
  }
  // Reached by a message that was nothing but white space.
  if (trimmed.empty()) return refused(AgentMessagingError::Internal);
  return std::string(trimmed);
}

// Who sends to whom, once both may: the sender's profile and the
// recipient as a party of the ledger.
struct SendParties {
  domain::AgentProfile sender;
  agents::AgentMessageParty recipient;
};

// Reads everything afresh under the ledger lock instead of relying on what execute_agent_send()
// saw before it. In the results, a missing outer value is a failed read and a missing inner one a
// profile that does not exist.
boost::asio::awaitable<agents::MessagingResult<SendParties>> send_parties(const persistence::PersistenceService& persistence,
                                                                          const agents::AgentToolIntent& intent,
                                                                          const AgentSendContext& context) {
  auto sender_call = persistence::load_agent_profile(persistence, context.sender_profile_id);
  auto sender = co_await std::move(sender_call);
  if (!sender) co_return refused(AgentMessagingError::Internal);
  if (!*sender) co_return refused(AgentMessagingError::Unauthorized);
  auto profiles_call = persistence::list_agent_profiles(persistence);
  auto profiles = co_await std::move(profiles_call);
  if (!profiles) co_return refused(AgentMessagingError::Internal);
  const domain::AgentProfile* recipient = unique_recipient(
      *profiles, agents::normalized_agent_name(std::get<agents::tool_call::AgentSend>(intent.call).to));
  if (recipient == nullptr) co_return refused(AgentMessagingError::RecipientUnavailable);
  // The name was first resolved before the lock was taken. If it has since come to mean another
  // Agent, the hop and busy state in the context no longer belong to this recipient, so the call
  // is refused rather than redirected.
  if (recipient->id != context.recipient_profile_id) co_return refused(AgentMessagingError::Unauthorized);

  auto preference_call = persistence::agent_messaging_preference(persistence);
  auto preference = co_await std::move(preference_call);
  if (!preference) co_return refused(AgentMessagingError::Internal);
  // Four switches must all be on: the preference as it is now, the preference as it was when the
  // context was built, and the permission of each of the two Agents.
  if (!preference->enabled || !context.messaging_enabled || !(*sender)->allow_agent_messaging ||
      !recipient->allow_agent_messaging) {
    co_return refused(AgentMessagingError::Unavailable);
  }
  // `recipient` points into the local list of profiles, which ends with this coroutine, so its id
  // and permission are copied out.
  co_return SendParties{.sender = std::move(**sender),
                        .recipient = {recipient->id, recipient->allow_agent_messaging}};
}

// One attempt at the send: the message routed in the ledger as it is now
// and the ledger saved if no one changed it meanwhile. None: it changed;
// another attempt reads it again.
boost::asio::awaitable<std::optional<SendResult>> send_attempt(const AgentMail& mail, core::Uuid key,
                                                               std::string message, const AgentSendContext& context,
                                                               const SendParties& parties, std::string digest) {
  const persistence::PersistenceService& persistence = mail.chat()->persistence();
  const agents::AgentMessageParty& recipient_party = parties.recipient;
  // Looked up again on each attempt: if the writer that moved the revision stored a receipt for
  // this key, the call is answered from it and the message is not sent twice.
  auto receipt_call = persistence::load_agent_message_send_receipt(persistence, key);
  auto receipt = co_await std::move(receipt_call);
  if (!receipt) co_return refused(AgentMessagingError::Internal);
  if (*receipt) co_return replay_decision(**receipt, context, recipient_party.profile_id, digest);

  auto restored_call = mail.messaging().load_router_for_send();
  // Each attempt needs its own router, because the send below changes it in memory. When the save
  // is turned down, that router is dropped with its unsaved message.
  auto restored = co_await std::move(restored_call);
  if (!restored) co_return refused(AgentMessagingError::Internal);
  // New for every attempt. Repeats of a tool call are recognised by `key` and its receipt, not by
  // this one, which is why a Replayed answer from the router further down counts as an internal
  // error.
  const core::Uuid delivery_key = core::Uuid::v4();
  if (context.sender_thread_id.is_nil()) co_return refused(AgentMessagingError::Unauthorized);
  auto body = prepared_body(message);
  if (!body) co_return refused(body.error());
  if (parties.sender.id != context.sender_profile_id) co_return refused(AgentMessagingError::Unauthorized);
  if (recipient_party.profile_id.is_nil()) co_return refused(AgentMessagingError::Unauthorized);
  const agents::AgentMessageParty sender_party{parties.sender.id, parties.sender.allow_agent_messaging};

  // Being busy does not refuse the message; it decides whether the message is queued or waits for
  // a wake.
  auto sent = restored->router.send(
      context.messaging_enabled, sender_party, recipient_party,
      agents::OutgoingAgentMessage{std::move(*body), delivery_key, context.sender_thread_id, context.hop},
      context.recipient_busy ? AgentSendDisposition::Queued : AgentSendDisposition::WakePending);
  if (!sent) co_return refused(agents::map_router_error(sent.error()));
  if (sent->disposition == AgentSendDisposition::Replayed) co_return refused(AgentMessagingError::Internal);
  auto snapshot = restored->router.snapshot_json();
  if (!snapshot) co_return refused(agents::map_router_error(snapshot.error()));

  // Gathered after the send, so the new message's id is in the list along with those of messages
  // that are gone but whose replay records remain.
  std::vector<core::Uuid> replayed_ids;
  replayed_ids.reserve(restored->router.ledger().replay_records.size());
  for (const agents::ReplayRecord& record : restored->router.ledger().replay_records) {
    replayed_ids.push_back(record.message_id);
  }
  // The receipt keeps the digest and both ids, so that a later call under the same key can be
  // judged without the ledger. Replayed was ruled out above, which leaves two dispositions to map.
  const persistence::AgentMessageSendReceipt stored{
      .sender_profile_id = context.sender_profile_id,
      .sender_thread_id = context.sender_thread_id,
      .recipient_profile_id = recipient_party.profile_id,
      .input_digest = digest,
      .delivery_key = delivery_key,
      .message_id = sent->message_id,
      .disposition = sent->disposition == AgentSendDisposition::Queued
                         ? persistence::AgentMessageSendDisposition::Queued
                         : persistence::AgentMessageSendDisposition::WakeRequested};
  // A test can change the ledger here, between the load and the save, to force another attempt.
  if (mail.options().before_send_save) mail.options().before_send_save();
  auto committing = persistence::replace_agent_message_ledger_if_revision(
      persistence, restored->revision, *snapshot, key, stored,
      persistence::AgentMessageWakeIntent{sent->message_id, recipient_party.profile_id}, std::move(replayed_ids));
  auto committed = co_await std::move(committing);
  if (!committed) co_return refused(agents::map_messaging_persistence_error(committed.error()));
  // The revision had moved and nothing of this attempt was stored. An empty answer, unlike a
  // refusal, tells send_from_tool() to go round again.
  if (!*committed) co_return std::nullopt;
  // Must come after the commit, because the kept ledger stands for bytes that are really stored.
  // Both the snapshot and the router are given away here; `sent` holds its own copy of the
  // outcome.
  agents::remember_saved_ledger(std::move(*snapshot), std::move(restored->router));
  co_return *sent;
}

}  // namespace

boost::asio::awaitable<SendResult> send_from_tool(const AgentMail& mail, const agents::AgentToolIntent& intent,
                                                  const agents::AgentToolCapability& capability,
                                                  const AgentSendContext& context) {
  if (!authority_holds(intent, capability, context)) co_return refused(AgentMessagingError::Unauthorized);
  // Without a key no receipt could be found again, and a repeated call would send a second
  // message.
  if (!intent.idempotency_key || intent.idempotency_key->is_nil()) co_return refused(AgentMessagingError::Conflict);
  const core::Uuid key = *intent.idempotency_key;
  const std::string& message = std::get<agents::tool_call::AgentSend>(intent.call).message;
  // Checked before the lock and before the first database call, so a refused message is neither
  // stored nor hashed into a receipt.
  if (agents::guard_secret(message) != agents::GuardVerdict::Clean) co_return refused(AgentMessagingError::BodyRefused);

  // Held by this local until the coroutine ends, across all attempts. Of two calls with the same
  // key, the second therefore waits and then finds the receipt of the first.
  auto held = co_await agents::message_ledger_lock().lock();
  const persistence::PersistenceService& persistence = mail.chat()->persistence();
  auto owned_call =
      persistence::validate_agent_tool_context(persistence, context.sender_profile_id, context.sender_thread_id);
  auto owned = co_await std::move(owned_call);
  if (!owned) co_return refused(AgentMessagingError::Internal);
  if (!*owned) co_return refused(AgentMessagingError::Unauthorized);

  auto first_receipt_call = persistence::load_agent_message_send_receipt(persistence, key);
  auto first_receipt = co_await std::move(first_receipt_call);
  if (!first_receipt) co_return refused(AgentMessagingError::Internal);
  // Comes before the parties are checked, so a repeat is still answered when messaging has been
  // turned off since the send. The recipient is taken from the receipt, which leaves sender,
  // thread, hop and body to decide.
  if (*first_receipt) {
    const core::Uuid recipient = (*first_receipt)->recipient_profile_id;
    co_return replay_decision(**first_receipt, context, recipient,
                              agents::send_input_digest(context.sender_profile_id, context.sender_thread_id, recipient,
                                                        context.hop, message));
  }

  auto finding = send_parties(persistence, intent, context);
  auto parties = co_await std::move(finding);
  if (!parties) co_return std::unexpected(parties.error());
  // Taken over the message as the call gave it, before trimming, exactly as in the replay check
  // above. Hashing the trimmed body in one of the two places would turn a repeat into a conflict.
  const std::string digest = agents::send_input_digest(context.sender_profile_id, context.sender_thread_id,
                                                       parties->recipient.profile_id, context.hop, message);
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    auto sending = send_attempt(mail, key, message, context, *parties, digest);
    std::optional<SendResult> sent = co_await std::move(sending);
    // A refusal ends the loop just as a success does; only a moved revision leads to another
    // attempt.
    if (sent) co_return std::move(*sent);
  }
  co_return refused(AgentMessagingError::Busy);
}

// The intent and capability are taken by value so that they live in the coroutine's frame across
// every suspension; `call` and the references handed to send_from_tool() point into them. `mail`
// is a reference and must outlive the call.
boost::asio::awaitable<agents::AgentToolResult<agents::AgentToolExecution>> execute_agent_send(
    AgentMail& mail, agents::AgentToolIntent intent, agents::AgentToolCapability capability) {
  using Failure = std::unexpected<AgentToolExecutorError>;
  const auto* call = std::get_if<agents::tool_call::AgentSend>(&intent.call);
  if (call == nullptr) co_return Failure(AgentToolExecutorError::InvalidCapability);
  if (intent.capability_id != capability.capability_id || intent.agent_id != capability.agent_id ||
      intent.thread_id != capability.thread_id) {
    co_return Failure(AgentToolExecutorError::InvalidCapability);
  }
  const std::shared_ptr<ChatService>& chat = mail.chat();
  auto found_call = chat->run_for_pair(intent.thread_id, intent.capability_id);
  auto found = co_await std::move(found_call);
  if (!found) co_return Failure(AgentToolExecutorError::InvalidCapability);
  const std::shared_ptr<ActiveChatRun> run = std::move(*found);
  {
    // The block limits how long the run's state is locked: it is released before the reads below
    // and before the ledger lock is awaited.
    auto state = co_await run->state.lock();
    if (state->finished || state->thread.profile_id != intent.agent_id || run->thread_id != intent.thread_id) {
      co_return Failure(AgentToolExecutorError::InvalidCapability);
    }
  }

  const std::string normalized = agents::normalized_agent_name(call->to);
  auto profiles_call = persistence::list_agent_profiles(chat->persistence());
  auto profiles = co_await std::move(profiles_call);
  if (!profiles) co_return Failure(AgentToolExecutorError::InternalError);
  const domain::AgentProfile* recipient = unique_recipient(*profiles, normalized);
  if (recipient == nullptr) co_return Failure(AgentToolExecutorError::CapabilityUnavailable);
  const core::Uuid recipient_id = recipient->id;
  // True only for this moment, as the recipient may start or finish a run before the send. That is
  // acceptable because the value picks a disposition and grants nothing.
  const bool busy = (co_await chat->active_run_for_profile(recipient_id)) != nullptr;
  const std::uint8_t hop = mail.hops().hop_of(intent.thread_id, intent.capability_id);
  auto preference_call = persistence::agent_messaging_preference(chat->persistence());
  auto preference = co_await std::move(preference_call);
  if (!preference) co_return Failure(AgentToolExecutorError::InternalError);

  const AgentSendContext context{.recipient_busy = busy,
                                 .messaging_enabled = preference->enabled,
                                 .run_id = intent.capability_id,
                                 .sender_profile_id = intent.agent_id,
                                 .sender_thread_id = intent.thread_id,
                                 .hop = hop,
                                 .recipient_profile_id = recipient_id};
  if (context.run_id.is_nil() || context.sender_profile_id.is_nil() || context.sender_thread_id.is_nil() ||
      context.recipient_profile_id.is_nil() || run->thread_id != intent.thread_id) {
    co_return Failure(AgentToolExecutorError::InvalidCapability);
  }

  auto sending = send_from_tool(mail, intent, capability, context);
  auto sent = co_await std::move(sending);
  // The messaging error reaches the tool executor by way of its code text, so each tool code has
  // to be one that from_code() knows.
  if (!sent) co_return Failure(agents::from_code(agents::tool_code(sent.error())));
  auto rendered = agents::bounded_json(core::Json{
      {"disposition", std::string(agents::name(sent->disposition))}, {"schemaVersion", 1}, {"tool", "agent_send"}});
  if (!rendered) co_return Failure(rendered.error());
  // The flag tells the executor that this answer repeats an earlier send and that no new message
  // went out.
  co_return agents::AgentToolExecution{std::move(*rendered), sent->disposition == AgentSendDisposition::Replayed};
}

}  // namespace vz::chat
