#include "chat/runs/launch/turn_launch.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/process/life_bound_process.hpp"
#include "agents/process/program_run.hpp"
#include "chat/runs/chat_event_application.hpp"
#include "chat/runs/engine_event_reduction.hpp"
#include "chat/runs/failed_runs.hpp"
#include "chat/runs/launch/chat_workspace.hpp"
#include "chat/runs/launch/provider_start.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/runs/provider_event_parser.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/runs/titles/title_jobs.hpp"
#include "chat/runs/turn_wait.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/views/sensitive_markers.hpp"
#include "domain/chat/runs/chat_event_batcher.hpp"
#include "domain/chat/runs/chat_live_run.hpp"
#include "domain/claude_stream.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {

namespace {

namespace asio = boost::asio;
using domain::AgentEngine;
using domain::ChatApplicationError;
using StartResult = std::expected<ChatTurnStart, ChatApplicationError>;

// Takes the program out of the run and ends its process tree; the slot
// stays locked until the tree is gone.
asio::awaitable<void> terminate_launched(ActiveChatRun& run) {
  auto slot = co_await run.process.lock();
  std::shared_ptr<agents::ProviderProcess> process = std::move(*slot);
  *slot = nullptr;
  if (process) (void)co_await process->terminate_process_tree();
}

// The program's exit, with its code when it left one.
struct ProgramExit {
  std::optional<std::int32_t> code;
};

// The run has ended or its start has: the program's life ends with its
// exit, at once when its exit ended the run, else once the program is gone
// (its end may have failed, and it may still run under its account); what
// is left of its output is read until then.
asio::awaitable<void> hold_to_exit(std::shared_ptr<agents::LifeBoundProcess> program,
                                   std::optional<agents::ProviderOutputReceiver> output,
                                   std::optional<ProgramExit> exit = std::nullopt) {
  if (!program) co_return;
  if (exit) {
    program->exited(exit->code);
    co_return;
  }
  if (!output) co_return;
  auto holding = agents::hold_until_exited(std::move(program), std::move(*output));
  co_await std::move(holding);
}

}  // namespace

std::string_view turn_source_name(TurnSource source) {
  switch (source) {
    case TurnSource::GeneralChat:
      return "general_chat";
    case TurnSource::AgentChat:
      return "agent_chat";
    case TurnSource::Routine:
      return "routine";
    case TurnSource::MailWake:
      return "mail_wake";
  }
  return "general_chat";
}

TurnStartGuard::~TurnStartGuard() {
  if (!armed_) return;
  Settlement unregistered = registered_ ? Settlement{} : std::move(settlement_);
  (void)service_->start_task(
      executor_,
      settle_abandoned(service_, run_, source_, std::move(unregistered), std::move(program_), std::move(output_)),
      "chat.settle_abandoned_start");
}

asio::awaitable<void> TurnStartGuard::settle_abandoned(std::shared_ptr<ChatService> service,
                                                       std::shared_ptr<ActiveChatRun> run, TurnSource source,
                                                       Settlement unregistered,
                                                       std::shared_ptr<agents::LifeBoundProcess> program,
                                                       std::optional<agents::ProviderOutputReceiver> output) {
  // A run not yet registered: its program ended and its source's books
  // settled; the run is registered only when that fails.
  bool settled = false;
  if (unregistered) {
    co_await terminate_launched(*run);
    auto settling = unregistered();
    settled = (co_await std::move(settling)).has_value();
    if (!settled) {
      core::log_warn("chat.start_settlement_failed",
                     {{"run_id", run->run_id.to_string()}, {"source", turn_source_name(source)}});
    }
  }
  if (!settled) {
    co_await service->register_run_if_absent(run);
    co_await fail_run_with_diagnostic(*service, std::move(run), kUnclassifiedFailure);
  }
  auto holding = hold_to_exit(std::move(program), std::move(output));
  co_await std::move(holding);
}

std::string user_item_id(const core::Uuid& run_id) {
  std::string hex;
  for (char c : run_id.to_string()) {
    if (c != '-') hex.push_back(c);
    if (hex.size() == 8) break;
  }
  return "user-" + hex;
}

