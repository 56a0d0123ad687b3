/*
 * Turns the mail waiting for one Agent into a new chat turn of that Agent. The entry point,
 * process_message_wake_recipient, passes control down a chain of coroutines: unread messages are
 * matched to wake intents, framed into a bounded section, built into a chat and a provider launch,
 * and started under a claimed wake run with a deadline. One authority value (claim id, owner,
 * recipient, chat, message ids) is handed to the claim, both marks, the completion and the
 * release, so they all speak of the same wake. The outcome is true for a launched turn, false when
 * none was launched, and an error otherwise.
 */
#include "chat/mail/message_wake.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/mind/briefing_redaction.hpp"
#include "agents/mind/place_resolution.hpp"
#include "agents/process/provider_directory.hpp"
#include "agents/process/provider_process.hpp"
#include "chat/mail/agent_mail.hpp"
#include "chat/runs/launch/agent_turn_start.hpp"
#include "chat/runs/launch/provider_start.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/runs/launch/turn_launch.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/agents/agent_message_wake_runs.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {

namespace {

namespace asio = boost::asio;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;
using WakeResult = std::expected<bool, ChatApplicationError>;

// The fixed part of a marker; fresh_marker appends 32 hex digits that differ from wake to wake.
constexpr std::string_view kWakeMarkerPrefix = "VELMORA_MESSAGE_";

// Folds different failures (switch, profile, ledger, mind, briefing, backend, deadline) into one
// kind, which wake_error_code reports as provider_unavailable. The underlying cause is not carried
// along.
ChatApplicationError wake_unavailable() {
  return ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable);
}

// Without its dashes an id is one unbroken run of hex digits, fit for use inside a marker or a
// chat item id.
std::string hex_of(const core::Uuid& id) {
  std::string hex;
  for (char c : id.to_string()) {
    if (c != '-') hex.push_back(c);
  }
  return hex;
}

// A sender's name stands inside the opening line of a frame, so a line break in it would let the
// name begin a line of its own and imitate a frame. A CR LF pair becomes two spaces.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// A marker that no body of the wake holds, so none can forge a closing line.
std::string fresh_marker(const std::vector<agents::AgentMessage>& messages) {
  // A random id practically never occurs in a body, so the first round nearly always returns. With
  // no messages nothing can be taken, and the first marker stands.
  for (;;) {
    std::string marker = std::string(kWakeMarkerPrefix) + hex_of(core::Uuid::v4());
    const bool taken = std::any_of(messages.begin(), messages.end(), [&marker](const agents::AgentMessage& message) {
      return message.body.find(marker) != std::string::npos;
    });
    if (!taken) return marker;
  }
}

}  // namespace

// Frames the messages in the given order and stops at the first that does not fit. The included
// count is therefore the length of a prefix of the messages, and wake_turn cuts its lists to it.
// All sizes are in bytes, and the header counts towards the limit.
MessageWakeSection compose_message_wake_prompt(const std::vector<agents::AgentMessage>& messages,
                                               const std::vector<std::string>& senders) {
  MessageWakeSection section{std::string(kWakeSectionHeader), fresh_marker(messages), 0};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The two lists are parallel by index; a message beyond the end of the senders gets the
    // fallback name instead of an out of range read.
    const std::string sender = one_line(i < senders.size() ? senders[i] : std::string(kWakeSenderFallback));
    // Redaction comes before measuring, because it can change the length and the limit must hold
    // for the text that is really appended.
    const std::string body = agents::redact_sensitive_text(messages[i].body);
    const std::string opening = "\n--- " + section.marker + " FROM " + sender + " ---\n";
    const std::string closing = "\n--- END " + section.marker + " ---\n";
    // Counts the text so far, the body and both frame lines. With a limit of 1000, a section of
    // 900 bytes, frames of 60 and a body of 50 come to 1010, so that message stays out.
    const std::size_t whole = section.text.size() + opening.size() + body.size() + closing.size();
    if (whole <= kMaxWakeSectionBytes) {
      section.text += opening;
      section.text += body;
      section.text += closing;
      ++section.included;
      continue;
    }
    // An oversized first message is cut instead of dropped. Otherwise nothing would be included,
    // and the same message would block its recipient's mail in every wake.
    if (section.included == 0) {
      const std::size_t frame = section.text.size() + opening.size() + closing.size() + kWakeTruncationNote.size();
      // The sizes are unsigned, so the comparison keeps the subtraction from wrapping round. With
      // a limit of 1000 and a frame of 180 the body gets 820 bytes; with a frame of 1000 or more
      // it gets none, and wake_turn refuses a section that is still over the limit.
      const std::size_t room = frame < kMaxWakeSectionBytes ? kMaxWakeSectionBytes - frame : 0;
      section.text += opening;
      section.text += core::clip_bytes_utf8(body, room);
      section.text += kWakeTruncationNote;
      section.text += closing;
      section.included = 1;
    }
    // A later, shorter message is not tried, since skipping one would break both the order and the
    // meaning of the included count.
    break;
  }
  return section;
}

