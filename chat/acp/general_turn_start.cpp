/*
 * Carries one chat turn from request to launch in a single coroutine: check the request, take the
 * thread lock, read the chat, find its folder, then pick one of three endings. Those endings are a
 * run recorded as failed because the workspace folder is gone, an agent protocol launch, and a
 * command-line launch. The lock guard is moved into whichever ending is taken, so the chat stays
 * locked from before it is read until that ending has it. A failure before then returns an error,
 * and the guard is dropped with the coroutine.
 */
#include "chat/acp/general_turn_start.hpp"

#include <utility>

#include "agents/process/provider_directory.hpp"
#include "chat/acp/acp_turn_launch.hpp"
#include "chat/attachments/chat_attachment_error.hpp"
#include "chat/runs/failed_runs.hpp"
#include "chat/runs/launch/chat_workspace.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/service/chat_revision.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::chat {

namespace {

using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;
using StartResult = std::expected<ChatTurnStart, ChatApplicationError>;

// One answer for three gaps in the service's setup: no default folder, no workspace base, no
// provider backend. The caller cannot tell them apart.
ChatApplicationError turn_start_unavailable() {
  return ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable);
}

// Decides two things: which engines may run in a folder that is not native, and which may take
// attachments. It does not choose the launcher; is_acp_engine does that.
bool is_command_line_engine(AgentEngine engine) {
  return engine == AgentEngine::ClaudeCode || engine == AgentEngine::Codex;
}

// Where a general chat runs and what its engine is told of the folder.
struct TurnFolder {
  agents::ProviderWorkingDirectory folder;
  std::string briefing;  // empty: the general conversation's
};
// A workspace whose folder is gone: the turn is refused without a program.
struct WorkspaceMissing {};
using FolderResult = std::expected<std::variant<TurnFolder, WorkspaceMissing>, ChatApplicationError>;

// The chat's folder: the service's own for a chat of no workspace, else the
// workspace's (SSH and WSL for Claude Code and Codex only).
boost::asio::awaitable<FolderResult> turn_folder(const ChatService& service, const domain::ChatThread& thread) {
  // The empty briefing is a marker that general_turn_launch later replaces. The agent protocol
  // path passes it on still empty.
  if (!thread.workspace_id) {
    if (!service.default_working_directory()) co_return std::unexpected(turn_start_unavailable());
    co_return TurnFolder{.folder = *service.default_working_directory(), .briefing = {}};
  }
  if (!service.workspace_folder_base()) co_return std::unexpected(turn_start_unavailable());
  // The awaitable is named and then moved into co_await, as everywhere in this file; the note at
  // the TurnPlan below gives the reason.
  auto resolving = resolve_workspace_cwd(service.persistence(), *service.workspace_folder_base(), *thread.workspace_id);
  std::optional<agents::ProviderWorkingDirectory> folder = co_await std::move(resolving);
  // A value and not an error, so that the caller can record the refusal in the chat instead of
  // only returning it.
  if (!folder) co_return WorkspaceMissing{};
  const bool ssh = std::holds_alternative<agents::SshPlacement>(folder->placement());
  // Whatever is neither native nor SSH is reported as WSL. A Cursor chat over SSH gets the first
  // sentence, a Cursor chat in WSL the second, and a Codex chat passes in both.
  if (!folder->is_native() && !is_command_line_engine(thread.provider)) {
    if (ssh)
      co_return std::unexpected(ChatApplicationError::invalid_request("SSH chat supports Claude Code and Codex."));
    co_return std::unexpected(ChatApplicationError::invalid_request("WSL chat supports Claude Code and Codex."));
  }
  // The root briefing depends on the git state found at the path, so an SSH folder gets the fixed
  // text instead, the same one a plain folder without git gets. This must come before the folder
  // is moved out on the next line.
  std::string briefing = ssh ? thread_briefing_text(false, false) : thread_briefing_for_root(folder->path());
  co_return TurnFolder{.folder = std::move(*folder), .briefing = std::move(briefing)};
}

