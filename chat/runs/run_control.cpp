#include "chat/runs/run_control.hpp"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agents/process/provider_process.hpp"
#include "chat/runs/chat_event_application.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/agent_sessions.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/run_update_signal.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/clock.hpp"

namespace vz::chat {

namespace {

namespace asio = boost::asio;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;

// Ends the program's tree unless the turn finished within the grace. No
// lock is held while it waits.
asio::awaitable<void> end_unstopped_program(std::shared_ptr<ChatService> service, std::shared_ptr<ActiveChatRun> run) {
  co_await service->clock().sleep_for(kStopGrace);
  {
    auto state = co_await run->state.lock();
    if (state->finished) co_return;
  }
  // The slot stays locked until the tree is gone; the driver takes the
  // program out once it has seen it exit.
  auto slot = co_await run->process.lock();
  if (*slot) (void)co_await (*slot)->terminate_process_tree();
}

}  // namespace

asio::awaitable<std::expected<void, ChatApplicationError>> cancel_turn_for_owner(std::shared_ptr<ChatService> service,
                                                                                 RunOwner owner, core::Uuid thread_id,
                                                                                 core::Uuid run_id) {
  if (thread_id.is_nil() || run_id.is_nil()) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The chat run request is invalid."));
  }
  auto found = co_await service->run_for_pair(thread_id, run_id);
  if (!found) co_return std::unexpected(found.error());
  std::shared_ptr<ActiveChatRun> run = std::move(*found);
  {
    auto state = co_await run->state.lock();
    if (auto valid = state->thread.validate_scoped(); !valid) {
      co_return std::unexpected(chat_error(std::move(valid.error())));
    }
    if (!run_owned_by(state->thread, owner)) co_return std::unexpected(chat_not_found());
    if (state->finished) co_return std::expected<void, ChatApplicationError>{};
    service->cancel_title(thread_id);
    state->stop_requested = true;
  }

  // A protocol turn is stopped by its session, which ends the agent when the
  // turn is still open 3 seconds later. The slot stays locked meanwhile, so
  // no other session can take its place.
  {
    auto slot = co_await run->acp_session.lock();
    if (std::shared_ptr<HeldAgentSession> session = *slot) co_return co_await session->cancel();
  }

  // No program yet: the launcher sees the mark before it prompts.
  std::shared_ptr<agents::ProviderProcess> process;
  {
    auto slot = co_await run->process.lock();
    process = *slot;
  }
  if (!process) co_return std::expected<void, ChatApplicationError>{};
  auto interrupted = co_await process->interrupt();
  process.reset();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  (void)service->start_task(executor, end_unstopped_program(service, run), "chat.stop_grace");
  if (!interrupted)
    co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable));
  co_return std::expected<void, ChatApplicationError>{};
}

namespace {

// Marks the run stopped by the quit and stops its turn: the protocol
// session's, or the program's whole tree. False for a run already ended.
asio::awaitable<bool> stop_for_quit(ChatService& service, ActiveChatRun& run) {
  {
    auto state = co_await run.state.lock();
    if (state->finished) co_return false;
    service.cancel_title(run.thread_id);
    state->stop_requested = true;
    state->stop_cause = RunStopCause::Quit;
  }
  {
    auto slot = co_await run.acp_session.lock();
    if (std::shared_ptr<HeldAgentSession> session = *slot) {
      (void)co_await session->cancel();
      co_return true;
    }
  }
  auto slot = co_await run.process.lock();
  if (std::shared_ptr<agents::ProviderProcess> process = *slot) {
    (void)co_await process->interrupt();
    (void)co_await process->terminate_process_tree();
  }
  co_return true;
}

// Waits until the run has finished or the deadline has passed.
asio::awaitable<void> wait_finished(const core::Clock& clock, ActiveChatRun& run, core::SteadyTime deadline) {
  for (;;) {
    std::shared_ptr<RunUpdateSignal> signal;
    std::uint64_t seen = 0;
    {
      auto state = co_await run.state.lock();
      if (state->finished) co_return;
      signal = state->update_signal;
      seen = signal->version();
    }
    auto woken = co_await core::with_deadline<std::uint64_t>(clock, deadline, signal->changed_since(seen));
    if (!woken) co_return;
  }
}

}  // namespace