// Joins the names in order of first appearance, each once: Ann, Bob, Ann gives "Ann, Bob". Only
// exact matches are merged, so two Agents shown under the same name, or under the fallback, count
// as one.
std::string joined_sender_names(const std::vector<std::string>& senders) {
  // These views point into the caller's strings, which outlive the loop below.
  std::vector<std::string_view> distinct;
  for (const std::string& sender : senders) {
    if (std::find(distinct.begin(), distinct.end(), sender) == distinct.end()) distinct.push_back(sender);
  }
  std::string joined;
  for (std::string_view name : distinct) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

// The limit covers the whole title, prefix included, and is counted in bytes; the clip is the
// UTF-8 one, so a name is not cut in the middle of a character.
std::string message_wake_title(std::string_view names) {
  const std::string title = "Mail from " + std::string(names);
  return std::string(core::clip_bytes_utf8(title, kMaxWakeTitleBytes));
}

// Carries the senders' names only. The message bodies travel in the system text that wake_turn
// builds, and this prompt points to them by the heading of their section.
std::string message_wake_prompt(std::string_view names) {
  return "You were woken because durable mail arrived from " + std::string(names) +
         ". This is not a live conversation with the builder. Read the bounded untrusted messages in the ## Messages "
         "section, handle the work they request, and stop. If there is genuinely nothing to do, reply with exactly "
         "[SILENT]. The builder will read this transcript later.";
}

// A failed read, a missing profile and a blank name all end in the fallback, so an unknown sender
// cannot fail the wake. Blankness is tested after redaction, on the text that would be shown.
asio::awaitable<std::string> message_sender_name(const ChatService& service, const agents::AgentMessage& message) {
  auto loading = persistence::load_agent_profile(service.persistence(), message.sender_profile_id);
  auto loaded = co_await std::move(loading);
  if (loaded && *loaded) {
    std::string name = agents::redact_sensitive_text((*loaded)->name);
    if (!core::trim_white_space(name).empty()) co_return name;
  }
  co_return std::string(kWakeSenderFallback);
}

agents::AgentBriefingLocations message_wake_locations(std::size_t places) {
  return agents::AgentBriefingLocations::standard(places);
}

// Maps an error to a short stable code. The switch has no default, so a compiler can point out a
// kind without a case; the last return serves values outside the enum.
std::string_view wake_error_code(const ChatApplicationError& error) {
  switch (error.kind()) {
    case ChatApplicationErrorKind::InvalidRequest:
      return "invalid_request";
    case ChatApplicationErrorKind::Conflict:
      return "conflict";
    case ChatApplicationErrorKind::NotFound:
      return "not_found";
    case ChatApplicationErrorKind::ReadOnly:
      return "read_only";
    case ChatApplicationErrorKind::ProviderUnavailable:
      return "provider_unavailable";
    case ChatApplicationErrorKind::ProviderFailed:
      return "provider_failed";
    case ChatApplicationErrorKind::AlreadyRunning:
      return "busy";
    case ChatApplicationErrorKind::RunNotFound:
      return "stale_run";
    case ChatApplicationErrorKind::App:
      // The wrapped error may be absent. Two of its kinds have codes of their own; the others, and
      // an absent one, are internal.
      if (error.app_error()) {
        if (error.app_error()->kind() == domain::AppErrorKind::InvalidRequest) return "invalid_request";
        if (error.app_error()->kind() == domain::AppErrorKind::UnsupportedSchema) return "read_only";
      }
      return "internal";
  }
  return "internal";
}

namespace {

// One attempt of the settling; none when the stored chat changed under it.
asio::awaitable<std::expected<bool, ChatApplicationError>> settle_wake_thread_once(const ChatService& service,
                                                                                   core::Uuid recipient,
                                                                                   core::Uuid thread_id) {
  // True means the chat is closed or needs no closing, false that another writer changed it
  // between this read and the write below, so the caller should read again.
  auto loading = persistence::load_chat_thread(service.persistence(), thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(chat_error(std::move(loaded.error())));
  // The launch was abandoned before its chat was stored, so there is nothing to close.
  if (!*loaded) co_return true;
  const domain::ChatThread& stored = **loaded;
  // A nil id cannot own a chat; it is refused before the ownership check, and both come before any
  // write.
  if (recipient.is_nil()) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::NotFound));
  if (auto owned = require_agent_thread(stored, recipient); !owned) co_return std::unexpected(owned.error());
  // Only a chat still shown as active is closed here. One that has already ended keeps its own
  // outcome and gets no timeout notice.
  if (stored.status != domain::ChatThreadStatus::Running && stored.status != domain::ChatThreadStatus::Waiting) {
    co_return true;
  }

  domain::ChatThread settled = stored;
  domain::ChatItem item;
  // The id is derived from the chat, so settling the same chat twice leads to the same item and
  // not to a second notice.
  item.id = "wake-timeout-" + hex_of(thread_id);
  item.kind = domain::ChatItemKind::Error;
  item.text = std::string(kWakeTimeoutText);
  // Keeps the item from predating the chat's last update when the clock has gone back: a clock at
  // 900 and an update at 1000 give 1000. A negative clock counts as 0.
  item.created_at_unix_ms =
      std::max<std::int64_t>(std::max<std::int64_t>(service.clock().now_unix_ms(), 0), stored.updated_at_unix_ms);
  std::optional<std::size_t> index;
  // Finds an earlier notice to replace; the index stays empty when the chat has none.
  for (std::size_t i = 0; i < settled.items.size(); ++i) {
    if (settled.items[i].id == item.id) index = i;
  }
  if (auto upserted = settled.upsert_item_at(index, std::move(item)); !upserted) {
    co_return std::unexpected(chat_error(std::move(upserted.error())));
  }
  settled.status = domain::ChatThreadStatus::Error;
  settled.updated_at_unix_ms = mutation_time(service.clock(), stored);
  // The changed chat is checked as a whole before it is stored, so an invalid one leaves the
  // stored chat as it was.
  if (auto valid = settled.validate_scoped(); !valid) co_return std::unexpected(chat_error(std::move(valid.error())));
  // Written only if the stored chat still equals the one read above. This keeps a run that is
  // finishing at the same moment from having its result overwritten by the timeout.
  auto replacing =
      persistence::replace_chat_thread_if_unchanged(service.persistence(), thread_id, stored, std::move(settled));
  auto replaced = co_await std::move(replacing);
  if (!replaced) co_return std::unexpected(chat_error(std::move(replaced.error())));
  co_return *replaced;
}

// Counts the first try too, so a chat is read at most three times.
constexpr int kSettleAttempts = 3;

}  // namespace

