#include "chat/acp/acp_turn_launch.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "chat/acp/acp_session_acquisition.hpp"
#include "chat/acp/chat_acp_runtime.hpp"
#include "chat/runs/chat_event_application.hpp"
#include "chat/runs/failed_runs.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/runs/launch/turn_launch.hpp"
#include "chat/runs/provider_failures.hpp"
#include "domain/chat/chat_plan.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
using acp::AcpAgentKind;
using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ChatRunMode;
using StartResult = std::expected<ChatTurnStart, ChatApplicationError>;

AcpAgentKind acp_kind_of(AgentEngine engine) {
  switch (engine) {
    case AgentEngine::Cursor:
      return AcpAgentKind::Cursor;
    case AgentEngine::Grok:
      return AcpAgentKind::Grok;
    default:
      return AcpAgentKind::OpenCode;
  }
}

// The prompt the agent reads: the hand-off note when the chat changed
// engines, wrapped for planning turns with the plan being revised.
std::string acp_turn_text(const domain::ChatThread& thread, std::string_view prompt) {
  std::optional<std::string> previous_plan;
  const bool new_plan =
      thread.pending_plan_action && thread.pending_plan_action->kind == domain::ChatPlanActionKind::New;
  if (!new_plan && thread.active_plan_id) {
    for (const auto& plan : thread.plans) {
      if (plan.id == *thread.active_plan_id) previous_plan = plan.markdown;
    }
  }
  return domain::planning_prompt(thread.provider_handoff_prompt(prompt), turn_is_planning(thread), previous_plan);
}

bool stop_requested(ActiveChatRunState& state) { return state.stop_requested; }

// The end of a turn whose agent may have exited: the run lets go of the
// session, and an exited agent leaves the registry so the next turn starts
// a new program.
asio::awaitable<void> release_turn_session(ChatService& service, ActiveChatRun& run, SharedAcpSession session) {
  {
    auto slot = co_await run.acp_session.lock();
    if (*slot == session) *slot = nullptr;
  }
  bool exited = true;
  {
    auto guard = co_await session->mutex().lock();
    if (acp::AcpSession* live = session->session()) exited = live->is_exited();
  }
  if (exited) co_await acp_runtime(service)->forget_if_current(run.thread_id, std::move(session));
}

// A stalled turn: its agent program and client end, the registry forgets
// the session and the run fails with the engine's stall sentence.
asio::awaitable<void> end_stalled_turn(ChatService& service, std::shared_ptr<ActiveChatRun> run,
                                       SharedAcpSession session, AgentEngine engine, const AcpTurnOutcome& outcome) {
  log_turn_stalled(FailureSurface::Chat, run->run_id, engine, outcome.went_silent, outcome.quiet_seconds);
  co_await session->end_program();
  co_await acp_runtime(service)->forget_if_current(run->thread_id, session);
  {
    auto slot = co_await run->acp_session.lock();
    if (*slot == session) *slot = nullptr;
  }
  co_await fail_run_with_diagnostic(service, std::move(run), stalled_kind(engine));
}

