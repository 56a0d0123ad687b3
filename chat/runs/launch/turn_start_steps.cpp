/*
 * Runs the checks that stand between a request to start a turn and the engine receiving its
 * prompt. The steps share no state of their own: each returns its value or a ChatApplicationError,
 * so a caller can stop at the first refusal. Text checks need no lock, while the thread lock from
 * lock_turn_start has to be held by the caller across the steps that follow it. The checked prompt
 * text is then passed from step to step, gaining the plan action's text first and the attachments
 * last.
 */
#include "chat/runs/launch/turn_start_steps.hpp"

#include <utility>

#include "chat/attachments/chat_attachment_error.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::chat {

namespace {

using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;

// Rejects C0 controls, DEL and the C1 range, so U+0085 fails although some text treats it as a
// line break. The caller has already established valid UTF-8.
bool turn_prompt_control_free(std::string_view text) {
  bool clean = true;
  core::for_each_scalar(text, [&](char32_t scalar) {
    if (scalar == U'\t' || scalar == U'\n' || scalar == U'\r') return;
    if (scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F)) clean = false;
  });
  return clean;
}

}  // namespace

std::expected<std::string, ChatApplicationError> checked_turn_prompt(std::string_view prompt, bool has_attachments) {
  const auto invalid = [] { return ChatApplicationError::invalid_request("The chat prompt is invalid."); };
  if (!core::is_valid_utf8(prompt)) return std::unexpected(invalid());
  // A view into the caller's buffer; only the accepted text is copied, on return.
  std::string_view trimmed = core::trim_white_space(prompt);
  // Whitespace alone counts as empty here, so "  " with attachments becomes the stock sentence and
  // without them is refused below.
  if (trimmed.empty() && has_attachments) trimmed = kAttachmentsOnlyPrompt;
  // The byte limit is inclusive and tested first, which bounds the text the grapheme count has to
  // walk.
  if (trimmed.empty() || trimmed.size() > kMaxTurnPromptBytes) return std::unexpected(invalid());
  if (!core::grapheme_count_at_most(trimmed, kMaxTurnPromptGraphemes)) return std::unexpected(invalid());
  if (!turn_prompt_control_free(trimmed)) return std::unexpected(invalid());
  return std::string(trimmed);
}

std::expected<std::string, ChatApplicationError> checked_turn_request(std::string_view expected_revision,
                                                                      std::string_view prompt, bool has_attachments) {
  VZ_TRY(check_revision_text(expected_revision));
  return checked_turn_prompt(prompt, has_attachments);
}

boost::asio::awaitable<std::expected<core::AsyncMutex::Guard, ChatApplicationError>> lock_turn_start(
    ChatService& service, core::Uuid thread_id, std::optional<core::Uuid> agent_id) {
  // Locked before the run checks, so no other start can pass them in between. Each refusal below
  // destroys the guard and releases the lock; success hands it to the caller, who keeps other
  // starts out until dropping it.
  core::AsyncMutex::Guard thread_lock = co_await service.thread_lock().lock();
  co_await service.prune_runs();
  const auto running = [] { return ChatApplicationError::plain(ChatApplicationErrorKind::AlreadyRunning); };
  if (co_await service.active_run_for_thread(thread_id)) co_return std::unexpected(running());
  if (agent_id && co_await service.active_run_for_profile(*agent_id)) co_return std::unexpected(running());
  // With 15 live runs this start may become the sixteenth; with 16 it is refused.
  if (co_await service.active_run_count() >= kMaxLiveRuns) {
    co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable));
  }
  co_return thread_lock;
}

std::expected<void, ChatApplicationError> check_turn_thread(const domain::ChatThread& thread,
                                                            std::string_view expected_revision,
                                                            const std::optional<persistence::ChatStoreMark>& stored) {
  // A missing mark or a differing digest is not yet a refusal: it only means the thread itself
  // must be compared.
  const bool stored_at_revision = stored && revision_of_digest(stored->payload_digest) == expected_revision;
  if (!stored_at_revision) VZ_TRY(require_revision(thread, expected_revision));
  if (thread.has_active_turn())
    return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::AlreadyRunning));
  return {};
}

std::expected<std::string, ChatApplicationError> prepare_turn_prompt(
    domain::ChatThread& thread, std::string prompt, const std::optional<domain::ChatPlanAction>& plan_action) {
  if (!plan_action) return prompt;
  // Changes the caller's thread as well as the text, so it belongs after check_turn_thread has
  // accepted that thread.
  auto planned = thread.prepare_plan_action(*plan_action, prompt);
  if (!planned) return std::unexpected(chat_error(std::move(planned.error())));
  return std::move(*planned);
}

std::expected<EnginePrompt, ChatApplicationError> engine_prompt(const std::optional<AttachmentClaim>& claim,
                                                                std::string prompt) {
  if (!claim) return EnginePrompt{.text = std::move(prompt), .exposed = {}};
  auto with_attachments = claim->provider_prompt(prompt);
  if (!with_attachments) {
    return std::unexpected(
        ChatApplicationError::invalid_request(domain::StaticSentence::from_table(message(with_attachments.error()))));
  }
  return EnginePrompt{.text = std::move(*with_attachments), .exposed = claim->folders()};
}

ChatApplicationError attachments_need_local_engine() {
  return ChatApplicationError::invalid_request("Attachments require a local Claude Code or Codex conversation.");
}

}  // namespace vz::chat