namespace {

// The working copy with the user's prompt: the plan action applied, a
// hand-off's cursor and engine usage cleared, the prompt (redacted when it
// holds a sensitive value) and the claim's attachments appended.
std::expected<void, ChatApplicationError> append_prompt(const ChatService& service, domain::ChatThread& working,
                                                        std::string_view prompt_text,
                                                        const std::optional<AttachmentClaim>& claim,
                                                        const core::Uuid& run_id) {
  working.apply_plan_action();
  if (working.needs_provider_handoff) {
    working.resume_cursor.reset();
    working.engine_usage_total = domain::ChatUsage{};
  }
  const std::string shown =
      scan_sensitive_markers(prompt_text, 0) ? std::string(kSensitiveValueOmitted) : std::string(prompt_text);
  std::vector<domain::LocalFileAttachment> attachments;
  if (claim) attachments = claim->attachments();
  if (auto appended = working.append_user_prompt_with_attachments(
          user_item_id(run_id), shown, mutation_time(service.clock(), working), std::move(attachments));
      !appended) {
    return std::unexpected(chat_error(std::move(appended.error())));
  }
  return {};
}

// What storing the prompt learnt: the mark of what it wrote and the run's
// revision, when a store against the loaded mark gave them.
struct StoredPrompt {
  std::optional<persistence::ChatStoreMark> mark;
  std::optional<std::string> revision;
};

// Stores the working copy against the loaded mark, else by compare-and-swap
// against `expected` (none: stored as new).
asio::awaitable<std::expected<StoredPrompt, ChatApplicationError>> store_prompt(
    ChatService& service, domain::ChatThread& working, std::optional<domain::ChatThread> expected,
    std::optional<persistence::ChatStoreMark> loaded) {
  if (!loaded) {
    auto storing = service.persist_cas(working.id, std::move(expected), working);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(stored.error());
    co_return StoredPrompt{};
  }
  // Read where it lies until the store answers, then the run's again.
  auto next = std::make_shared<domain::ChatThread>(std::move(working));
  auto storing = service.persist_on_mark(next->id, *loaded, next);
  auto written = co_await std::move(storing);
  working = std::move(*next);
  if (!written) co_return std::unexpected(written.error());
  StoredPrompt stored{.mark = written->mark, .revision = std::nullopt};
  // The payload stored is the working copy's own: its digest is the
  // revision, and the store validated the copy whole.
  if (written->payload_is_thread) stored.revision = revision_of_digest(written->mark.payload_digest);
  co_return stored;
}

// The draft the thread was, a general one or the Agent's, is dropped once
// the thread is stored.
void drop_stored_draft(ChatService& service, const core::Uuid& thread_id, bool from_general_draft,
                       const std::optional<core::Uuid>& agent_draft_of) {
  if (from_general_draft) {
    if (auto session = service.session_lock()) (*session)->remove_general_draft(thread_id);
  }
  if (agent_draft_of) {
    if (auto session = service.session_lock()) {
      auto held = (*session)->agent_drafts.find(*agent_draft_of);
      if (held != (*session)->agent_drafts.end() && held->second.id == thread_id) (*session)->agent_drafts.erase(held);
    }
  }
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<ActiveChatRun>, ChatApplicationError>> begin_run(
    ChatService& service, domain::ChatThread thread, bool from_general_draft, std::string prompt_text,
    std::optional<AttachmentClaim>& claim, core::Uuid run_id, std::optional<core::Uuid> agent_draft_of,
    TurnFinishedHook on_finished, std::optional<persistence::ChatStoreMark> stored_mark,
    std::shared_ptr<RemoteAuthority> authority) {
  // A stored thread as loaded becomes the compare-and-swap's expectation,
  // unless the mark of its stored payload stands for it; the run works on
  // the one copy.
  const bool stored_before = !from_general_draft && !agent_draft_of;
  if (!stored_before) stored_mark.reset();
  std::optional<domain::ChatThread> expected;
  domain::ChatThread working = stored_mark ? std::move(thread) : thread;
  if (stored_before && !stored_mark) expected = std::move(thread);
  if (auto appended = append_prompt(service, working, prompt_text, claim, run_id); !appended) {
    co_return std::unexpected(std::move(appended.error()));
  }
  auto storing = store_prompt(service, working, std::move(expected), stored_mark);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (claim) claim->commit();
  drop_stored_draft(service, working.id, from_general_draft, agent_draft_of);
  auto revision = stored->revision ? std::expected<std::string, ChatApplicationError>(std::move(*stored->revision))
                                   : thread_revision(working);
  if (!revision) co_return std::unexpected(revision.error());
  const core::Uuid thread_id = working.id;
  auto run = std::make_shared<ActiveChatRun>(
      run_id, thread_id,
      ActiveChatRunState::create(std::move(working), std::move(*revision), service.clock(), stored->mark),
      std::move(on_finished), std::move(authority));
  {
    auto slot = co_await run->attachment_claim.lock();
    *slot = std::exchange(claim, std::nullopt);
  }
  co_await service.register_run(run);
  co_return run;
}

namespace {

// The run of a plan, begun as its source wants: stored with the prompt and
// registered, or (Stored) made from the stored chat, registered later.
asio::awaitable<std::expected<std::shared_ptr<ActiveChatRun>, ChatApplicationError>> begin_plan(
    ChatService& service, TurnPlan& plan, const TurnHooks& hooks) {
  if (plan.begin == TurnBegin::StorePrompt) {
    // A task thread is not stored yet, as a general draft is not; no
    // general draft has its id, so none is dropped.
    const bool unstored = plan.from_general_draft || plan.from_task_thread;
    auto beginning = begin_run(service, std::move(plan.thread), unstored, plan.prompt_text, plan.claim, plan.run_id,
                               plan.from_agent_draft, hooks.on_finished, plan.stored_mark, plan.authority);
    co_return co_await std::move(beginning);
  }
  auto revision = thread_revision(plan.thread);
  if (!revision) co_return std::unexpected(revision.error());
  const core::Uuid thread_id = plan.thread.id;
  co_return std::make_shared<ActiveChatRun>(
      plan.run_id, thread_id, ActiveChatRunState::create(std::move(plan.thread), std::move(*revision), service.clock()),
      hooks.on_finished, plan.authority);
}

// One start on its way: the plan, the hooks, the run and the one guard.
class TurnLaunch {
 public:
  TurnLaunch(std::shared_ptr<ChatService> service, TurnPlan& plan, TurnHooks& hooks, std::shared_ptr<ActiveChatRun> run,
             asio::any_io_executor executor)
      : service_(std::move(service)),
        plan_(plan),
        hooks_(hooks),
        run_(std::move(run)),
        executor_(executor),
        engine_(plan.launch.kind()),
        guard_(service_, run_, std::move(executor), plan.source, plan.begin == TurnBegin::StorePrompt,
               hooks.on_failed) {}
  TurnLaunch(const TurnLaunch&) = delete;
  TurnLaunch& operator=(const TurnLaunch&) = delete;
  // A start abandoned half-way leaves its program to the guard.
  ~TurnLaunch() { guard_.keep_program(std::move(program_), std::exchange(output_, std::nullopt)); }

  asio::awaitable<LaunchedTurn> run() {
    plan_.thread_lock.release();
    plan_.grant_hold.release();
    if (hooks_.on_begun) hooks_.on_begun(*run_);
    auto scheduling = schedule_title();
    co_await std::move(scheduling);
    auto spawning = spawn();
    Failure failed = co_await std::move(spawning);
    if (!failed) {
      auto prompting = prompt();
      failed = co_await std::move(prompting);
    }
    if (!failed) {
      auto starting = start_driver();
      failed = co_await std::move(starting);
    }
    if (failed) {
      auto settling = settle(std::move(*failed));
      co_return co_await std::move(settling);
    }
    guard_.disarm();
    if (hooks_.on_started) {
      auto marking = hooks_.on_started(run_);
      co_await std::move(marking);
    }
    co_return LaunchedTurn{.run = run_};
  }

 private:
  using Failure = std::optional<ChatApplicationError>;

  static ChatApplicationError unavailable() {
    return ChatApplicationError::plain(domain::ChatApplicationErrorKind::ProviderUnavailable);
  }

  // A new chat on this machine gets its title job before its program starts.
  asio::awaitable<void> schedule_title() {
    if (!plan_.launch.working_directory().is_native() || plan_.launch.is_ssh_transport()) co_return;
    auto state = co_await run_->state.lock();
    chat::schedule_title(service_, executor_, state->thread);
  }

  // The program spawned into the run's slot, still running after a stop
  // check, with its output taken and the source's mark made.
  asio::awaitable<Failure> spawn() {
    const AgentEngine engine = engine_;
    // Every chat turn runs under its chat's account session.
    if (!plan_.launch.account_selection()) plan_.launch.set_account_selection({.chat_thread = run_->thread_id});
    // The program's life (its account's lease) ends with the program's
    // exit, or with an end of its tree that succeeded.
    auto running = agents::run_program(
        plan_.backend,
        {.start = {.purpose = agents::ProgramPurpose::ChatTurn,
                   .engine = engine,
                   .id = run_->run_id,
                   .account = plan_.account,
                   .chat = run_->thread_id},
         .launch = std::move(plan_.launch),
         .placed = true,
         .start_deadline = plan_.deadlines.start,
         .on_spawned = [run = run_](std::shared_ptr<agents::ProviderProcess> program) -> asio::awaitable<void> {
           auto slot = co_await run->process.lock();
           *slot = std::move(program);
         }},
        service_->clock());
    auto run = co_await std::move(running);
    if (!run) co_return program_start_error(run_->run_id, engine, run.error());
    plan_.account = run->account;
    program_ = run->process;
    output_ = std::move(run->output);
    bool stopped = false;
    {
      auto state = co_await run_->state.lock();
      stopped = state->stop_requested;
    }
    if (stopped) co_return unavailable();
    if (!hooks_.on_spawned) co_return std::nullopt;
    auto marking = hooks_.on_spawned(*run_);
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::move(marked.error());
    co_return std::nullopt;
  }

  // The program's input written, and the source's mark made.
  asio::awaitable<Failure> prompt() {
    auto writing = write_provider_prompt_before_deadline(program_, std::move(plan_.provider_input), run_->run_id,
                                                         engine_, plan_.deadlines.start, service_->clock());
    auto written = co_await std::move(writing);
    if (!written) co_return std::move(written.error());
    if (!hooks_.on_prompt_written) co_return std::nullopt;
    auto marking = hooks_.on_prompt_written(*run_);
    auto marked = co_await std::move(marking);
    if (!marked) co_return std::move(marked.error());
    co_return std::nullopt;
  }

  // The run registered (a Stored plan's only now) and its driver started.
  asio::awaitable<Failure> start_driver() {
    if (!guard_.is_registered()) {
      guard_.mark_registered();
      co_await service_->register_run(run_);
    }
    if (service_->start_task(executor_,
                             drive_run(service_, run_, *std::exchange(output_, std::nullopt), plan_.deadlines,
                                       plan_.authority, program_),
                             "chat.run_driver")) {
      co_return std::nullopt;
    }
    // The application is quitting: the driver was dropped unstarted.
    co_return unavailable();
  }

  // Ends the program, settles the failed start and answers what settling
  // did: in the chat once the run is registered, else the source's books.
  asio::awaitable<LaunchedTurn> settle(ChatApplicationError failure) {
    co_await terminate_launched(*run_);
    // A program whose end failed keeps its life until it has exited.
    if (program_ && !program_->life_ended() && output_) {
      (void)service_->start_task(executor_, hold_to_exit(program_, std::exchange(output_, std::nullopt)),
                                 "chat.hold_program");
    }
    guard_.disarm();
    LaunchedTurn launched{.run = run_, .failure = failure};
    if (guard_.is_registered()) {
      auto settling = settle_failed_start(*service_, run_, std::move(failure));
      launched.settled = co_await std::move(settling);
    } else {
      auto settling = hooks_.on_failed ? hooks_.on_failed() : no_books();
      auto settled = co_await std::move(settling);
      launched.settled = std::unexpected(settled ? std::move(failure) : std::move(settled.error()));
    }
    co_return launched;
  }

  static asio::awaitable<std::expected<void, ChatApplicationError>> no_books() {
    co_return std::expected<void, ChatApplicationError>{};
  }

  std::shared_ptr<ChatService> service_;
  TurnPlan& plan_;
  TurnHooks& hooks_;
  std::shared_ptr<ActiveChatRun> run_;
  asio::any_io_executor executor_;
  AgentEngine engine_;
  TurnStartGuard guard_;
  std::optional<agents::ProviderOutputReceiver> output_;
  // The program with its life, handed to the driver.
  std::shared_ptr<agents::LifeBoundProcess> program_;
};

}  // namespace

asio::awaitable<LaunchedTurn> launch_turn(std::shared_ptr<ChatService> service, TurnPlan plan, TurnHooks hooks) {
  auto beginning = begin_plan(*service, plan, hooks);
  auto begun = co_await std::move(beginning);
  if (!begun) {
    LaunchedTurn refused{.failure = begun.error(), .settled = StartResult(std::unexpect, begun.error())};
    if (plan.begin == TurnBegin::Stored && hooks.on_failed) {
      auto settling = hooks.on_failed();
      auto settled = co_await std::move(settling);
      if (!settled) refused.settled = std::unexpected(std::move(settled.error()));
    }
    co_return refused;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  TurnLaunch launch(service, plan, hooks, std::move(*begun), executor);
  auto launching = launch.run();
  co_return co_await std::move(launching);
}

asio::awaitable<StartResult> launch_chat_turn(std::shared_ptr<ChatService> service, TurnPlan plan, TurnHooks hooks) {
  auto launching = launch_turn(service, std::move(plan), std::move(hooks));
  LaunchedTurn launched = co_await std::move(launching);
  if (launched.settled) co_return std::move(*launched.settled);
  auto answering = service->start_result(launched.run);
  co_return co_await std::move(answering);
}

namespace {

void log_driver_failure(const ActiveChatRun& run, domain::AgentEngine engine, const TurnFailureLog& log) {
  if (const auto* stalled = std::get_if<TurnFailureLog::Stalled>(&log.value)) {
    log_turn_stalled(FailureSurface::Chat, run.run_id, engine, stalled->had_activity, stalled->quiet_for_secs);
  } else if (const auto* unreadable = std::get_if<TurnFailureLog::Unreadable>(&log.value)) {
    log_protocol_violation(FailureSurface::Chat, run.run_id, engine, unreadable->reason);
  } else {
    log_output_closed(FailureSurface::Chat, run.run_id, engine);
  }
}

// The program exited: the final events folded (forced), then the program,
// the claim and the chat's staged attachments released.
asio::awaitable<void> finish_run(ChatService& service, std::shared_ptr<ActiveChatRun> run, domain::AgentEngine engine,
                                 TurnAction::Finish finish) {
  log_failed_turn(FailureSurface::Chat, run->run_id, engine, finish.exit_code, finish.stderr_bytes, finish.events);
  auto applied = co_await apply_engine_events(service, run, std::move(finish.events), true);
  if (!applied) co_await fail_run_with_diagnostic(service, run, kUnclassifiedFailure);
  {
    auto slot = co_await run->process.lock();
    *slot = nullptr;
  }
  {
    auto slot = co_await run->attachment_claim.lock();
    slot->reset();
  }
  auto sweeping = service.sweep_thread_attachments(run->thread_id);
  co_await std::move(sweeping);
}

enum class Carried : std::uint8_t { Going, Ended };

// Carries out the driver's answer in order; Ended once the run has ended.
// `exit` is set when the program's exit ended the run.
asio::awaitable<Carried> carry_out(ChatService& service, std::shared_ptr<ActiveChatRun> run, TurnDriver& driver,
                                   TurnActions actions, std::optional<ProgramExit>& exit) {
  for (TurnAction& action : actions) {
    if (auto* apply = std::get_if<TurnAction::Apply>(&action.value)) {
      auto applied = co_await apply_engine_events(service, run, std::move(apply->events), apply->forced);
      if (applied || !apply->fail_if_refused) continue;
      co_await fail_run_with_diagnostic(service, run, kUnclassifiedFailure);
      co_return Carried::Ended;
    }
    if (std::holds_alternative<TurnAction::Yield>(action.value)) {
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    } else if (const auto* check = std::get_if<TurnAction::CheckRun>(&action.value)) {
      bool finished = false;
      bool stop_requested = false;
      {
        auto state = co_await run->state.lock();
        finished = state->finished;
        stop_requested = state->stop_requested;
      }
      auto carrying = carry_out(service, run, driver, driver.run_state(finished, stop_requested, check->now), exit);
      if (co_await std::move(carrying) == Carried::Ended) co_return Carried::Ended;
    } else if (auto* failed = std::get_if<TurnAction::Fail>(&action.value)) {
      log_driver_failure(*run, driver.engine(), failed->log);
      co_await fail_run_with_diagnostic(service, run, failed->kind);
      co_return Carried::Ended;
    } else if (auto* finish = std::get_if<TurnAction::Finish>(&action.value)) {
      exit = ProgramExit{finish->exit_code};
      auto finishing = finish_run(service, run, driver.engine(), std::move(*finish));
      co_await std::move(finishing);
      co_return Carried::Ended;
    } else if (std::holds_alternative<TurnAction::Revoke>(action.value)) {
      co_await revoke_remote_run(service, run);
      co_return Carried::Ended;
    } else {
      co_return Carried::Ended;  // Stop: the run ended elsewhere.
    }
  }
  co_return Carried::Going;
}

}  // namespace

asio::awaitable<void> drive_run(std::shared_ptr<ChatService> service, std::shared_ptr<ActiveChatRun> run,
                                agents::ProviderOutputReceiver output, TurnDeadlines deadlines,
                                std::shared_ptr<RemoteAuthority> authority,
                                std::shared_ptr<agents::LifeBoundProcess> program) {
  const core::Clock& clock = service->clock();
  TurnDriver::Options options{.run_id = run->run_id, .deadlines = deadlines};
  {
    auto state = co_await run->state.lock();
    options.engine = state->thread.provider;
    // A read-only remote authority makes the turn read-only, as its launch
    // did, so Claude Code must confirm that mode.
    options.mode = authority && authority->read_only() ? domain::ChatRunMode::ReadOnly : state->thread.mode;
    options.planning = turn_is_planning(state->thread);
  }
  options.started = clock.now_monotonic();
  std::optional<TurnDriver> driver = TurnDriver::create(options);
  if (!driver) {
    co_await fail_run_with_diagnostic(*service, run, kUnclassifiedFailure);
    co_await hold_to_exit(std::move(program), std::move(output));
    co_return;
  }
  for (;;) {
    // A revocation goes first, then output that is already queued, then
    // what the wait brings.
    std::optional<agents::ProviderOutputEvent> event;
    TurnActions actions;
    if (authority && authority->revoked()) {
      actions = driver->revoked();
    } else if (event = output.try_recv(); !event) {
      auto waiting =
          wait_for_turn_input([&output] { return output.wait_ready(); }, driver->wake_at(), clock, authority.get());
      const TurnWoken woken = co_await std::move(waiting);
      if (woken == TurnWoken::Revoked) {
        actions = driver->revoked();
      } else if (woken == TurnWoken::Due) {
        actions = driver->woke(clock.now_monotonic());
      } else if (event = output.try_recv(); !event) {
        actions = driver->closed();
      }
    }
    if (event) actions = driver->output(std::move(*event), clock.now_monotonic(), clock.now_unix_ms());
    std::optional<ProgramExit> exit;
    auto carrying = carry_out(*service, run, *driver, std::move(actions), exit);
    Carried carried = co_await std::move(carrying);
    if (carried == Carried::Going && event) {
      // The flush beat, once the line's batches went out.
      auto beating = carry_out(*service, run, *driver, driver->line_done(clock.now_monotonic()), exit);
      carried = co_await std::move(beating);
    }
    if (carried == Carried::Ended) {
      co_await hold_to_exit(std::move(program), std::move(output), exit);
      co_return;
    }
  }
}

}  // namespace vz::chat