asio::awaitable<void> drive_acp_run(std::shared_ptr<ChatService> service, std::shared_ptr<ActiveChatRun> run,
                                    SharedAcpSession session, std::shared_ptr<acp::AcpTurnChannel> items,
                                    std::shared_ptr<RemoteAuthority> authority, TurnDeadlines deadlines) {
  AgentEngine engine = AgentEngine::OpenCode;
  {
    auto state = co_await run->state.lock();
    engine = state->thread.provider;
  }
  AcpEventSink sink = [service, run](domain::ChatEngineEvents events, bool final) -> asio::awaitable<bool> {
    auto applied = co_await apply_engine_events(*service, run, std::move(events), final);
    co_return applied.has_value();
  };
  auto driving = feed_acp_turn(items, std::move(sink), service->clock(), deadlines, std::move(authority));
  const AcpTurnOutcome outcome = co_await std::move(driving);
  items->close();

  switch (outcome.end) {
    case AcpTurnOutcome::End::Revoked:
      co_await revoke_remote_run(*service, run);
      co_return;
    case AcpTurnOutcome::End::Stalled:
      co_await end_stalled_turn(*service, std::move(run), std::move(session), engine, outcome);
      co_return;
    case AcpTurnOutcome::End::ApplyFailed:
      co_await fail_run_with_diagnostic(*service, run, kUnclassifiedFailure);
      co_await release_turn_session(*service, *run, std::move(session));
      co_return;
    case AcpTurnOutcome::End::ChannelClosed: {
      // The session let go of the turn without its last batch (it was
      // ended under the turn): the run must not stay running for ever.
      bool finished = false;
      {
        auto state = co_await run->state.lock();
        finished = state->finished;
      }
      if (!finished) co_await fail_run_with_diagnostic(*service, run, unreadable_output_kind(engine));
      co_await release_turn_session(*service, *run, std::move(session));
      co_return;
    }
    case AcpTurnOutcome::End::Finished:
    case AcpTurnOutcome::End::Stopped:
      co_await release_turn_session(*service, *run, std::move(session));
      co_return;
  }
}

}  // namespace

bool is_acp_engine(AgentEngine engine) {
  return engine == AgentEngine::Cursor || engine == AgentEngine::Grok || engine == AgentEngine::OpenCode;
}

namespace {

ChatApplicationError acp_unavailable() {
  return ChatApplicationError::plain(domain::ChatApplicationErrorKind::ProviderUnavailable);
}

// What the turn asks of the thread's protocol session: the key it must fit
// and the session to resume. A thread that moved to another engine gives
// up the session it holds.
asio::awaitable<AcpSessionRequest> acp_session_request(ChatService& service, const AcpResolvedTurn& turn,
                                                       bool read_only) {
  const domain::ChatThread& thread = turn.thread;
  const ChatRunMode run_mode = read_only ? ChatRunMode::ReadOnly : thread.mode;
  std::optional<std::string> stored_session_id;
  if (thread.needs_provider_handoff) {
    co_await acp_runtime(service)->dispose_thread(thread.id);
  } else {
    stored_session_id = thread.resume_cursor;
  }
  co_return AcpSessionRequest{
      .thread_id = thread.id,
      .key = AcpSessionKey{turn.working_directory.path(), read_only, acp_kind_of(thread.provider), run_mode},
      .working_directory = turn.working_directory,
      .backend = turn.backend,
      .model = thread.model,
      .selections = thread.provider_options,
      .stored_session_id = std::move(stored_session_id),
  };
}

// The thread's session, reused or started, unless the run was stopped
// meanwhile.
asio::awaitable<std::expected<SharedAcpSession, ChatApplicationError>> acquire_turn_session(
    ChatService& service, ActiveChatRun& run, const asio::any_io_executor& executor, AcpSessionRequest request) {
  AcpAcquisitionContext context{.runtime = acp_runtime(service),
                                .persistence = std::make_shared<persistence::PersistenceService>(service.persistence()),
                                .session_context = acp_session_context(service, executor)};
  auto acquiring = acquire_acp_session(std::move(context), std::move(request));
  auto acquired = co_await std::move(acquiring);
  if (!acquired) co_return std::unexpected(std::move(acquired.error()));
  bool stopped = false;
  {
    auto state = co_await run.state.lock();
    stopped = stop_requested(*state);
  }
  if (stopped) co_return std::unexpected(acp_unavailable());
  co_return std::move(*acquired);
}

// The turn's prompt sent over the session: its items' channel, or why it
// could not be sent (the session is then forgotten).
asio::awaitable<std::expected<std::shared_ptr<acp::AcpTurnChannel>, ChatApplicationError>> send_acp_prompt(
    ChatService& service, const SharedAcpSession& session, core::Uuid thread_id, AcpAgentKind kind,
    std::string turn_text, std::string briefing) {
  std::expected<std::shared_ptr<acp::AcpTurnChannel>, acp::AcpSessionError> prompted =
      std::unexpected(acp::AcpSessionError{acp::AcpSessionError::Closed{}});
  {
    auto lock = co_await session->mutex().lock();
    if (acp::AcpSession* live = session->session()) {
      auto starting = live->start_prompt(turn_text, briefing);
      prompted = co_await std::move(starting);
    }
  }
  if (prompted) co_return std::move(*prompted);
  co_await acp_runtime(service)->forget_if_current(thread_id, session);
  co_return std::unexpected(acp_start_error(kind, prompted.error()));
}

// The session put into the run's slot, so that a stop reaches it; a stop
// that came while the prompt was sent cancels the turn at once.
asio::awaitable<void> hold_acp_session(ActiveChatRun& run, const SharedAcpSession& session) {
  {
    auto slot = co_await run.acp_session.lock();
    *slot = session;
  }
  bool stopped = false;
  {
    auto state = co_await run.state.lock();
    stopped = stop_requested(*state);
  }
  if (!stopped) co_return;
  auto slot = co_await run.acp_session.lock();
  auto lock = co_await session->mutex().lock();
  if (acp::AcpSession* live = session->session()) (void)co_await live->cancel();
}

}  // namespace

