// When a program's life ends: with its exit, with an end of its tree that
// succeeded, or with the end of its output stream; never with an end that
// failed. And how the one owner starts a program from its plan. The
// program is a scripted stand-in whose output the test writes.

#include "agents/process/life_bound_process.hpp"
#include "agents/process/program_run.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"

namespace vz::agents {
namespace {

namespace asio = boost::asio;

// A program whose output the test writes and whose end succeeds or fails
// as told.
class ScriptedProcess final : public ProviderProcess {
 public:
  core::Uuid id() const override { return id_; }
  asio::awaitable<std::optional<ProviderOutputReceiver>> take_output() override {
    co_return ProviderOutputReceiver(channel);
  }
  asio::awaitable<ProviderResult> write_ndjson_frame(std::string) override { co_return ProviderResult{}; }
  asio::awaitable<ProviderResult> write_stdin_chunk(std::string) override { co_return ProviderResult{}; }
  asio::awaitable<ProviderResult> close_stdin() override { co_return ProviderResult{}; }
  asio::awaitable<ProviderResult> interrupt() override { co_return ProviderResult{}; }
  asio::awaitable<ProviderResult> terminate_process_tree() override {
    if (end_fails) co_return std::unexpected(ProviderProcessError::OperationFailed);
    co_return ProviderResult{};
  }

  std::shared_ptr<ProviderEventChannel> channel = std::make_shared<ProviderEventChannel>(8);
  bool end_fails = false;