asio::awaitable<void> stop_turns_for_quit(std::shared_ptr<ChatService> service, std::chrono::milliseconds bound) {
  const core::SteadyTime deadline = service->clock().now_monotonic() + bound;
  std::vector<std::shared_ptr<ActiveChatRun>> stopped;
  auto listing = service->live_chat_runs();
  const std::vector<domain::LiveChatRun> live = co_await std::move(listing);
  for (const domain::LiveChatRun& row : live) {
    std::shared_ptr<ActiveChatRun> run = co_await service->active_run_for_thread(row.thread_id);
    if (!run) continue;
    auto stopping = stop_for_quit(*service, *run);
    if (co_await std::move(stopping)) stopped.push_back(std::move(run));
  }
  for (const std::shared_ptr<ActiveChatRun>& run : stopped) {
    auto waiting = wait_finished(service->clock(), *run, deadline);
    co_await std::move(waiting);
  }
}

asio::awaitable<std::expected<void, ChatApplicationError>> remote_stop(std::shared_ptr<ChatService> service,
                                                                       core::Uuid thread_id) {
  std::shared_ptr<ActiveChatRun> run = co_await service->active_run_for_thread(thread_id);
  if (!run) co_return std::expected<void, ChatApplicationError>{};
  RunOwner owner;
  {
    auto state = co_await run->state.lock();
    owner = state->thread.profile_id;
  }
  auto cancelling = cancel_turn_for_owner(std::move(service), owner, thread_id, run->run_id);
  co_return co_await std::move(cancelling);
}

namespace {

// Gives the agent's parked request its answer, in the run's protocol session.
asio::awaitable<std::expected<void, ChatApplicationError>> answer_parked(ActiveChatRun& run, std::string request_id,
                                                                         domain::ToolApprovalDecision decision) {
  std::shared_ptr<HeldAgentSession> session;
  {
    auto slot = co_await run.acp_session.lock();
    session = *slot;
  }
  if (!session) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::RunNotFound));
  co_return co_await session->respond(std::move(request_id), decision);
}

}  // namespace

asio::awaitable<std::expected<ChatThreadView, ChatApplicationError>> respond_approval(
    ChatService& service, core::Uuid thread_id, core::Uuid run_id, std::string request_id,
    domain::ToolApprovalDecision decision) {
  if (thread_id.is_nil() || request_id.empty() || run_id.is_nil()) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The approval request is invalid."));
  }
  auto found = co_await service.run_for_pair(thread_id, run_id);
  if (!found) co_return std::unexpected(found.error());
  std::shared_ptr<ActiveChatRun> run = std::move(*found);
  const bool stopping = decision == domain::ToolApprovalDecision::DenyAndStop;
  bool stopping_already = false;
  {
    auto state = co_await run->state.lock();
    if (auto valid = state->thread.validate_scoped(); !valid) {
      co_return std::unexpected(chat_error(std::move(valid.error())));
    }
    if (!run_owned_by(state->thread, std::nullopt)) co_return std::unexpected(chat_not_found());
    if (state->finished) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::RunNotFound));
    if (!state->pending_approval || state->pending_approval->id != request_id) {
      co_return std::unexpected(ChatApplicationError::invalid_request("That approval is no longer pending."));
    }
    // Marked before the answer goes out: the agent may end its turn as soon
    // as the stop that follows the answer reaches it, and that end is the
    // builder's stop.
    stopping_already = state->stop_requested;
    if (stopping) state->stop_requested = true;
  }
  auto answered = co_await answer_parked(*run, request_id, decision);
  if (!answered) {
    if (stopping && !stopping_already) {
      auto state = co_await run->state.lock();
      state->stop_requested = false;
    }
    co_return std::unexpected(answered.error());
  }
  domain::ChatEngineEvents resolved;
  resolved.push_back(domain::ChatEngineEvent{domain::ChatEngineEvent::ApprovalResolved{request_id}});
  auto applied = co_await apply_engine_events(service, run, std::move(resolved), false);
  if (!applied) co_return std::unexpected(applied.error());
  auto state = co_await run->state.lock();
  co_return state->view();
}

}  // namespace vz::chat
