/*
 * Checks a request to start a chat turn, works out where and with what text it runs, and hands it
 * to one of two launchers. The prompt is checked first, then the thread is looked up under the
 * service's thread lock, and the guard travels into the launch with the thread. Threads on an ACP
 * engine leave for their own launcher midway; the others go on to have a provider launch built. A
 * refusal returns an error before any run begins, except for a workspace whose folder can't be
 * resolved, which begins a run and fails it so that the chat shows why.
 */
#include "chat/runs/general_turn_start.hpp"

#include <utility>

#include "agents/process/provider_directory.hpp"
#include "chat/acp/acp_turn_launch.hpp"
#include "chat/attachments/chat_attachment_error.hpp"
#include "chat/runs/chat_workspace.hpp"
#include "chat/runs/provider_turn_launch.hpp"
#include "chat/service/chat_revision.hpp"
#include "libs/core/async_mutex.hpp"
#include "libs/core/unicode.hpp"

namespace vz::chat {

namespace {

using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;
using StartResult = std::expected<ChatTurnStart, ChatApplicationError>;

// One error for a full run table, an absent backend and an unset folder setting, so callers can't
// tell these apart.
ChatApplicationError turn_start_unavailable() {
  return ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable);
}

// Refuses C0 controls, DEL and C1 controls but lets tab, line feed and carriage return through:
// U+000A passes, U+001B and U+0085 don't. The callback's return only skips one scalar, so the scan
// runs to the end and the flag keeps any hit.
bool turn_prompt_control_free(std::string_view text) {
  bool clean = true;
  core::for_each_scalar(text, [&](char32_t scalar) {
    if (scalar == U'\t' || scalar == U'\n' || scalar == U'\r') return;
    if (scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F)) clean = false;
  });
  return clean;
}

bool is_command_line_engine(AgentEngine engine) {
  return engine == AgentEngine::ClaudeCode || engine == AgentEngine::Codex;
}

}  // namespace

// Returns the trimmed prompt, which is the text the limits apply to, so surrounding white space
// doesn't count against them. UTF-8 validity comes first because the later steps decode the text.
std::expected<std::string, ChatApplicationError> checked_turn_prompt(std::string_view prompt, bool has_attachments) {
  const auto invalid = [] { return ChatApplicationError::invalid_request("The chat prompt is invalid."); };
  if (!core::is_valid_utf8(prompt)) return std::unexpected(invalid());
  std::string_view trimmed = core::trim_white_space(prompt);
  // Blank text is replaced only when there are attachments; without them it stays empty and is
  // refused on the next line.
  if (trimmed.empty() && has_attachments) trimmed = kAttachmentsOnlyPrompt;
  // size() counts bytes, so this bounds the text before the costlier grapheme count walks it.
  if (trimmed.empty() || trimmed.size() > kMaxTurnPromptBytes) return std::unexpected(invalid());
  if (!core::grapheme_count_at_most(trimmed, kMaxTurnPromptGraphemes)) return std::unexpected(invalid());
  if (!turn_prompt_control_free(trimmed)) return std::unexpected(invalid());
  return std::string(trimmed);
}

