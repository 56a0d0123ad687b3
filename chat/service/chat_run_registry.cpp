// The run registry of the chat service: every begun run by run id, kept
// after it finishes until the registry is pruned.
//
// Every operation copies the shared runs under the registry lock, releases
// it, and only then locks run states, one at a time: the registry lock is
// never held while a state lock is awaited.

#include <algorithm>
#include <tuple>

#include "agents/process/provider_process.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_service_state.hpp"

namespace vz::chat {

// The shared pointers keep the runs alive for the caller even if pruning erases them meanwhile.
// The list is a snapshot: a run may finish, be added or be removed as soon as the lock is
// released.
boost::asio::awaitable<std::vector<std::shared_ptr<ActiveChatRun>>> ChatService::registered_runs() {
  auto guard = co_await state_->runs_lock.lock();
  std::vector<std::shared_ptr<ActiveChatRun>> runs;
  runs.reserve(state_->runs.size());
  for (const auto& entry : state_->runs) runs.push_back(entry.second);
  co_return runs;
}

// A run already held under the same id is replaced, unlike in register_run_if_absent.
boost::asio::awaitable<void> ChatService::register_run(std::shared_ptr<ActiveChatRun> run) {
  auto guard = co_await state_->runs_lock.lock();
  const core::Uuid run_id = run->run_id;
  state_->runs.insert_or_assign(run_id, std::move(run));
}

// try_emplace leaves an existing entry alone, so the run registered first stays and the one passed
// in is dropped without a sign to the caller.
boost::asio::awaitable<void> ChatService::register_run_if_absent(std::shared_ptr<ActiveChatRun> run) {
  auto guard = co_await state_->runs_lock.lock();
  const core::Uuid run_id = run->run_id;
  state_->runs.try_emplace(run_id, std::move(run));
}

// Brings the registry down towards its target by removing the runs that finished longest ago. If
// it is 3 over the target and 5 runs have finished, the 3 oldest of those go. Unfinished runs are
// no candidates, so the registry stays above the target when too few have finished.
boost::asio::awaitable<void> ChatService::prune_runs() {
  const auto runs = co_await registered_runs();
  if (runs.size() <= kRunRegistryTarget) co_return;
  // Copies of what sorting and recording need, so no run state has to be locked once the registry
  // lock is taken again.
  struct Candidate {
    core::SteadyTime finished_at;
    core::Uuid run_id;
    core::Uuid thread_id;
    domain::AgentRunOutcome outcome;
  };
  std::vector<Candidate> candidates;
  for (const auto& run : runs) {
    auto state = co_await run->state.lock();
    if (!state->finished) continue;
    // A finish without its instant counts as finishing now, after every
    // recorded one.
    candidates.push_back({state->finished_at.value_or(state_->clock->now_monotonic()), run->run_id, run->thread_id,
                          finished_outcome(*state)});
  }
  // Stable, so runs that finished at the same instant keep the order of the snapshot.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.finished_at < b.finished_at; });
  auto guard = co_await state_->runs_lock.lock();
  // The registry was unlocked while the states were read, so its size may have changed. The check
  // also guards the unsigned subtraction below, which would wrap to a huge excess if the registry
  // had shrunk under the target.
  if (state_->runs.size() <= kRunRegistryTarget) co_return;
  std::size_t excess = state_->runs.size() - kRunRegistryTarget;
  // A candidate that someone else removed meanwhile still uses up its unit.
  for (const Candidate& candidate : candidates) {
    if (excess == 0) break;
    // Only the call that really removed the run records its outcome, so two overlapping prunes do
    // not record it twice. Erasing and recording happen under one hold of the lock: whoever misses
    // the run in the registry afterwards finds the record already there.
    if (state_->runs.erase(candidate.run_id) == 1) {
      state_->pruned_outcomes.push_back({candidate.run_id, candidate.thread_id, candidate.outcome});
      // The oldest record goes first, which bounds the list; a run pruned long enough ago is then
      // unknown to pruned_outcome.
      if (state_->pruned_outcomes.size() > kPrunedOutcomesKept) state_->pruned_outcomes.pop_front();
    }
    --excess;
  }
}

// Both ids have to match, so a run id paired with another chat's thread id gives none.
boost::asio::awaitable<std::optional<domain::AgentRunOutcome>> ChatService::pruned_outcome(core::Uuid thread_id,
                                                                                           core::Uuid run_id) {
  auto guard = co_await state_->runs_lock.lock();
  for (const PrunedRunOutcome& pruned : state_->pruned_outcomes) {
    if (pruned.run_id == run_id && pruned.thread_id == thread_id) co_return pruned.outcome;
  }
  co_return std::nullopt;
}

ChatService::Async<std::shared_ptr<ActiveChatRun>> ChatService::run_for_pair(core::Uuid thread_id, core::Uuid run_id) {
  std::shared_ptr<ActiveChatRun> run;
  {
    auto guard = co_await state_->runs_lock.lock();
    if (auto found = state_->runs.find(run_id); found != state_->runs.end()) run = found->second;
  }
  // A run that belongs to another thread gets the same answer as an unknown one. The registry lock
  // is already released here; the shared pointer keeps the run alive.
  if (!run || run->thread_id != thread_id) {
    co_return std::unexpected(domain::ChatApplicationError::plain(domain::ChatApplicationErrorKind::RunNotFound));
  }
  co_return run;
}

// Each caller takes the run's chat in its own form once the start returns:
// the window's reply is written straight from the working copy.
ChatService::Async<ChatTurnStart> ChatService::start_result(std::shared_ptr<ActiveChatRun> run) {
  const core::Uuid run_id = run->run_id;
  co_return ChatTurnStart{.run_id = run_id, .run = std::move(run)};
}

// The thread id can be read without the state lock, so the runs are narrowed down under the
// registry lock and only this thread's runs have their states locked. The state lock is released
// on return, so the run may finish before the caller looks at it.
boost::asio::awaitable<std::shared_ptr<ActiveChatRun>> ChatService::active_run_for_thread(core::Uuid thread_id) {
  std::vector<std::shared_ptr<ActiveChatRun>> candidates;
  {
    auto guard = co_await state_->runs_lock.lock();
    for (const auto& entry : state_->runs) {
      if (entry.second->thread_id == thread_id) candidates.push_back(entry.second);
    }
  }
  for (const auto& run : candidates) {
    auto state = co_await run->state.lock();
    if (!state->finished) co_return run;
  }
  co_return nullptr;
}

// The owner is taken from the thread in the run's state, so here the states have to be locked to
// find the match.
boost::asio::awaitable<std::shared_ptr<ActiveChatRun>> ChatService::active_run_for_profile(core::Uuid profile_id) {
  const auto runs = co_await registered_runs();
  for (const auto& run : runs) {
    auto state = co_await run->state.lock();
    if (!state->finished && state->thread.profile_id == profile_id) co_return run;
  }
  co_return nullptr;
}

// The states are read one after another, so the sum is not a picture of a single instant: a run
// counted early may have finished by the time the last one is read.
boost::asio::awaitable<std::uint64_t> ChatService::active_run_count() {
  std::uint64_t count = 0;
  const auto runs = co_await registered_runs();
  for (const auto& run : runs) {
    auto state = co_await run->state.lock();
    if (!state->finished) ++count;
  }
  co_return count;
}

boost::asio::awaitable<std::size_t> ChatService::registered_run_count() {
  auto guard = co_await state_->runs_lock.lock();
  co_return state_->runs.size();
}

namespace {

// A free state is taken at once; only a busy one is waited for.
boost::asio::awaitable<std::optional<AsyncLocked<ActiveChatRunState>::Access>> locked_state(ActiveChatRun& run) {
  std::optional<AsyncLocked<ActiveChatRunState>::Access> state = run.state.try_lock();
  if (!state) {
    auto waited = co_await run.state.lock();
    // The access is moved into the optional and returned with it, so the state stays locked until
    // the caller's optional is destroyed.
    state.emplace(std::move(waited));
  }
  co_return state;
}

}  // namespace

// Builds one row per run while its state is locked, since title, items and status come from the
// working copy that the lock guards. A finished run is passed on as hidden, and the projection may
// give no row, which is then left out. The collected rows go through one last domain step after
// the locks are released.
boost::asio::awaitable<std::vector<domain::LiveChatRun>> ChatService::live_chat_runs() {
  std::vector<domain::LiveChatRun> rows;
  const auto runs = co_await registered_runs();
  for (const auto& run : runs) {
    std::optional<AsyncLocked<ActiveChatRunState>::Access> state = co_await locked_state(*run);
    const domain::ChatThread& thread = (*state)->thread;
    auto row = domain::project_live_chat_run({.thread_id = thread.id,
                                              .run_id = run->run_id,
                                              .title = thread.title,
                                              .items = thread.items,
                                              .started_at_unix_ms = (*state)->started_at_unix_ms,
                                              .provider = thread.provider,
                                              .status = thread.status,
                                              .profile_id = thread.profile_id,
                                              .workspace_id = thread.workspace_id,
                                              .approval_pending = (*state)->pending_approval.has_value(),
                                              .hidden = (*state)->finished});
    if (row) rows.push_back(std::move(*row));
  }
  co_return domain::collect_live_chat_runs(std::move(rows));
}

boost::asio::awaitable<std::vector<RunPendingApproval>> ChatService::remote_pending_approvals() {
  std::vector<RunPendingApproval> pending;
  const auto runs = co_await registered_runs();
  for (const auto& run : runs) {
    auto state = co_await run->state.lock();
    if (state->finished || !state->pending_approval) continue;
    // The approval is copied out, so the result stays usable after the state lock is gone; by then
    // it may already have been answered.
    pending.push_back({.approval = *state->pending_approval, .thread_id = run->thread_id, .run_id = run->run_id});
  }
  co_return pending;
}

// Stops the unfinished routine chats in two steps: the stop flag for a start that has no process
// yet, then the process itself if there is one. It does not wait for the runs to be marked
// finished; drain_active_routine_turns does that.
boost::asio::awaitable<void> ChatService::cancel_active_routine_turns() {
  const auto runs = co_await registered_runs();
  for (const auto& run : runs) {
    {
      auto state = co_await run->state.lock();
      if (state->finished || !state->thread.is_routine_chat()) continue;
      // A start still in progress settles instead of prompting.
      state->stop_requested = true;
    }
    // The state lock was released with the block above, so the run can still update its state
    // while its process is being stopped. The slot stays locked through both calls, and an empty
    // slot leaves only the flag to act. The results are not looked at: the tree is terminated
    // whatever the interrupt reported.
    auto slot = co_await run->process.lock();
    if (const std::shared_ptr<agents::ProviderProcess> process = *slot) {
      (void)co_await process->interrupt();
      (void)co_await process->terminate_process_tree();
    }
  }
}

// Polls until a whole pass finds no unfinished routine chat. The runs are fetched anew in each
// round, so one registered during the wait is waited for too.
boost::asio::awaitable<void> ChatService::drain_active_routine_turns() {
  for (;;) {
    bool unfinished = false;
    const auto runs = co_await registered_runs();
    for (const auto& run : runs) {
      auto state = co_await run->state.lock();
      if (!state->finished && state->thread.is_routine_chat()) {
        unfinished = true;
        break;
      }
    }
    if (!unfinished) co_return;
    // The state lock is already released at this point, so the run being waited for can take it
    // and finish.
    co_await state_->clock->sleep_for(std::chrono::milliseconds(10));
  }
}

boost::asio::awaitable<bool> ChatService::has_live_agent_place_grants() {
  const auto runs = co_await registered_runs();
  for (const auto& run : runs) {
    std::optional<AsyncLocked<ActiveChatRunState>::Access> state = co_await locked_state(*run);
    const domain::ChatThread& thread = (*state)->thread;
    // Three things must hold together: the run is unfinished, its chat belongs to an Agent, and
    // that chat has at least one place. The first such run settles the answer.
    if (!(*state)->finished && thread.profile_id && !thread.places.empty()) co_return true;
  }
  co_return false;
}

boost::asio::awaitable<std::expected<std::optional<persistence::RunningChatBase>, domain::AppError>>
ChatService::store_running_thread(core::Uuid thread_id, persistence::RunningChatBase expected,
                                  std::shared_ptr<const domain::ChatThread> next) {
  // A writer set in the state takes the place of the persistence call. Exactly one of the two
  // runs, which is why both may move the arguments on.
  if (state_->thread_writer) co_return co_await state_->thread_writer(thread_id, std::move(expected), std::move(next));
  co_return co_await persistence::replace_running_chat_thread(state_->persistence, thread_id, std::move(expected),
                                                              std::move(next));
}

const std::shared_ptr<ChatTurnFollowUps>& ChatService::follow_ups() const { return state_->follow_ups; }

void ChatService::publish_run_event(domain::AgentRunEvent event) { state_->run_events.send(std::move(event)); }

ChatRunEvents::Receiver ChatService::subscribe_run_events() { return state_->run_events.subscribe(); }

// None means that the run is still going, not that it is unknown. The registry has to be asked
// before the pruned outcomes: a run pruned between the two lookups was recorded in the same step
// that removed it.
boost::asio::awaitable<std::optional<domain::AgentRunOutcome>> ChatService::run_outcome(core::Uuid thread_id,
                                                                                        core::Uuid run_id) {
  auto found = co_await run_for_pair(thread_id, run_id);
  if (!found) {
    // A run the registry let go ended as it recorded then; one it never
    // held counts as failed.
    auto finding = pruned_outcome(thread_id, run_id);
    const std::optional<domain::AgentRunOutcome> pruned = co_await std::move(finding);
    co_return pruned.value_or(domain::AgentRunOutcome::Failed);
  }
  auto state = co_await (*found)->state.lock();
  if (!state->finished) co_return std::nullopt;
  co_return finished_outcome(*state);
}

// None both for a pair the registry does not hold and for a run whose process slot is empty, so
// the caller cannot tell the two apart.
boost::asio::awaitable<std::optional<std::int32_t>> ChatService::engine_session_leader(core::Uuid thread_id,
                                                                                       core::Uuid run_id) {
  auto found = co_await run_for_pair(thread_id, run_id);
  if (!found) co_return std::nullopt;
  // The slot stays locked until the leader has been read, so the pointer checked on the next line
  // is the one that is used.
  auto program = co_await (*found)->process.lock();
  if (!*program) co_return std::nullopt;
  co_return (*program)->session_leader();
}

}  // namespace vz::chat
