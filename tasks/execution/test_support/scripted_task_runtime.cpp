/*
 * Plays the runtime's part with scripted answers while recording what it was asked. Scripted
 * answers copy their step under the one mutex, release it, wait on the clock, run the hook and
 * then fail or answer. The tables of live and ended runs link `start`, `end` and `run_outcome`, so
 * what a run answers depends on which of them came last. Code that suspends or calls the hook does
 * so with the mutex released, which leaves the hook free to use the runtime.
 */
#include "tasks/execution/test_support/scripted_task_runtime.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/clock.hpp"

namespace vz::tasks::execution::testing {

namespace asio = boost::asio;
using domain::AgentRunEvent;

// Only the address of the clock is kept, so the clock must outlive the runtime.
ScriptedTaskRuntime::ScriptedTaskRuntime(const core::Clock& clock, std::size_t event_capacity)
    : clock_(&clock), events_(event_capacity) {}

// `change` runs with the mutex held, and that mutex is not recursive: a callback that calls
// `calls`, `set_reply` or another locking method here would deadlock.
void ScriptedTaskRuntime::script(const std::function<void(Script&)>& change) {
  std::lock_guard lock(mutex_);
  change(script_);
}

void ScriptedTaskRuntime::set_reply(const core::Uuid& run, std::string reply) {
  std::lock_guard lock(mutex_);
  replies_[run] = std::move(reply);
}

void ScriptedTaskRuntime::on_call(std::function<void(std::string_view, const TaskExecution&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// An attempt without a run or thread id gets a default Uuid in its place, so an event can still be
// built for it.
AgentRunEvent ScriptedTaskRuntime::event_of(const TaskExecution& attempt, AgentRunEvent::Kind kind) const {
  AgentRunEvent event;
  event.agent_name = "Scripted agent";
  event.run_id = attempt.engine_run_id.value_or(core::Uuid());
  event.occurred_at_ms = clock_->now_unix_ms();
  event.kind = kind;
  event.profile_id = attempt.agent_id;
  event.target = {.source = domain::AgentRunSource::AgentChat, .id = attempt.thread_id.value_or(core::Uuid())};
  return event;
}

// The tables are updated before the event goes out, so a receiver that reacts by asking
// `run_outcome` already finds the new outcome. The inner block frees the mutex before the
// broadcast.
void ScriptedTaskRuntime::end(const TaskExecution& attempt, domain::AgentRunOutcome outcome, Publish publish_end) {
  {
    std::lock_guard lock(mutex_);
    const core::Uuid run = attempt.engine_run_id.value_or(core::Uuid());
    live_.erase(run);
    // Assignment rather than insertion: ending the same run twice leaves the later outcome.
    ended_[run] = outcome;
  }
  if (publish_end == Publish::Yes) publish(event_of(attempt, AgentRunEvent::Settled{outcome}));
}

void ScriptedTaskRuntime::ask_for_input(const TaskExecution& attempt) {
  publish(event_of(attempt, AgentRunEvent::NeedsInput{domain::InputRequestKind::Question}));
}

void ScriptedTaskRuntime::go_on(const TaskExecution& attempt) {
  publish(event_of(attempt, AgentRunEvent::InputAnswered{}));
}

void ScriptedTaskRuntime::publish(AgentRunEvent event) { events_.send(std::move(event)); }

std::vector<std::string> ScriptedTaskRuntime::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Names are compared whole. After "plan", "start", "plan", the count of "plan" is 2.
std::size_t ScriptedTaskRuntime::count(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count(calls_, operation));
}

std::vector<TaskExecution> ScriptedTaskRuntime::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::vector<TaskExecution> ScriptedTaskRuntime::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::vector<TaskExecution> ScriptedTaskRuntime::completions() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

std::vector<TaskExecutionSnapshot> ScriptedTaskRuntime::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

// The hook is copied under the lock and called after it, so it may change the script or end a run.
// Without an attempt the call is only recorded: `take` relies on this to run the hook later
// itself, and `changed` has no attempt to show.
void ScriptedTaskRuntime::record(std::string_view operation, const TaskExecution* attempt) {
  std::function<void(std::string_view, const TaskExecution&)> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.emplace_back(operation);
    hook = hook_;
  }
  if (hook && attempt != nullptr) hook(operation, *attempt);
}

// Records the call, waits as scripted, then tells the hook and gives the
// scripted failure.
asio::awaitable<std::optional<TaskExecutionError>> ScriptedTaskRuntime::take(std::string operation,
                                                                             const TaskExecution& attempt,
                                                                             ScriptedStep step) {
  record(operation);
  // A zero delay never touches the clock, so such a call can finish without a test advancing time.
  if (step.delay.count() > 0) co_await clock_->sleep_for(step.delay);
  // The hook is read after the wait, so one installed while the call was waiting is the one that
  // runs.
  std::function<void(std::string_view, const TaskExecution&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(operation, attempt);
  co_return step.failure;
}

RunEvents::Receiver ScriptedTaskRuntime::subscribe() { return events_.subscribe(); }

// Writes to `calls_` directly because it already holds the mutex that `record` would lock. The
// hook is not run. An unnamed Agent whose id begins 7d0c5b1e becomes "Agent 7d0c5b1e".
asio::awaitable<std::string> ScriptedTaskRuntime::agent_name(core::Uuid agent) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("agent_name");
  if (auto named = script_.agent_names.find(agent); named != script_.agent_names.end()) co_return named->second;
  co_return "Agent " + agent.to_string().substr(0, 8);
}

asio::awaitable<RuntimeResult<void>> ScriptedTaskRuntime::validate(std::string, core::Uuid, std::optional<core::Uuid>) {
  ScriptedStep step;
  {
    std::lock_guard lock(mutex_);
    step = script_.validating;
  }
  // The hook sees an empty attempt: validation has none yet.
  auto waiting = take("validate", TaskExecution(), step);
  if (auto failure = co_await std::move(waiting)) co_return std::unexpected(*failure);
  co_return RuntimeResult<void>();
}

template <typename T>
asio::awaitable<RuntimeResult<T>> ScriptedTaskRuntime::answer(std::string operation, TaskExecution attempt,
                                                              ScriptedStep Script::*step, T Script::*value) {
  // The whole script is copied before the wait, so failure and value come from the same version. A
  // change made during the wait, or by the hook, shows from the next call on.
  Script script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
  }
  auto waiting = take(operation, attempt, script.*step);
  if (auto failure = co_await std::move(waiting)) co_return std::unexpected(*failure);
  co_return script.*value;
}

