/*
 * Carries one deletion from request to reply as a single coroutine, in stages whose order matters.
 * The request is checked and the program-wide gate taken; the profile is then read under a short
 * effect and shown in the dialog. After the answer a second effect begins and covers listing the
 * chats, the delete, the attachment sweeps and the home cleanup. The same profile value passes
 * from the first read through the dialog into the delete, which lets the delete notice a change
 * made in between. Small helpers each handle one stage and hand failures back as values.
 */
#include "chat/commands/agent_deletion_commands.hpp"

#include <utility>
#include <vector>

#include "agents/commands/agent_command_frame.hpp"
#include "agents/commands/agent_request_checks.hpp"
#include "agents/mind/agent_mind.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/commands/archived_chat_commands.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_deletion.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "platform/desktop/dialogs.hpp"

namespace vz::agent_commands {
namespace {

namespace codec = core::codec;

// With positional values allowed, the order of these fields is part of the request format: the
// schema version comes first, then the agent id. Swapping them would break callers that send an
// array.
constexpr auto kDeleteProfileRequest = codec::record<DeleteAgentProfileRequest>(
    "DeleteAgentProfileRequest", codec::Policy{.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &DeleteAgentProfileRequest::supported_schema_version),
    codec::field("agentId", &DeleteAgentProfileRequest::agent_id));

// Answered at once when another deletion already holds the gate; the second request isn't queued.
constexpr domain::CommandError kConfirmationBusy{"confirmation_busy",
                                                 "Finish the open deletion confirmation before trying again."};
// Means that no answer came back, which is kept apart from an answer of no.
constexpr domain::CommandError kDeletionConfirmationFailed{"confirmation_failed",
                                                           "Velmora could not complete the deletion confirmation."};
// Sent when the delete reports Changed, so the builder confirms again with the current profile in
// view.
constexpr domain::CommandError kProfileConflict{
    "agent_profile_conflict", "This agent changed while the confirmation was open. Review it and try again."};

constexpr auto kDeletionView = codec::record<AgentDeletionView>(
    "AgentDeletion", codec::field("schemaVersion", &AgentDeletionView::schema_version),
    codec::field("agentId", &AgentDeletionView::agent_id), codec::field("deleted", &AgentDeletionView::deleted),
    codec::field("cleanupPending", &AgentDeletionView::cleanup_pending));

// The body builds two kinds of reply here: a declined dialog gives deleted false and
// cleanup_pending false, while a completed deletion gives deleted true with whatever the home
// cleanup reported.
AgentDeletionView deletion_view(const core::Uuid& agent, bool deleted, bool cleanup_pending) {
  return AgentDeletionView{
      .schema_version = 1, .agent_id = agent, .deleted = deleted, .cleanup_pending = cleanup_pending};
}

}  // namespace

VZ_DESCRIBE(kDeletionView)

VZ_DESCRIBE(kDeleteProfileRequest)

std::expected<DeleteAgentProfileRequest, core::JsonError> read_delete_agent_profile_request(const core::Json& value,
                                                                                            const std::string& path) {
  return kDeleteProfileRequest.read(value, path);
}

namespace {

using DeletionReply = std::expected<AgentDeletionView, domain::CommandFailure>;

// The profile the builder is asked about, read under an effect that ends
// before the dialog opens: a sign-out need not wait for the builder.
boost::asio::awaitable<std::expected<domain::AgentProfile, domain::CommandFailure>> profile_to_confirm(
    const account::SignedInSession& session, account::EntitledCommand& entitled,
    const persistence::PersistenceService& persistence, core::Uuid agent) {
  // The effect is a local of this coroutine, so it lasts until the profile has been read and is
  // released on return. Moving it into the caller would hold it for as long as the dialog stays
  // open.
  auto beginning = begin_agent_effect(session, entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  auto requiring = require_agent_profile(persistence, agent);
  co_return co_await std::move(requiring);
}

// The builder's answer; nothing when no answer could be had.
boost::asio::awaitable<std::optional<bool>> confirm_deletion(const AgentDeletionConfirmation& confirmation,
                                                             const domain::AgentProfile& profile) {
  // Both parameters are references used across a suspension, so the caller has to keep them alive
  // until the answer arrives. The body does so with its own shared pointer and its local profile.
  platform::DialogAnswer<bool> answer;
  // Either the callback or the pointer it returns may be empty. No question is asked then, and no
  // sender is taken from the answer before it is awaited.
  platform::Dialogs* dialogs = confirmation.dialogs ? confirmation.dialogs() : nullptr;
  if (dialogs != nullptr) {
    dialogs->confirm_action(
        platform::ConfirmRequest{.kind = platform::MessageKind::Warning,
                                 .title = "Delete \"" + profile.name + "\"?",
                                 .text = "Its chats, everything it remembered, and the skills it wrote go with it. "
                                         "Sessions it already launched keep running.",
                                 .confirm_label = "Delete",
                                 .cancel_label = "Cancel"},
        answer.sender());
  }
  auto receiving = answer.received();
  co_return co_await std::move(receiving);
}

// The chats whose attachments the deletion leaves without an owner.
boost::asio::awaitable<std::vector<core::Uuid>> profile_attachment_threads(
    chat::ChatAttachmentStore& attachments, core::BlockingPool& pool,
    const persistence::PersistenceService& persistence, core::Uuid agent) {
  // The callback holds its own copy of the persistence service and the agent id, so it doesn't
  // depend on the reference parameter.
  auto asking =
      attachments.profile_threads(pool, [database = persistence, agent](core::Uuid thread) -> std::optional<bool> {
        auto belongs = persistence::chat_attachment_thread_belongs_to_profile(database, thread, agent);
        // A failed lookup stays distinct from a chat that belongs to someone else: the first gives
        // nullopt, the second false.
        if (!belongs) return std::nullopt;
        return *belongs;
      });
  co_return co_await std::move(asking);
}

// Turns the outcome of the delete into a refusal, or nullopt when the deletion went through. The
// failed result has to be tested first, because the later lines dereference it.
std::optional<domain::CommandFailure> deletion_refusal(
    const persistence::DbResult<persistence::AgentDeletion>& deleted) {
  if (!deleted) return domain::CommandFailure(deleted.error());
  if (*deleted == persistence::AgentDeletion::Changed) return domain::CommandFailure(kProfileConflict);
  if (*deleted == persistence::AgentDeletion::Missing) return domain::CommandFailure(kAgentGone);
  return std::nullopt;
}

}  // namespace

// The services arrive as shared pointers held by value, so they stay alive in the coroutine frame
// while it is suspended, including the time the dialog is open.
boost::asio::awaitable<DeletionReply> delete_agent_profile_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<AgentDeletionConfirmation> confirmation, std::shared_ptr<chat::ChatAttachmentStore> attachments,
    std::shared_ptr<vz::agents::AgentMindService> minds, std::shared_ptr<core::BlockingPool> pool,
    std::shared_ptr<const core::Clock> clock, DeleteAgentProfileRequest request) {
  // These checks come before the session or the gate is touched. The id is tested first, so a nil
  // id with schema version 2 answers kAgentInvalid, not kAgentStateNewer.
  if (request.agent_id.is_nil()) co_return DeletionReply(std::unexpect, kAgentInvalid);
  if (request.supported_schema_version != 1) co_return DeletionReply(std::unexpect, kAgentStateNewer);
  // Taken once, before the dialog, and used for both effects, so the work after the answer runs
  // under the entitlement the command started with.
  auto entitled = session->entitle();
  // The guard lives until this coroutine ends, so the gate covers the delete and the cleanup as
  // well as the dialog. The early returns below release it too.
  std::optional<core::AsyncMutex::Guard> gate = confirmation->gate->try_lock();
  if (!gate) co_return DeletionReply(std::unexpect, kConfirmationBusy);

  auto reading = profile_to_confirm(*session, entitled, *persistence, request.agent_id);
  auto confirmed = co_await std::move(reading);
  if (!confirmed) co_return DeletionReply(std::unexpect, std::move(confirmed.error()));
  auto confirming = confirm_deletion(*confirmation, *confirmed);
  const std::optional<bool> chosen = co_await std::move(confirming);
  // An empty optional is a failure, whereas false is a valid answer handled further down.
  if (!chosen) co_return DeletionReply(std::unexpect, kDeletionConfirmationFailed);

  // The first effect ended with the profile read, so a new one is needed before anything is
  // changed. It begins before the answer is looked at, which means that even a declined deletion
  // reports an error if the effect can't begin.
  auto beginning = begin_agent_effect(*session, entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return DeletionReply(std::unexpect, std::move(effect.error()));
  // Declining counts as a successful command whose reply says deleted is false.
  if (!*chosen) co_return deletion_view(request.agent_id, false, false);

  // The chats have to be listed before the delete, since membership is looked up in the database
  // and the delete takes the chats away.
  auto asking = profile_attachment_threads(*attachments, *pool, *persistence, request.agent_id);
  const std::vector<core::Uuid> threads = co_await std::move(asking);
  // Passes the whole profile that was shown, not just its id, because the comparison needs the
  // values the builder saw.
  auto deleting = persistence::delete_confirmed_agent_profile(*persistence, *confirmed, *clock);
  auto deleted = co_await std::move(deleting);
  // Returning here leaves the attachments and the home folder untouched when nothing was deleted.
  if (auto refused = deletion_refusal(deleted)) co_return DeletionReply(std::unexpect, std::move(*refused));

  // Sweeping follows the delete, so the mention lookup no longer finds the removed chats. Three
  // chats mean three sweeps awaited in turn, and their results don't affect the reply.
  for (const core::Uuid& thread : threads) {
    auto sweeping = attachments->sweep(*pool, chat_commands::stored_chat_mentions(*persistence), thread);
    co_await std::move(sweeping);
  }
  // A folder that is still queued doesn't undo the deletion: the reply keeps deleted true and sets
  // cleanup_pending.
  auto cleaning = complete_agent_home_cleanup(*persistence, std::move(minds), request.agent_id);
  const bool cleanup_pending = co_await std::move(cleaning);
  core::log_info("agent.deleted", {{"agent_id", request.agent_id.to_string()}, {"cleanup_pending", cleanup_pending}});
  co_return deletion_view(request.agent_id, true, cleanup_pending);
}

}  // namespace vz::agent_commands
