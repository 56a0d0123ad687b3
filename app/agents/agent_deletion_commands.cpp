/*
 * Deletes one agent after the user confirms it, and finishes removing home folders that earlier
 * deletions left behind. The command body checks the request, loads the profile under one session
 * effect, releases that effect while the dialog is open, then takes a second effect for the
 * deletion itself. The profile loaded before the dialog is handed to the delete, so an agent that
 * changed meanwhile is refused, not removed. Once the database delete has succeeded, nothing later
 * turns the reply into a failure; leftover folder work is only reported as pending. The command
 * and the reconcile pass share one cleanup routine.
 */
#include "app/agents/agent_deletion_commands.hpp"

#include <utility>
#include <vector>

#include "agents/mind/agent_mind.hpp"
#include "app/agents/agent_command_frame.hpp"
#include "app/agents/agent_request_checks.hpp"
#include "app/app_services.hpp"
#include "app/app_state.hpp"
#include "app/commands/command_scope.hpp"
#include "app/shell/dialogs.hpp"
#include "app/workspaces/dialog_answer.hpp"
#include "app/workspaces/workspace_desk.hpp"
#include "chat/chat_attachment_store.hpp"
#include "libs/core/async_mutex.hpp"
#include "libs/core/json_codec.hpp"
#include "libs/core/log.hpp"
#include "persistence/agent_deletion.hpp"
#include "persistence/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::app::agent_commands {
namespace {

namespace codec = core::codec;

// Only maps the two JSON keys onto the struct. Whether the version is supported and the id is not
// nil is decided in delete_agent_profile_body.
constexpr auto kDeleteProfileRequest = codec::record<DeleteAgentProfileRequest>(
    "DeleteAgentProfileRequest", codec::Policy{.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &DeleteAgentProfileRequest::supported_schema_version),
    codec::field("agentId", &DeleteAgentProfileRequest::agent_id));

constexpr domain::CommandError kConfirmationBusy{"confirmation_busy",
                                                 "Finish the open deletion confirmation before trying again."};
constexpr domain::CommandError kDeletionConfirmationFailed{"confirmation_failed",
                                                           "Velmora could not complete the deletion confirmation."};
constexpr domain::CommandError kProfileConflict{
    "agent_profile_conflict", "This agent changed while the confirmation was open. Review it and try again."};

// Three replies are built from this: declined (deleted false, pending false), deleted with the
// home folder gone (true, false), and deleted with cleanup left over (true, true). Declining is
// thus an ordinary answer, not a failure.
core::Json deletion_view(const core::Uuid& agent, bool deleted, bool cleanup_pending) {
  core::Json out = core::Json::object();
  out["schemaVersion"] = 1;
  out["agentId"] = agent.to_string();
  out["deleted"] = deleted;
  out["cleanupPending"] = cleanup_pending;
  return out;
}

}  // namespace

std::expected<DeleteAgentProfileRequest, core::JsonError> read_delete_agent_profile_request(const core::Json& value,
                                                                                            const std::string& path) {
  return kDeleteProfileRequest.read(value, path);
}

std::string_view agent_mind_audit_code(vz::agents::AgentMindErrorKind kind) {
  using K = vz::agents::AgentMindErrorKind;
  // There is no default label, so a compiler with switch warnings on can point out a newly added
  // kind. The return after the switch covers values outside the enumerators.
  switch (kind) {
    case K::InvalidAgent: return "invalid_agent";
    case K::InvalidSkillId: return "invalid_skill_id";
    case K::InvalidMemoryLimit: return "invalid_memory_limit";
    case K::UnsafePath: return "unsafe_path";
    case K::Unreadable: return "unreadable";
    case K::TooLarge: return "too_large";
    case K::OverBudget: return "over_budget";
    case K::EmptySkillOverwrite: return "empty_skill_overwrite";
    case K::Conflict: return "conflict";
    case K::TooManySkills: return "too_many_skills";
    case K::InvalidSkill: return "invalid_skill";
    case K::Io: return "io";
    case K::BackgroundTask: return "background_task";
    case K::CredentialRefused: return "credential_refused";
  }
  return "io";
}

boost::asio::awaitable<bool> complete_agent_home_cleanup(persistence::PersistenceService persistence,
                                                         std::shared_ptr<vz::agents::AgentMindService> minds,
                                                         core::Uuid agent_id) {
  // Without a mind service nothing can remove the folder, so the queue row is left alone and the
  // cleanup counts as pending.
  if (!minds) co_return true;
  auto forgetting = minds->forget(agent_id);
  auto forgotten = co_await std::move(forgetting);
  if (!forgotten) {
    core::log_warn("agent.home_cleanup_deferred", {{"agent_id", agent_id.to_string()},
                                                   {"error_code", agent_mind_audit_code(forgotten.error().kind)}});
    co_return true;
  }
  // The row goes only after the folder. In the opposite order, a failed folder removal would leave
  // nothing in the queue to retry it.
  auto completing = persistence::complete_agent_home_deletion(persistence, agent_id);
  auto completed = co_await std::move(completing);
  if (!completed) {
    core::log_warn("agent.home_cleanup_ack_deferred", {{"agent_id", agent_id.to_string()}});
    co_return true;
  }
  co_return false;
}