 private:
  core::Uuid id_ = core::Uuid::v4();
};

// Writes down the lines it is shown.
struct RecordedWatch final : ProgramOutputWatch {
  explicit RecordedWatch(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
  void line(std::string_view text) override { log->push_back("line " + std::string(text)); }
  std::shared_ptr<std::vector<std::string>> log;
};

// A life that writes down how it ended, and with `watched` the lines its
// watch is shown.
struct RecordedHold final : ProgramHold {
  explicit RecordedHold(std::shared_ptr<std::vector<std::string>> log, bool watched = false)
      : log(std::move(log)), watched(watched) {}
  std::shared_ptr<ProgramOutputWatch> output_watch() override {
    return watched ? std::make_shared<RecordedWatch>(log) : nullptr;
  }
  void ended(std::optional<std::int32_t> exit_code) override {
    log->push_back(exit_code ? "ended " + std::to_string(*exit_code) : "ended");
  }
  std::shared_ptr<std::vector<std::string>> log;
  bool watched;
};

ProviderOutputEvent line(std::string text) {
  return {ProviderOutputEvent::Output{ProviderStream::Stdout, 0, std::move(text)}};
}
ProviderOutputEvent error_line(std::string text) {
  return {ProviderOutputEvent::Output{ProviderStream::Stderr, 0, std::move(text)}};
}
ProviderOutputEvent exit_event(std::int32_t code) {
  return {ProviderOutputEvent::Exited{pty::TerminalExitStatus{.code = code, .signal = std::nullopt}, 1}};
}

TEST(LifeBoundProcess, ALifeEndsWithTheProgramNeverWithAFailedEnd) {
  struct Row {
    const char* name;
    bool end_fails;
    // After the end of the tree: what the program still writes, and
    // whether its stream then ends.
    std::vector<ProviderOutputEvent> then;
    bool stream_ends;
    std::vector<std::string> held;   // the log after the end, before `then`
    std::vector<std::string> ended;  // the log at the close
  };
  const Row rows[] = {
      {"an end that succeeds ends the life", false, {}, false, {"ended"}, {"ended"}},
      {"a failed end keeps the life until the exit", true, {line("still here"), exit_event(3)}, false, {}, {"ended 3"}},
      {"a failed end keeps it until the stream ends", true, {line("still here")}, true, {}, {"ended"}},
      {"a failed end of a program that never leaves keeps it", true, {line("still here")}, false, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto log = std::make_shared<std::vector<std::string>>();
    auto inner = std::make_shared<ScriptedProcess>();
    inner->end_fails = row.end_fails;
    auto program = std::make_shared<LifeBoundProcess>(inner, ProgramLife(std::make_unique<RecordedHold>(log)));
    auto output = vz::testing::run_to_completion(io, program->take_output());
    ASSERT_TRUE(output);
    EXPECT_EQ(vz::testing::run_to_completion(io, program->terminate_process_tree()).has_value(), !row.end_fails);
    auto holds = std::make_shared<core::TaskSet>(io.get_executor());
    holds->start(hold_until_exited(program, std::move(*output)), "test.hold");
    io.restart();
    io.poll();
    EXPECT_EQ(*log, row.held);
    for (const ProviderOutputEvent& event : row.then) (void)inner->channel->try_send(event);
    if (row.stream_ends) inner->channel->close();
    io.restart();
    io.poll();
    EXPECT_EQ(*log, row.ended);
    EXPECT_EQ(program->life_ended(), !row.ended.empty());
    program->exited(0);
    io.restart();
    io.poll();
    const std::vector<std::string> last = row.ended.empty() ? std::vector<std::string>{"ended 0"} : row.ended;
    EXPECT_EQ(*log, last) << "a later exit ends a held life, an ended one stays ended";
    EXPECT_EQ(holds->running(), 0u);
  }
}

// Attachments that refuse or record, and a backend that spawns the scripted
// program, fails, or never answers.
class PlanAttachments final : public ProgramAttachments {
 public:
  asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> attach(ProgramStart start) override {
    log->push_back("attach " + (start.account ? start.account->to_string() : std::string("-")));
    if (refuse) co_return std::unexpected(ProviderProcessError::ExecutableUnavailable);
    co_return ProgramLife(std::make_unique<RecordedHold>(log, watched));
  }
  std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
  bool refuse = false;
  bool watched = false;
};

class PlanBackend final : public ProviderProcessBackend {
 public:
  enum class Spawn : std::uint8_t { Starts, Fails, Hangs };
  PlanBackend(core::ManualClock& clock, Spawn spawn) : clock_(clock), spawn_(spawn) {}
  asio::awaitable<std::expected<std::shared_ptr<ProviderProcess>, ProviderProcessError>> spawn(
      ProviderProcessLaunch) override {
    if (spawn_ == Spawn::Fails) co_return std::unexpected(ProviderProcessError::UnresolvableBatchShim);
    if (spawn_ == Spawn::Hangs) co_await clock_.sleep_for(std::chrono::hours(1));
    co_return program;
  }
  ProgramAttachments& attachments() override { return attached; }

  std::shared_ptr<ScriptedProcess> program = std::make_shared<ScriptedProcess>();
  PlanAttachments attached;

 private:
  core::ManualClock& clock_;
  Spawn spawn_;
};

// A title program for Codex under `account`, its spawn bounded by `deadline`.
ProgramPlan title_plan(core::Uuid account, std::chrono::steady_clock::duration deadline) {
  auto launch = ProviderProcessLaunch::try_new_with_additional_directories(
      domain::AgentEngine::Codex, {"exec"}, *ProviderWorkingDirectory::try_from_backend_path("/tmp"),
      ProviderInputMode::StdinChunk);
  return ProgramPlan{.start = {.purpose = ProgramPurpose::Title,
                               .engine = domain::AgentEngine::Codex,
                               .id = core::Uuid::v4(),
                               .account = account},
                     .launch = std::move(launch).value(),
                     .placed = false,
                     .start_deadline = deadline};
}

// Moves `clock` on by `by` and runs what that woke.
void advance(asio::io_context& io, core::ManualClock& clock, std::chrono::steady_clock::duration by) {
  clock.advance(by);
  io.restart();
  io.poll();
}

TEST(RunProgram, APlanAttachesSpawnsWithinItsDeadlineAndEndsItsLifeWithTheExit) {
  using Stage = ProgramStartFailure::Stage;
  using Spawn = PlanBackend::Spawn;
  struct Row {
    const char* name;
    bool refuse;
    Spawn spawn;
    std::optional<Stage> failure;  // none: it runs
    std::vector<std::string> log;  // once the start is over
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(20);
  };
  const Row rows[] = {
      {"a program that starts runs under its account", false, Spawn::Starts, std::nullopt, {"attach A"}},
      {"refused attachments start nothing", true, Spawn::Starts, Stage::Attach, {"attach A"}},
      {"a failed spawn releases the life unread", false, Spawn::Fails, Stage::Spawn, {"attach A"}},
      {"a spawn past the start deadline fails", false, Spawn::Hangs, Stage::Deadline, {"attach A"}},
      {"a zero deadline lets a spawn ready at once run",
       false,
       Spawn::Starts,
       std::nullopt,
       {"attach A"},
       std::chrono::steady_clock::duration::zero()},
      {"a deadline too long to represent never passes",
       false,
       Spawn::Starts,
       std::nullopt,
       {"attach A"},
       std::chrono::steady_clock::duration::max()},
  };
  const core::Uuid account = core::Uuid::v4();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    core::ManualClock clock;
    auto backend = std::make_shared<PlanBackend>(clock, row.spawn);
    backend->attached.refuse = row.refuse;
    ProgramPlan plan = title_plan(account, row.deadline);
    std::optional<std::expected<ProgramRun, ProgramStartFailure>> started;
    auto holds = std::make_shared<core::TaskSet>(io.get_executor());
    // Named: the task reads its captures through it.
    const auto starting = [&]() -> asio::awaitable<void> {
      started = co_await run_program(backend, std::move(plan), clock);
    };
    holds->start(starting(), "test.run_program");
    io.poll();
    advance(io, clock, std::chrono::seconds(19));
    EXPECT_EQ(started.has_value(), row.spawn != Spawn::Hangs) << "the start deadline has not passed yet";
    advance(io, clock, std::chrono::seconds(1));
    ASSERT_TRUE(started);
    std::vector<std::string> expected = row.log;
    for (std::string& line : expected) {
      if (line == "attach A") line = "attach " + account.to_string();
    }
    EXPECT_EQ(*backend->attached.log, expected);
    if (row.failure) {
      ASSERT_FALSE(*started);
      EXPECT_EQ(started->error().stage, *row.failure);
      continue;
    }
    ASSERT_TRUE(*started);
    EXPECT_EQ((*started)->account, account);
    (void)backend->program->channel->try_send(exit_event(0));
    auto event = vz::testing::run_to_completion(io, (*started)->output.recv());
    ASSERT_TRUE(event && std::holds_alternative<ProviderOutputEvent::Exited>(event->value));
    (*started)->exited(0);
    expected.push_back("ended 0");
    EXPECT_EQ(*backend->attached.log, expected);
  }
}

// The life's watch sees each standard output line the run's reader is
// handed, as it is handed out and before the reader has it; not the error
// stream, not what is still queued, and not the rest that is dropped while
// the life is held until the exit.
TEST(RunProgram, TheLifesWatchSeesTheOutputLinesHandedToTheReaderOnly) {
  asio::io_context io;
  core::ManualClock clock;
  auto backend = std::make_shared<PlanBackend>(clock, PlanBackend::Spawn::Starts);
  backend->attached.watched = true;
  std::optional<ProgramRun> started;
  vz::testing::run_to_completion(io, [&]() -> asio::awaitable<void> {
    auto running = co_await run_program(backend, title_plan(core::Uuid::v4(), {}), clock);
    if (running) started.emplace(std::move(*running));
  }());
  ASSERT_TRUE(started);
  ProgramRun run = std::move(*started);
  for (ProviderOutputEvent event : {line("first"), error_line("complaint"), line("second"), line("dropped")}) {
    (void)backend->program->channel->try_send(std::move(event));
  }
  const std::shared_ptr<std::vector<std::string>> log = backend->attached.log;
  log->clear();
  // What the watch has seen once the reader has each of the first three.
  const std::vector<std::string> seen[] = {{"line first"}, {"line first"}, {"line first", "line second"}};
  for (const std::vector<std::string>& expected : seen) {
    ASSERT_TRUE(run.output.try_recv());
    EXPECT_EQ(*log, expected);
  }
  (void)backend->program->channel->try_send(exit_event(0));
  vz::testing::run_to_completion(io, hold_until_exited(run.process, std::move(run.output)));
  EXPECT_EQ(*log, (std::vector<std::string>{"line first", "line second", "ended 0"}));
}

}  // namespace
}  // namespace vz::agents