asio::awaitable<RuntimeResult<TaskPlan>> ScriptedTaskRuntime::plan(TaskExecution attempt) {
  return answer("plan", std::move(attempt), &Script::planning, &Script::plan);
}

asio::awaitable<RuntimeResult<PreparedWorkspace>> ScriptedTaskRuntime::prepare(TaskExecution attempt) {
  return answer("prepare", std::move(attempt), &Script::preparing, &Script::workspace);
}

asio::awaitable<RuntimeResult<void>> ScriptedTaskRuntime::start(TaskExecution attempt) {
  ScriptedStep step;
  {
    std::lock_guard lock(mutex_);
    step = script_.starting;
  }
  auto waiting = take("start", attempt, step);
  if (auto failure = co_await std::move(waiting)) co_return std::unexpected(*failure);
  // Reached only when the step did not fail: a failed start appears in `calls` but not in
  // `started`, and its run never becomes live.
  std::lock_guard lock(mutex_);
  started_.push_back(attempt);
  if (attempt.engine_run_id) live_.insert(*attempt.engine_run_id);
  co_return RuntimeResult<void>();
}

// The hook runs at once here, before the delay, and the attempt is listed as stopped before the
// delay too. The run stays live and no event is sent until the test calls `end`.
asio::awaitable<void> ScriptedTaskRuntime::stop(TaskExecution attempt) {
  record("stop", &attempt);
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    delay = script_.stopping.delay;
    stopped_.push_back(std::move(attempt));
  }
  if (delay.count() > 0) co_await clock_->sleep_for(delay);
}

asio::awaitable<std::string> ScriptedTaskRuntime::reply(TaskExecution attempt) {
  record("reply", &attempt);
  std::lock_guard lock(mutex_);
  if (attempt.engine_run_id) {
    if (auto found = replies_.find(*attempt.engine_run_id); found != replies_.end()) co_return found->second;
  }
  co_return script_.reply;
}

asio::awaitable<void> ScriptedTaskRuntime::completed(TaskExecution attempt) {
  record("completed", &attempt);
  std::lock_guard lock(mutex_);
  completions_.push_back(std::move(attempt));
  co_return;
}

asio::awaitable<void> ScriptedTaskRuntime::changed(TaskExecutionSnapshot snapshot) {
  record("changed");
  std::lock_guard lock(mutex_);
  changes_.push_back(std::move(snapshot));
  co_return;
}

// Live is checked first, so a run started again after its end counts as running. A started run
// gives nothing, after `end` with Completed it gives Completed, and a run never seen gives Failed.
asio::awaitable<std::optional<domain::AgentRunOutcome>> ScriptedTaskRuntime::run_outcome(TaskExecution attempt) {
  record("run_outcome", &attempt);
  std::lock_guard lock(mutex_);
  const core::Uuid run = attempt.engine_run_id.value_or(core::Uuid());
  if (live_.contains(run)) co_return std::nullopt;
  if (auto found = ended_.find(run); found != ended_.end()) co_return found->second;
  co_return domain::AgentRunOutcome::Failed;
}

void ScriptedTaskRuntime::set_engine_session(std::optional<pty::RecordedSession> session) {
  std::lock_guard lock(mutex_);
  engine_session_ = std::move(session);
}

// Gives the same session whichever attempt asks, and does not run the hook.
asio::awaitable<std::optional<pty::RecordedSession>> ScriptedTaskRuntime::engine_session(TaskExecution attempt) {
  (void)attempt;
  std::lock_guard lock(mutex_);
  co_return engine_session_;
}

}  // namespace vz::tasks::execution::testing