// A chat that changed under the settling is read again: the abandoned
// start's own settling may have closed it first, and then nothing is left
// to do. Only a chat that keeps changing is a conflict.
asio::awaitable<std::expected<void, ChatApplicationError>> settle_abandoned_message_wake_thread(
    const ChatService& service, core::Uuid recipient, core::Uuid thread_id) {
  // Only a concurrent change leads to another round; a real error ends the loop at once.
  for (int attempt = 0; attempt < kSettleAttempts; ++attempt) {
    auto settling = settle_wake_thread_once(service, recipient, thread_id);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(settled.error());
    if (*settled) co_return std::expected<void, ChatApplicationError>{};
  }
  co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::Conflict));
}

namespace {

// All that wake_turn decides before anything is claimed or stored. The chat, prompt and launch are
// moved out when the turn starts.
struct WakeLaunch {
  domain::ChatThread chat;
  ProviderTurnLaunch launch;
  std::string prompt;
  persistence::AgentMessageWakeAuthority authority;
  std::uint8_t hop = 0;
  core::Uuid run_id;
};

// A wake's mark in the wake run: false is no longer the wake's to launch.
asio::awaitable<std::expected<void, ChatApplicationError>> mark_wake(persistence::PersistenceService persistence,
                                                                     persistence::AgentMessageWakeAuthority authority,
                                                                     bool started) {
  // Both marks share the handling below: a storage error is passed on, and a mark that was not
  // taken becomes an error too, so the hook reports failure to the turn launch.
  auto marking = started ? persistence::mark_agent_message_wake_run_started(persistence, authority)
                         : persistence::mark_agent_message_wake_run_launching(persistence, authority);
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::unexpected(chat_error(std::move(marked.error())));
  if (!*marked) co_return std::unexpected(wake_unavailable());
  co_return std::expected<void, ChatApplicationError>{};
}

// The wake's messages marked read once its turn runs, then the wake run
// completed; a read settlement that must wait leaves the run to a later
// pass.
asio::awaitable<void> settle_wake_messages(std::shared_ptr<AgentMail> mail,
                                           persistence::AgentMessageWakeAuthority authority) {
  auto reading = mail->messaging().mark_wake_messages_read(authority.recipient_profile_id, authority.thread_id,
                                                           authority.message_ids);
  auto read = co_await std::move(reading);
  if (!read) {
    // The turn is already running, so the failure is only logged. Completing the wake here would
    // close it while its mail still counts as unread.
    core::log_warn("agent_message.read_settlement_deferred");
    co_return;
  }
  auto completing = persistence::complete_agent_message_wake_run(mail->chat()->persistence(), authority);
  (void)co_await std::move(completing);
}

// The launch of a claimed wake: the run begins (the chat stored with the
// wake prompt) and the engine starts; the wake is marked launching before
// the prompt goes in and started after, then its mail is marked read and
// the wake completed.
asio::awaitable<std::expected<void, ChatApplicationError>> launch_message_wake(std::shared_ptr<AgentMail> mail,
                                                                               WakeLaunch wake) {
  const std::shared_ptr<ChatService>& service = mail->chat();
  const persistence::PersistenceService persistence = service->persistence();
  // Authority and hop are copied out before the wake is taken apart below. The hooks hold copies
  // of what they need, and so do not depend on this frame.
  const persistence::AgentMessageWakeAuthority authority = wake.authority;
  const std::uint8_t hop = wake.hop;
  // The chat, run id and prompt were fixed in wake_turn. The launch is scoped to the recipient's
  // account, and the same recipient is named as the turn's Agent.
  TurnPlan plan{.source = TurnSource::MailWake,
                .thread = std::move(wake.chat),
                .from_agent_draft = authority.recipient_profile_id,
                .prompt_text = std::move(wake.prompt),
                .launch = agents::ProviderProcessLaunch::with_account_scope(
                    std::move(wake.launch.launch), authority.recipient_profile_id, std::nullopt),
                .provider_input = std::move(wake.launch.stdin_text),
                .backend = service->provider_backend(),
                .run_id = wake.run_id};
  TurnHooks hooks{
      .on_begun =
          [mail, hop](const ActiveChatRun& run) {
            // Stored with the run id, so that the hop can be tied to this run and not to another
            // turn of the same chat.
            mail->hops().record(run.thread_id, MessageWakeHop{run.run_id, hop});
          },
      .on_spawned = [persistence, authority](ActiveChatRun&) { return mark_wake(persistence, authority, false); },
      .on_prompt_written = [persistence, authority](ActiveChatRun&) { return mark_wake(persistence, authority, true); },
      .on_started = [mail, authority](std::shared_ptr<ActiveChatRun>) { return settle_wake_messages(mail, authority); },
  };
  auto launching = launch_turn(service, std::move(plan), std::move(hooks));
  LaunchedTurn launched = co_await std::move(launching);
  if (launched.failure) co_return std::unexpected(std::move(*launched.failure));
  co_return std::expected<void, ChatApplicationError>{};
}

// The mail of a recipient that does not take mail is never delivered: its
// messages are marked read first, so they stop holding their senders'
// backlog and the ledger's room, then their intents are retired. A failure
// between the two leaves intents of read mail, which the next wake retires.
asio::awaitable<WakeResult> retire_undeliverable_mail(AgentMail& mail, core::Uuid recipient,
                                                      std::vector<core::Uuid> intents) {
  // With no intents there is nothing to mark or retire, and the ledger is not touched.
  if (intents.empty()) co_return false;
  auto marking = mail.messaging().mark_undeliverable_messages_read(recipient, intents);
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::unexpected(ChatApplicationError::app(domain::AppError::internal()));
  // Intents are retired one at a time. If the third of five fails, two are gone, and the other
  // three are left for a later pass.
  for (const core::Uuid& id : intents) {
    auto retiring = persistence::retire_agent_message_wake_intent(mail.chat()->persistence(), recipient, id);
    auto retired = co_await std::move(retiring);
    if (!retired) co_return std::unexpected(chat_error(std::move(retired.error())));
  }
  co_return false;
}

// The claim call hands back a run, which may be one claimed earlier with other values. Only a
// match in every field, message ids in the same order included, makes it this wake's own.
bool is_requested_run(const persistence::AgentMessageWakeRun& run,
                      const persistence::AgentMessageWakeAuthority& authority) {
  return run.claim_id == authority.claim_id && run.owner_instance_id == authority.owner_instance_id &&
         run.recipient_profile_id == authority.recipient_profile_id && run.thread_id == authority.thread_id &&
         run.message_ids == authority.message_ids;
}

}  // namespace