boost::asio::awaitable<void> reconcile_pending_agent_home_deletions(persistence::PersistenceService persistence,
                                                                    std::shared_ptr<vz::agents::AgentMindService> minds) {
  auto listing = persistence::pending_agent_home_deletions(persistence);
  auto pending = co_await std::move(listing);
  if (!pending) {
    core::log_warn("agent.home_cleanup_reconcile_failed");
    co_return;
  }
  // One home's result is ignored on purpose: a failure is already logged and its row stays queued,
  // so the remaining homes still get their turn.
  for (const core::Uuid& agent_id : *pending) {
    auto cleaning = complete_agent_home_cleanup(persistence, minds, agent_id);
    (void)co_await std::move(cleaning);
  }
}

boost::asio::awaitable<std::expected<core::Json, domain::CommandFailure>> delete_agent_profile_body(
    commands::CommandScope& scope, std::shared_ptr<AppServices> services, DeleteAgentProfileRequest request) {
  using Reply = std::expected<core::Json, domain::CommandFailure>;
  if (request.agent_id.is_nil()) co_return Reply(std::unexpect, kAgentInvalid);
  if (request.supported_schema_version != 1) co_return Reply(std::unexpect, kAgentStateNewer);
  // Issued once, before the dialog, and used for both effects, so the second one is checked
  // against the entitlement this command started with.
  auto entitled = account::EntitledCommand::issue(services->sign_in);
  // try_lock does not wait: a second deletion is answered with confirmation_busy at once instead
  // of lining up another dialog. The guard lives in the coroutine frame, so it is held through the
  // deletion and cleanup as well.
  std::optional<core::AsyncMutex::Guard> gate = services->deletion_confirmation_gate->try_lock();
  if (!gate) co_return Reply(std::unexpect, kConfirmationBusy);

  // Declared outside the block because it must outlive the first effect: it supplies the name in
  // the dialog title and later the state the delete compares against.
  domain::AgentProfile confirmed;
  {
    auto beginning = begin_agent_effect(*services, entitled);
    auto effect = co_await std::move(beginning);
    if (!effect) co_return Reply(std::unexpect, std::move(effect.error()));
    auto requiring = require_agent_profile(services->persistence, request.agent_id);
    auto profile = co_await std::move(requiring);
    if (!profile) co_return Reply(std::unexpect, std::move(profile.error()));
    confirmed = std::move(*profile);
  }  // No effect is held while the dialog is open: a sign-out need not wait for the builder.

  workspaces::DialogAnswer<bool> answer;
  shell::Dialogs* dialogs = services->workspace_desk ? services->workspace_desk->dialogs : nullptr;
  if (dialogs != nullptr) {
    dialogs->confirm_action(
        shell::ConfirmRequest{.kind = shell::MessageKind::Warning,
                              .title = "Delete \"" + confirmed.name + "\"?",
                              .text = "Its chats, everything it remembered, and the skills it wrote go with it. "
                                      "Sessions it already launched keep running.",
                              .confirm_label = "Delete",
                              .cancel_label = "Cancel"},
        answer.sender());
  }
  auto receiving = answer.received();
  const std::optional<bool> chosen = co_await std::move(receiving);
  // No value means the dialog gave no answer, which is an error; a value of false means the user
  // declined, which is handled below.
  if (!chosen) co_return Reply(std::unexpect, kDeletionConfirmationFailed);

  // The session may have ended while the dialog was open, so a new effect is needed before
  // anything is deleted. It comes before the look at the choice, so a failure here is returned
  // even when the user declined.
  auto beginning = begin_agent_effect(*services, entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return Reply(std::unexpect, std::move(effect.error()));
  if (!*chosen) co_return deletion_view(request.agent_id, false, false);

  core::BlockingPool& pool = scope.app().blocking_pool();
  std::vector<core::Uuid> threads;
  if (services->chat_attachments) {
    // The threads are collected before the delete, while the database can still tie a thread to
    // this agent. The callback keeps a failed lookup (no value) apart from a plain no.
    auto asking = services->chat_attachments->profile_threads(
        pool, [persistence = services->persistence, agent = request.agent_id](core::Uuid thread) -> std::optional<bool> {
          auto belongs = persistence::chat_attachment_thread_belongs_to_profile(persistence, thread, agent);
          if (!belongs) return std::nullopt;
          return *belongs;
        });
    threads = co_await std::move(asking);
  }

  auto deleting = persistence::delete_confirmed_agent_profile(services->persistence, confirmed, scope.app().clock());
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return Reply(std::unexpect, deleted.error());
  // The agent was edited while the dialog was open, so the user agreed to something else; nothing
  // is swept or cleaned up.
  if (*deleted == persistence::AgentDeletion::Changed) co_return Reply(std::unexpect, kProfileConflict);
  if (*deleted == persistence::AgentDeletion::Missing) co_return Reply(std::unexpect, kAgentGone);

  // Sweeping waits until the delete has succeeded, so a refused delete leaves the attachments
  // untouched. Without an attachment store the list is empty, and the pointer is not used.
  for (const core::Uuid& thread : threads) {
    auto sweeping = services->chat_attachments->sweep(pool, stored_chat_mentions(services->persistence), thread);
    co_await std::move(sweeping);
  }
  auto cleaning = complete_agent_home_cleanup(services->persistence, services->agent_minds, request.agent_id);
  const bool cleanup_pending = co_await std::move(cleaning);
  core::log_info("agent.deleted", {{"agent_id", request.agent_id.to_string()}, {"cleanup_pending", cleanup_pending}});
  co_return deletion_view(request.agent_id, true, cleanup_pending);
}

}  // namespace vz::app::agent_commands
