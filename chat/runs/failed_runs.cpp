// Ending runs that the system, not the engine, has to end: failed starts
// and failed runs. Either way the transcript shows one curated sentence,
// the turn is finished, the thread is stored when it can be, and what the
// run held is let go.

#include <utility>

#include "agents/process/provider_process.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/runs/chat_event_application.hpp"
#include "chat/runs/engine_event_reduction.hpp"
#include "chat/runs/failed_runs.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/agent_sessions.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/log.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {
namespace {

domain::ChatEngineEvents failure_events(std::string_view sentence) {
  return {domain::ChatEngineEvent::Failed{std::string(sentence)}, domain::ChatEngineEvent::Completed{false}};
}

// The sentence of a run's failure: the kind's, unless the run ends because
// its last batch would have taken the transcript past its caps, which the
// chat then says instead of the generic sentence.
std::string failure_sentence(const ActiveChatRunState& state, ProviderFailureKind kind) {
  const std::optional<domain::ChatApplicationError>& refused = state.refused_batch;
  if (!kind && refused && refused->kind() == domain::ChatApplicationErrorKind::InvalidRequest &&
      refused->sentence() == domain::kChatTranscriptTooLarge) {
    return std::string(domain::kChatTranscriptTooLarge);
  }
  return std::string(provider_failure_sentence(kind));
}

// The run's end without its events: when even folding the failure into the
// live state fails, the run must still end, or it would hold its chat
// forever. Pushes that fail are dropped; readers then see the thread as it
// is.
void force_finished(ActiveChatRunState& state, const core::Clock& clock) {
  using Event = ChatRuntimeEventView;
  const bool stopped = state.stop_requested;
  state.thread.status = stopped ? domain::ChatThreadStatus::Idle : domain::ChatThreadStatus::Error;
  for (domain::ChatItem& item : state.thread.items) item.streaming = false;
  state.revision.reset();
  state.failed = state.failed || !stopped;
  state.succeeded = false;
  state.pending_approval.reset();
  state.queued_approvals.clear();
  state.finished = true;
  state.finished_at = clock.now_monotonic();
  if (!state.invalidate_incremental_history()) return;
  if (!state.updates.push(Event::Status{state.thread.status})) return;
  (void)state.updates.push(Event::Finished{false, stopped});
}

}  // namespace

std::string failed_start_text(const domain::ChatApplicationError& error) {
  if (error.kind() == domain::ChatApplicationErrorKind::ProviderFailed) {
    return std::string(domain::provider_diagnostic_sentence(error.diagnostic()));
  }
  return std::string(kGenericFailureSentence);
}

boost::asio::awaitable<std::expected<ChatTurnStart, domain::ChatApplicationError>> settle_failed_start(
    ChatService& service, std::shared_ptr<ActiveChatRun> run, domain::ChatApplicationError error) {
  co_await service.register_run_if_absent(run);
  const std::string sentence = failed_start_text(error);
  auto applied = co_await apply_engine_events(service, run, failure_events(sentence), true);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return co_await service.start_result(std::move(run));
}

boost::asio::awaitable<void> fail_run_with_diagnostic(ChatService& service, std::shared_ptr<ActiveChatRun> run,
                                                      std::optional<domain::ProviderDiagnostic> kind) {
  {
    auto slot = co_await run->process.lock();
    std::shared_ptr<agents::ProviderProcess> process = std::move(*slot);
    *slot = nullptr;
    // The slot stays locked until the tree is gone, so a cancel waits.
    if (process) (void)co_await process->terminate_process_tree();
  }
  {
    // A protocol turn is cancelled at its agent; the slot stays locked
    // until the cancel is sent.
    auto slot = co_await run->acp_session.lock();
    std::shared_ptr<HeldAgentSession> session = std::move(*slot);
    *slot = nullptr;
    if (session) (void)co_await session->cancel();
  }

  std::string sentence;
  {
    auto state = co_await run->state.lock();
    sentence = failure_sentence(*state, kind);
  }
  const domain::ChatEngineEvents events = failure_events(sentence);
  auto applied = co_await apply_engine_events(service, run, events, true);
  if (!applied) {
    auto state = co_await run->state.lock();
    const bool was_finished = state->finished;
    if (!was_finished) {
      ActiveChatRunState copy = *state;
      auto folded = reduce_engine_events(copy, run->run_id, events, service.clock());
      bool settled = false;
      if (folded) settled = copy.thread.validate_scoped().has_value();
      if (settled) {
        copy.revision.reset();
        *state = std::move(copy);
      } else {
        force_finished(*state, service.clock());
      }
    }
    core::log_warn("chat.runtime_settle_failed", {{"run_id", run->run_id.to_string()}});
    // Finished in memory alone: the turn's follow-ups still run.
    if (!was_finished && state->finished) co_await settle_finished_turn(service, run, *state);
  }

  {
    auto slot = co_await run->attachment_claim.lock();
    std::optional<AttachmentClaim> claim = std::move(*slot);
    slot->reset();
  }
  auto sweeping = service.sweep_thread_attachments(run->thread_id);
  co_await std::move(sweeping);
}

}  // namespace vz::chat