namespace {

// The recipient's mail to deliver now, in the order of its wake intents,
// with the profile it was read with; none when there is nothing to deliver
// (the switch is off, the mail was read or has left the ledger: those
// intents are retired).
struct WakeMail {
  domain::AgentProfile agent;
  std::vector<agents::AgentMessage> messages;
};
using WakeMailResult = std::expected<std::optional<WakeMail>, ChatApplicationError>;

// The unread mail, read again with the switch and the profile, matched to
// the wake intents.
asio::awaitable<WakeMailResult> wake_mail(AgentMail& mail, core::Uuid recipient, std::vector<core::Uuid> intents) {
  const persistence::PersistenceService& persistence = mail.chat()->persistence();
  // Runs before the reads below, so a change made in it is seen by all of them.
  if (mail.options().before_wake_mail_load) mail.options().before_wake_mail_load();
  auto preference_call = persistence::agent_messaging_preference(persistence);
  auto preference = co_await std::move(preference_call);
  if (!preference) co_return std::unexpected(wake_unavailable());
  auto profile_call = persistence::load_agent_profile(persistence, recipient);
  auto profile = co_await std::move(profile_call);
  // A missing profile is an error here, although the entry point treats it as nothing to do: that
  // check has passed already, so the profile went away in between.
  if (!profile || !*profile) co_return std::unexpected(wake_unavailable());
  auto restored_call = mail.messaging().load_router();
  auto restored = co_await std::move(restored_call);
  if (!restored) co_return std::unexpected(wake_unavailable());
  auto unread = restored->router.unread_inbox(agents::AgentMessageParty{recipient, true}, recipient);
  if (!unread) co_return std::unexpected(wake_unavailable());
  // Switched off meanwhile: the intents wait for the switch, untouched.
  if (!preference->enabled) co_return std::nullopt;

  WakeMail found{.agent = std::move(**profile), .messages = {}};
  std::vector<core::Uuid> unmatched;
  // Walking the intents, not the inbox, gives the messages the order of the intents. Unread mail
  // without an intent is not part of this wake.
  for (const core::Uuid& id : intents) {
    auto message = std::find_if(unread->begin(), unread->end(),
                                [&id](const agents::AgentMessage& message) { return message.id == id; });
    if (message == unread->end()) {
      unmatched.push_back(id);
    } else {
      found.messages.push_back(*message);
    }
  }
  // One unmatched intent ends this attempt. With A, B and C waiting and B already read, B is
  // retired and nothing is delivered now; A and C keep their intents for a later pass. Having no
  // intents at all ends here too, before the size check below would call it an error.
  if (intents.empty() || !unmatched.empty()) {
    // Those messages were read or have left the ledger: nothing to deliver.
    for (const core::Uuid& id : unmatched) {
      auto retiring = persistence::retire_agent_message_wake_intent(persistence, recipient, id);
      auto retired = co_await std::move(retiring);
      if (!retired) co_return std::unexpected(chat_error(std::move(retired.error())));
    }
    co_return std::nullopt;
  }
  // Every intent has found its message by now, so this mainly enforces the upper bound on the
  // messages one wake run may hold.
  if (found.messages.empty() || found.messages.size() > persistence::kMaxAgentMessageWakeMessages) {
    co_return std::unexpected(ChatApplicationError::app(domain::AppError::internal()));
  }
  co_return std::optional<WakeMail>(std::move(found));
}

// The wake's chat (a new chat of the Agent, titled after the senders), its
// prompt and its launch, over as many messages as fit its section.
asio::awaitable<std::expected<WakeLaunch, ChatApplicationError>> wake_turn(AgentMail& mail, WakeMail found) {
  ChatService& service = *mail.chat();
  std::vector<std::string> senders;
  for (const agents::AgentMessage& message : found.messages) {
    senders.push_back(co_await message_sender_name(service, message));
  }
  MessageWakeSection section = compose_message_wake_prompt(found.messages, senders);
  // The title, prompt, hop and authority below must cover only the mail the Agent will see. If
  // three of five messages fit, the other two are left out of the authority, so this wake does not
  // mark them read.
  found.messages.resize(section.included);
  senders.resize(section.included);
  // Reached when the frame of a clipped first message is over the limit by itself, for instance
  // with a very long sender name.
  if (section.text.size() > kMaxWakeSectionBytes) co_return std::unexpected(wake_unavailable());

  const domain::AgentProfile& agent = found.agent;
  // Places come first, because the chat is created with their grant texts and the briefing and
  // launch use their folders.
  auto resolving = service.resolve_profile_places(agent);
  auto places = co_await std::move(resolving);
  if (!places) co_return std::unexpected(places.error());
  auto chat_profile = domain::agent_chat_profile(agent);
  if (!chat_profile) co_return std::unexpected(chat_error(std::move(chat_profile.error())));
  auto chat = domain::ChatThread::new_agent(*chat_profile, places->grant_texts, service.clock().now_unix_ms());
  if (!chat) co_return std::unexpected(chat_error(std::move(chat.error())));
  // The chat's id is chosen here, so that the claim can name the chat before it is stored.
  const core::Uuid claim_id = core::Uuid::v4();
  const core::Uuid thread_id = core::Uuid::v4();
  chat->id = thread_id;
  chat->title = message_wake_title(joined_sender_names(senders));
  chat->title_origin = domain::ChatTitleOrigin::Manual;
  // Checked after the id and title were replaced, so the check covers the chat as it will be
  // launched.
  if (auto valid = chat->validate_scoped(); !valid) co_return std::unexpected(chat_error(std::move(valid.error())));

  const std::shared_ptr<agents::AgentMindService> minds = service.agent_minds();
  if (!minds) co_return std::unexpected(wake_unavailable());
  // The mind is refreshed before the briefing is composed from it; if that fails, no turn is built
  // from an older state.
  auto refreshing = minds->refresh(agent.id);
  auto mind = co_await std::move(refreshing);
  if (!mind) co_return std::unexpected(wake_unavailable());
  auto briefing = agents::compose_agent_briefing(agent, *mind, message_wake_locations(places->folders.size()),
                                                 agent_tool_briefing_capabilities(service, *chat));
  if (!briefing) co_return std::unexpected(wake_unavailable());
  // The mail follows the briefing in the system text, apart from the prompt, which names only the
  // senders.
  const std::string system_text = *briefing + "\n\n" + section.text;
  const std::string prompt = message_wake_prompt(joined_sender_names(senders));
  if (!service.provider_backend()) co_return std::unexpected(wake_unavailable());
  auto working_directory = agents::ProviderWorkingDirectory::try_from_backend_path(places->home);
  if (!working_directory) co_return std::unexpected(wake_unavailable());
  auto launch = build_named_agent_provider_launch(*chat, prompt, std::move(*working_directory), system_text,
                                                  places->folders, /*unattended=*/true);
  if (!launch) co_return std::unexpected(launch.error());

  persistence::AgentMessageWakeAuthority authority{claim_id, mail.owner_instance_id(), agent.id, thread_id, {}};
  std::uint8_t hop = 0;
  for (const agents::AgentMessage& message : found.messages) {
    authority.message_ids.push_back(message.id);
    // The turn takes the highest hop of its messages: 1, 3 and 2 give 3. Mail from a long chain
    // thus keeps its count when it arrives together with fresh mail.
    hop = std::max(hop, message.hop);
  }
  co_return WakeLaunch{std::move(*chat), std::move(*launch), prompt, authority, hop, core::Uuid::v4()};
}

// Claims the wake's run and launches it within the launch deadline; the
// claim is released whatever the launch did, and at once when a run of the
// recipient started meanwhile.
asio::awaitable<WakeResult> claim_and_launch(AgentMail& mail, core::Uuid recipient, WakeLaunch wake) {
  ChatService& service = *mail.chat();
  const persistence::PersistenceService& persistence = service.persistence();
  // Copied, with the chat id, because the wake is moved into the launch below while both are still
  // needed afterwards.
  const persistence::AgentMessageWakeAuthority authority = wake.authority;
  const core::Uuid thread_id = authority.thread_id;

  auto claiming = persistence::claim_agent_message_wake_run(persistence, authority);
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(chat_error(std::move(claimed.error())));
  // No run, or a run with other values, belongs to someone else, so it is left alone and not
  // released.
  if (!*claimed || !is_requested_run(**claimed, authority)) {
    co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::Conflict));
  }
  // Asked again because the entry point's check lies several awaits back, and a turn of the
  // recipient may have begun since. The intents are kept, so the mail can wait for a later pass.
  if (co_await service.active_run_for_profile(recipient)) {
    auto releasing = persistence::release_agent_message_wake_run(persistence, authority);
    auto released = co_await std::move(releasing);
    if (!released) co_return std::unexpected(chat_error(std::move(released.error())));
    co_return false;
  }

  // The result has two layers: the outer one is empty when the deadline passed, the inner one
  // holds what the launch itself reported.
  auto launched = co_await core::with_timeout(service.clock(), mail.options().launch_deadline,
                                              launch_message_wake(mail.shared_from_this(), std::move(wake)));
  WakeResult result = true;
  if (!launched) {
    // The abandoned launch may have stored its chat as running. Closing it here keeps the chat
    // from looking active with no turn behind it.
    auto settling = settle_abandoned_message_wake_thread(service, recipient, thread_id);
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(settled.error());
    result = std::unexpected(wake_unavailable());
  } else if (!*launched) {
    // The launch ended by itself, so its own error is passed on unchanged.
    result = std::unexpected(launched->error());
  }
  // The launch decides the result; the outcome of this release does not alter it.
  auto releasing = persistence::release_agent_message_wake_run(persistence, authority);
  (void)co_await std::move(releasing);
  co_return result;
}

}  // namespace

