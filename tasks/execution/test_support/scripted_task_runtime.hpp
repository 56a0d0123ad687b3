#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/uuid.hpp"
#include "tasks/execution/task_execution_runtime.hpp"

namespace vz::core {
class Clock;
}

// A task execution runtime whose answers a test chooses: `plan`, `prepare`
// and `start` wait on the test's clock for a chosen time and then fail or
// answer as scripted (`stop` only waits); every call is recorded; the test moves the started
// runs on (waiting for input, going on, ending) through a real run event
// broadcast, which a small capacity makes a receiver fall behind.
//
// Thread-safe; the script may be changed between calls. The broadcast
// closes when the runtime goes.
namespace vz::tasks::execution::testing {

// One scripted answer: a wait on the clock first, then the failure if any.
struct ScriptedStep {
  std::chrono::milliseconds delay{0};
  std::optional<TaskExecutionError> failure = std::nullopt;
};

class ScriptedTaskRuntime final : public TaskExecutionRuntime {
 public:
  struct Script {
    ScriptedStep validating;
    TaskPlan plan;
    ScriptedStep planning;
    PreparedWorkspace workspace{.workspace = "7d0c5b1e-2f3a-4b4c-9d5e-6f708192a3b4", .branch = "zenth/task-scripted"};
    ScriptedStep preparing;
    ScriptedStep starting;
    // Only its wait: a stop never fails.
    ScriptedStep stopping;
    // Names by Agent; any other Agent is "Agent " and its id's first eight
    // digits.
    std::map<core::Uuid, std::string> agent_names;
    // The final reply of every run without one of its own.
    std::string reply;
  };

  explicit ScriptedTaskRuntime(const core::Clock& clock, std::size_t event_capacity = 1024);

  // Changes the script under the runtime's lock.
  void script(const std::function<void(Script&)>& change);
  // The reply of one run, by its `engineRunId`.
  void set_reply(const core::Uuid& run, std::string reply);
  // What `engine_session` answers from now on (a call it does not count).
  void set_engine_session(std::optional<pty::RecordedSession> session);
  // Runs before each named operation answers (after its wait), with the
  // attempt it was given; for a test that changes the world at that moment.
  void on_call(std::function<void(std::string_view operation, const TaskExecution& attempt)> hook);

  // Events of the attempt's current run. `end` also stops counting the run
  // as live and records its outcome; with `Publish::No` the end event is
  // lost, as behind a lagging receiver.
  enum class Publish { Yes, No };
  void end(const TaskExecution& attempt, domain::AgentRunOutcome outcome, Publish publish = Publish::Yes);
  void ask_for_input(const TaskExecution& attempt);
  void go_on(const TaskExecution& attempt);
  void publish(domain::AgentRunEvent event);
  RunEvents& events() { return events_; }

  // What the coordinator asked, in order, as each call began ("plan",
  // "prepare", "start", "stop", "reply", "completed", "changed", "validate",
  // "agent_name", "run_outcome").
  std::vector<std::string> calls() const;
  std::size_t count(std::string_view operation) const;
  // The attempts given to `start`, `stop` and `completed`; the snapshots
  // given to `changed`.
  std::vector<TaskExecution> started() const;
  std::vector<TaskExecution> stopped() const;
  std::vector<TaskExecution> completions() const;
  std::vector<TaskExecutionSnapshot> changes() const;

  RunEvents::Receiver subscribe() override;
  boost::asio::awaitable<std::string> agent_name(core::Uuid agent) override;
  boost::asio::awaitable<RuntimeResult<void>> validate(std::string source_workspace, core::Uuid agent,
                                                       std::optional<core::Uuid> reviewer) override;
  boost::asio::awaitable<RuntimeResult<TaskPlan>> plan(TaskExecution attempt) override;
  boost::asio::awaitable<RuntimeResult<PreparedWorkspace>> prepare(TaskExecution attempt) override;
  boost::asio::awaitable<RuntimeResult<void>> start(TaskExecution attempt) override;
  boost::asio::awaitable<void> stop(TaskExecution attempt) override;
  boost::asio::awaitable<std::string> reply(TaskExecution attempt) override;
  boost::asio::awaitable<void> completed(TaskExecution attempt) override;
  boost::asio::awaitable<void> changed(TaskExecutionSnapshot snapshot) override;
  boost::asio::awaitable<std::optional<domain::AgentRunOutcome>> run_outcome(TaskExecution attempt) override;
  boost::asio::awaitable<std::optional<pty::RecordedSession>> engine_session(TaskExecution attempt) override;

 private:
  void record(std::string_view operation, const TaskExecution* attempt = nullptr);
  template <typename T>
  boost::asio::awaitable<RuntimeResult<T>> answer(std::string operation, TaskExecution attempt,
                                                  ScriptedStep Script::*step, T Script::*value);
  boost::asio::awaitable<std::optional<TaskExecutionError>> take(std::string operation, const TaskExecution& attempt,
                                                                 ScriptedStep step);
  domain::AgentRunEvent event_of(const TaskExecution& attempt, domain::AgentRunEvent::Kind kind) const;

  const core::Clock* clock_;
  RunEvents events_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  Script script_;
  std::map<core::Uuid, std::string> replies_;
  std::optional<pty::RecordedSession> engine_session_;
  std::function<void(std::string_view, const TaskExecution&)> hook_;
  std::set<core::Uuid> live_;
  std::map<core::Uuid, domain::AgentRunOutcome> ended_;
  std::vector<std::string> calls_;
  std::vector<TaskExecution> started_;
  std::vector<TaskExecution> stopped_;
  std::vector<TaskExecution> completions_;
  std::vector<TaskExecutionSnapshot> changes_;
};

}  // namespace vz::tasks::execution::testing