asio::awaitable<StartResult> launch_acp_turn(std::shared_ptr<ChatService> service, AcpResolvedTurn turn) {
  if (turn.briefing.empty()) turn.briefing = kGeneralConversationBriefing;
  if (auto valid = validate_provider_runtime_configuration(turn.thread); !valid) {
    co_return std::unexpected(valid.error());
  }
  const std::string turn_text = acp_turn_text(turn.thread, turn.prompt_text);
  const bool read_only = turn_is_planning(turn.thread) || (turn.authority && turn.authority->read_only());
  const AcpAgentKind kind = acp_kind_of(turn.thread.provider);
  auto requesting = acp_session_request(*service, turn, read_only);
  AcpSessionRequest request = co_await std::move(requesting);

  std::optional<AttachmentClaim> no_claim;
  auto beginning = begin_run(*service, std::move(turn.thread), turn.from_general_draft, turn.prompt_text, no_claim,
                             turn.run_id, std::nullopt, {}, std::nullopt, turn.authority);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(begun.error());
  std::shared_ptr<ActiveChatRun> run = std::move(*begun);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  TurnStartGuard guard(service, run, executor);
  turn.thread_lock.release();

  // Settles the start as failed with `error`; the start answers the thread.
  // Named before each co_await: g++ 12 may destroy temporaries of a
  // co_await expression twice.
  auto settle = [&](ChatApplicationError error) {
    guard.disarm();
    return settle_failed_start(*service, run, std::move(error));
  };

  auto acquiring = acquire_turn_session(*service, *run, executor, std::move(request));
  auto acquired = co_await std::move(acquiring);
  if (!acquired) {
    auto settling = settle(std::move(acquired.error()));
    co_return co_await std::move(settling);
  }
  SharedAcpSession session = std::move(*acquired);
  auto sending = send_acp_prompt(*service, session, run->thread_id, kind, turn_text, turn.briefing);
  auto items = co_await std::move(sending);
  if (!items) {
    auto settling = settle(std::move(items.error()));
    co_return co_await std::move(settling);
  }
  auto holding = hold_acp_session(*run, session);
  co_await std::move(holding);

  if (!service->start_task(executor, drive_acp_run(service, run, session, *items, turn.authority, turn.limits),
                           "chat.acp_turn_driver")) {
    // The application is quitting: the driver was dropped unstarted.
    (*items)->close();
    {
      auto slot = co_await run->acp_session.lock();
      *slot = nullptr;
    }
    auto settling = settle(acp_unavailable());
    co_return co_await std::move(settling);
  }
  guard.disarm();
  auto answering = service->start_result(run);
  co_return co_await std::move(answering);
}

}  // namespace vz::chat