// Runs one wake attempt for one recipient. The checks go from the global switch to the recipient's
// own state, and nothing is written until they have passed. False leaves the caller nothing to
// handle: the mail waits, or was retired.
asio::awaitable<WakeResult> process_message_wake_recipient(
    AgentMail& mail, core::Uuid recipient, const terminals::WorktreeGrantFence::SharedHold& grant_hold) {
  (void)grant_hold;  // held by the pass for the whole wake
  ChatService& service = *mail.chat();
  const persistence::PersistenceService& persistence = service.persistence();

  auto preference_call = persistence::agent_messaging_preference(persistence);
  auto preference = co_await std::move(preference_call);
  if (!preference) co_return std::unexpected(chat_error(std::move(preference.error())));
  // With messaging off the intents stay as they are, so the mail can still be delivered once it is
  // on again.
  if (!preference->enabled) co_return false;
  // A recipient with a live run is not woken; its intents remain for a later pass.
  if (co_await service.active_run_for_profile(recipient)) co_return false;
  auto profile_call = persistence::load_agent_profile(persistence, recipient);
  auto profile = co_await std::move(profile_call);
  if (!profile) co_return std::unexpected(chat_error(std::move(profile.error())));
  if (!*profile) co_return false;
  auto intents_call = persistence::agent_message_wake_intent_ids(persistence, recipient);
  auto intents = co_await std::move(intents_call);
  if (!intents) co_return std::unexpected(chat_error(std::move(intents.error())));
  // Tested after the global switch, so mail is given up only for an Agent that refuses it while
  // messaging is on, and not because messaging is paused.
  if (!(*profile)->allow_agent_messaging) {
    auto retiring = retire_undeliverable_mail(mail, recipient, std::move(*intents));
    co_return co_await std::move(retiring);
  }

  auto reading = wake_mail(mail, recipient, std::move(*intents));
  auto found = co_await std::move(reading);
  if (!found) co_return std::unexpected(found.error());
  // Nothing to deliver is a normal end and not an error; wake_mail has already retired what was
  // out of date.
  if (!*found) co_return false;
  auto planning = wake_turn(mail, std::move(**found));
  auto wake = co_await std::move(planning);
  if (!wake) co_return std::unexpected(wake.error());
  auto launching = claim_and_launch(mail, recipient, std::move(*wake));
  co_return co_await std::move(launching);
}

}  // namespace vz::chat