// Parameters are taken by value so that they live in the coroutine frame across suspensions.
boost::asio::awaitable<StartResult> start_turn_with_attachments(
    std::shared_ptr<ChatService> service, core::Uuid thread_id, std::string expected_revision, std::string prompt,
    std::optional<domain::ChatPlanAction> plan_action, std::optional<AttachmentClaim> claim, TurnDeadlines deadlines,
    AcpTurnLimits acp_limits) {
  if (auto valid = check_revision_text(expected_revision); !valid) co_return std::unexpected(valid.error());
  auto checked_prompt = checked_turn_prompt(prompt, claim.has_value());
  if (!checked_prompt) co_return std::unexpected(checked_prompt.error());

  // Held from the active-run check until the launch takes the guard over, so two starts for one
  // thread can't both pass that check.
  core::AsyncMutex::Guard thread_lock = co_await service->thread_lock().lock();
  co_await service->prune_runs();
  if (co_await service->active_run_for_thread(thread_id)) {
    co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::AlreadyRunning));
  }
  // With kMaxLiveRuns runs already live, the next start is refused.
  if (co_await service->active_run_count() >= kMaxLiveRuns) co_return std::unexpected(turn_start_unavailable());

  // Two layers: the outer one is an error, the inner one is empty when the thread is no draft and
  // must be loaded from the store.
  auto draft = service->transient_thread(thread_id);
  if (!draft) co_return std::unexpected(draft.error());
  const bool from_draft = draft->has_value();
  domain::ChatThread thread;
  if (from_draft) {
    thread = std::move(**draft);
  } else {
    auto loaded = co_await service->load_persisted_general(thread_id);
    if (!loaded) co_return std::unexpected(loaded.error());
    thread = std::move(*loaded);
  }
  if (auto same = require_revision(thread, expected_revision); !same) co_return std::unexpected(same.error());
  // The thread itself can carry an active turn even when no run is registered for it, so this is
  // checked apart from the run lookup above.
  if (thread.has_active_turn()) {
    co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::AlreadyRunning));
  }

  std::string prepared = std::move(*checked_prompt);
  // The plan action's result replaces the user's text both in the turn's prompt and in what the
  // engine receives.
  if (plan_action) {
    auto planned = thread.prepare_plan_action(*plan_action, prepared);
    if (!planned) co_return std::unexpected(chat_error(std::move(planned.error())));
    prepared = std::move(*planned);
  }

  std::shared_ptr<agents::ProviderProcessBackend> backend = service->provider_backend();
  if (!backend) co_return std::unexpected(turn_start_unavailable());
  const core::Uuid run_id = core::Uuid::v4();

  std::optional<agents::ProviderWorkingDirectory> folder;
  std::string briefing;
  if (!thread.workspace_id) {
    if (!service->default_working_directory()) co_return std::unexpected(turn_start_unavailable());
    folder = *service->default_working_directory();
  } else {
    if (!service->workspace_folder_base()) co_return std::unexpected(turn_start_unavailable());
    folder =
        co_await resolve_workspace_cwd(service->persistence(), *service->workspace_folder_base(), *thread.workspace_id);
    if (!folder) {
      // The turn is refused without a program: the prompt and the reason
      // both appear in the chat.
      auto beginning = begin_run(*service, std::move(thread), from_draft, prepared, claim, run_id);
      auto begun = co_await std::move(beginning);
      if (!begun) co_return std::unexpected(begun.error());
      // The run has begun by now, so the lock is let go rather than held while the failure is
      // settled.
      thread_lock.release();
      ChatApplicationError missing =
          ChatApplicationError::provider_failed(domain::ProviderDiagnostic::WorkspaceMissing);
      auto settling = service->settle_failed_start(*begun, std::move(missing));
      co_return co_await std::move(settling);
    }
    if (!folder->is_native() && !is_command_line_engine(thread.provider)) {
      if (std::holds_alternative<agents::SshPlacement>(folder->placement())) {
        co_return std::unexpected(ChatApplicationError::invalid_request("SSH chat supports Claude Code and Codex."));
      }
      co_return std::unexpected(ChatApplicationError::invalid_request("WSL chat supports Claude Code and Codex."));
    }
    // An SSH folder's path belongs to another host, so the briefing is made without it.
    if (std::holds_alternative<agents::SshPlacement>(folder->placement())) {
      briefing = thread_briefing_text(false, false);
    } else {
      briefing = thread_briefing_for_root(folder->path());
    }
  }
  // This also keeps claims out of the ACP branch below, which has no place to pass one on.
  if (claim && (!folder->is_native() || !is_command_line_engine(thread.provider))) {
    co_return std::unexpected(
        ChatApplicationError::invalid_request("Attachments require a local Claude Code or Codex conversation."));
  }
  if (is_acp_engine(thread.provider)) {
    // Thread, prompt, folder, backend and lock are moved out here, so this branch must return.
    AcpResolvedTurn resolved{.thread = std::move(thread),
                             .from_general_draft = from_draft,
                             .prompt_text = std::move(prepared),
                             .working_directory = std::move(*folder),
                             .briefing = std::move(briefing),
                             .backend = std::move(backend),
                             .run_id = run_id,
                             .thread_lock = std::move(thread_lock),
                             .limits = acp_limits};
    auto launching = launch_acp_turn(service, std::move(resolved));
    co_return co_await std::move(launching);
  }

  if (auto general = require_general_thread(thread); !general) co_return std::unexpected(general.error());
  // A separate copy: attachment text is added for the engine alone, while prepared stays the
  // prompt handed on as the turn's own.
  std::string engine_prompt = prepared;
  std::vector<std::filesystem::path> exposed;
  if (claim) {
    auto with_attachments = claim->provider_prompt(prepared);
    if (!with_attachments) {
      co_return std::unexpected(
          ChatApplicationError::invalid_request(domain::StaticSentence::from_table(message(with_attachments.error()))));
    }
    engine_prompt = std::move(*with_attachments);
    exposed = claim->folders();
  }
  // A thread without a workspace gets here with no briefing set.
  if (briefing.empty()) briefing = kGeneralConversationBriefing;
  // Must come before the plan is filled, which moves the thread and the claim away.
  auto launch = build_provider_launch_with_briefing(thread, engine_prompt, std::move(*folder), briefing, exposed);
  if (!launch) co_return std::unexpected(launch.error());

  // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
  TurnPlan plan{.source = TurnSource::GeneralChat,
                .thread = std::move(thread),
                        .from_general_draft = from_draft,
                        .prompt_text = std::move(prepared),
                        .claim = std::move(claim),
                        .launch = std::move(launch->launch),
                        .provider_input = std::move(launch->stdin_text),
                        .backend = std::move(backend),
                        .run_id = run_id,
                        .thread_lock = std::move(thread_lock),
                        .deadlines = deadlines};
  auto launching = launch_chat_turn(service, std::move(plan));
  co_return co_await std::move(launching);
}

}  // namespace vz::chat