// The general draft the service holds, else the stored chat.
boost::asio::awaitable<std::expected<TurnThread, ChatApplicationError>> general_turn_thread(ChatService& service,
                                                                                            core::Uuid thread_id) {
  // Two layers: an error ends the turn, while a success holding no draft means the stored chat has
  // to be loaded.
  auto draft = service.transient_thread(thread_id);
  if (!draft) co_return std::unexpected(draft.error());
  if (draft->has_value()) {
    co_return TurnThread{.thread = std::move(**draft), .from_draft = true, .stored_mark = std::nullopt};
  }
  auto loading = service.load_marked_general(thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  // The mark comes from the same load as the thread, and the revision check needs the two to
  // match. A draft has none.
  co_return TurnThread{.thread = std::move(loaded->thread), .from_draft = false, .stored_mark = loaded->mark};
}

// The chat read under the thread lock, at the caller's revision and showing
// no turn, with the prompt its plan action makes.
struct ReadyTurnThread : TurnThread {
  std::string prompt;
};
// Takes no lock itself: the caller must already hold the thread's, or the chat could change
// between this check and the launch.
boost::asio::awaitable<std::expected<ReadyTurnThread, ChatApplicationError>> ready_turn_thread(
    ChatService& service, core::Uuid thread_id, std::string expected_revision, std::string prompt,
    std::optional<domain::ChatPlanAction> plan_action) {
  auto reading = general_turn_thread(service, thread_id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(read.error());
  if (auto idle = check_turn_thread(read->thread, expected_revision, read->stored_mark); !idle) {
    co_return std::unexpected(idle.error());
  }
  auto prepared = prepare_turn_prompt(read->thread, std::move(prompt), plan_action);
  if (!prepared) co_return std::unexpected(prepared.error());
  // The first initialiser fills the TurnThread base, the second the prompt.
  co_return ReadyTurnThread{std::move(*read), std::move(*prepared)};
}

// The turn is refused without a program: the prompt and the reason both
// appear in the chat.
boost::asio::awaitable<StartResult> refuse_missing_workspace(std::shared_ptr<ChatService> service,
                                                             domain::ChatThread thread, bool from_draft,
                                                             std::string prompt, std::optional<AttachmentClaim>& claim,
                                                             core::AsyncMutex::Guard thread_lock) {
  auto beginning = begin_run(*service, std::move(thread), from_draft, prompt, claim, core::Uuid::v4());
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(begun.error());
  // Released only once the run has begun, and before the failure is settled; otherwise the guard
  // would live until this coroutine ends.
  thread_lock.release();
  ChatApplicationError missing = ChatApplicationError::provider_failed(domain::ProviderDiagnostic::WorkspaceMissing);
  auto settling = settle_failed_start(*service, *begun, std::move(missing));
  co_return co_await std::move(settling);
}

// Takes no attachment claim, because a claim for an engine other than Claude Code or Codex has
// been refused before this is called.
AcpResolvedTurn acp_turn(domain::ChatThread thread, bool from_draft, std::string prompt, TurnFolder folder,
                         std::shared_ptr<agents::ProviderProcessBackend> backend, core::AsyncMutex::Guard thread_lock,
                         TurnDeadlines limits, std::shared_ptr<RemoteAuthority> authority) {
  return AcpResolvedTurn{.thread = std::move(thread),
                         .from_general_draft = from_draft,
                         .prompt_text = std::move(prompt),
                         .working_directory = std::move(folder.folder),
                         .briefing = std::move(folder.briefing),
                         .backend = std::move(backend),
                         .run_id = core::Uuid::v4(),
                         .thread_lock = std::move(thread_lock),
                         .authority = std::move(authority),
                         .limits = limits};
}

// A command-line engine's launch in the chat's folder, with the workspace's
// briefing or else the general conversation's.
std::expected<ProviderTurnLaunch, ChatApplicationError> general_turn_launch(const domain::ChatThread& thread,
                                                                            const std::optional<AttachmentClaim>& claim,
                                                                            const std::string& prompt,
                                                                            TurnFolder folder, bool read_only) {
  // The thread was read whole and checked (a stored chat by its load, a
  // draft when it was made), and its store checks it again before any
  // program starts: only whose chat it is is asked here.
  if (!is_general_chat(thread)) return std::unexpected(chat_not_found());
  // The engine's text combines the claim and the prompt; the plan later records the plain prompt.
  auto engine_text = VZ_TRY(engine_prompt(claim, prompt));
  if (folder.briefing.empty()) folder.briefing = kGeneralConversationBriefing;
  // Only the inner folder is moved from, so the briefing beside it can still be read in the same
  // call.
  return build_provider_launch_with_briefing(thread, engine_text.text, std::move(folder.folder), folder.briefing,
                                             engine_text.exposed, TurnAuthority{.read_only = read_only});
}

}  // namespace

// Parameters are held by value because the coroutine outlives the call expression; the shared
// pointer keeps the service alive across each suspension. A successful result does not prove that
// a program ran: a missing workspace also ends in one, with the failure shown in the chat.
boost::asio::awaitable<StartResult> start_turn_with_attachments(
    std::shared_ptr<ChatService> service, core::Uuid thread_id, std::string expected_revision, std::string prompt,
    std::optional<domain::ChatPlanAction> plan_action, std::optional<AttachmentClaim> claim, TurnDeadlines deadlines,
    std::shared_ptr<RemoteAuthority> authority) {
  // Done before locking, so a malformed request never waits for the thread. From here on the
  // checked prompt is used in place of the argument.
  auto checked_prompt = checked_turn_request(expected_revision, prompt, claim.has_value());
  if (!checked_prompt) co_return std::unexpected(checked_prompt.error());
  // Must precede the read: two starts at the same revision could otherwise both find the chat
  // idle.
  auto locking = lock_turn_start(*service, thread_id);
  auto thread_lock = co_await std::move(locking);
  if (!thread_lock) co_return std::unexpected(thread_lock.error());

  auto readying = ready_turn_thread(*service, thread_id, std::move(expected_revision), std::move(*checked_prompt),
                                    std::move(plan_action));
  auto read = co_await std::move(readying);
  if (!read) co_return std::unexpected(read.error());
  const bool from_draft = read->from_draft;
  domain::ChatThread thread = std::move(read->thread);
  // A reference into `read`, which must therefore stay alive; its stored mark is also needed for
  // the plan.
  auto& prepared = read->prompt;

  // Asked before the folder, so without a backend even a missing workspace is answered with an
  // error and no run is begun.
  std::shared_ptr<agents::ProviderProcessBackend> backend = service->provider_backend();
  if (!backend) co_return std::unexpected(turn_start_unavailable());
  auto finding = turn_folder(*service, thread);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error());
  if (std::holds_alternative<WorkspaceMissing>(*found)) {
    auto refusing = refuse_missing_workspace(service, std::move(thread), from_draft, std::move(prepared), claim,
                                             std::move(*thread_lock));
    co_return co_await std::move(refusing);
  }
  TurnFolder folder = std::get<TurnFolder>(std::move(*found));
  // Has to wait for the folder, since the engine alone does not settle it: Codex in a native
  // folder may take attachments, Codex over SSH may not, and Cursor may not in either.
  if (claim && (!folder.folder.is_native() || !is_command_line_engine(thread.provider))) {
    co_return std::unexpected(attachments_need_local_engine());
  }
  if (is_acp_engine(thread.provider)) {
    auto launching = launch_acp_turn(
        service, acp_turn(std::move(thread), from_draft, std::move(prepared), std::move(folder), std::move(backend),
                          std::move(*thread_lock), deadlines, std::move(authority)));
    co_return co_await std::move(launching);
  }
  // No authority means not read-only. The thread, claim and prompt are only lent here, because the
  // plan below moves them; the authority must likewise be asked before it is moved.
  auto launch = general_turn_launch(thread, claim, prepared, std::move(folder), authority && authority->read_only());
  if (!launch) co_return std::unexpected(launch.error());

  // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
  TurnPlan plan{.source = TurnSource::GeneralChat,
                .thread = std::move(thread),
                .stored_mark = read->stored_mark,
                .from_general_draft = from_draft,
                .prompt_text = std::move(prepared),
                .claim = std::move(claim),
                .launch = std::move(launch->launch),
                .provider_input = std::move(launch->stdin_text),
                .backend = std::move(backend),
                .run_id = core::Uuid::v4(),
                .thread_lock = std::move(*thread_lock),
                .deadlines = deadlines,
                .authority = std::move(authority)};
  auto launching = launch_chat_turn(service, std::move(plan));
  co_return co_await std::move(launching);
}

}  // namespace vz::chat
