// How the one owner starts a program in a terminal: one attachment before
// any spawn, the ways of starting tried in order until one starts it, each
// spawn within the start deadline, and the life kept only with a program
// that started. The ways are scripted stand-ins for the terminal's spawns.

#include "agents/process/terminal_program.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"

namespace vz::agents {
namespace {

namespace asio = boost::asio;
using Log = std::shared_ptr<std::vector<std::string>>;

// A life that writes down whether it was ended or released unread.
class WatchedHold final : public ProgramHold {
 public:
  explicit WatchedHold(Log log) : log_(std::move(log)) {}
  // Writes "released" only when `ended` never ran, so the log tells a life that was ended from one
  // that was dropped, without both entries for the same hold.
  ~WatchedHold() override {
    if (!ended_) log_->push_back("released");
  }
  void ended(std::optional<std::int32_t>) override {
    ended_ = true;
    log_->push_back("ended");
  }

 private:
  // Shared ownership: the hold may write its last entry from its destructor, after the attachments
  // that made it are gone.
  Log log_;
  bool ended_ = false;
};

class WatchedAttachments final : public ProgramAttachments {
 public:
  asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> attach(ProgramStart start) override {
    // Logged before the refusal is looked at, so a refused start still leaves its "attach" entry,
    // and a second attachment would show as a second entry.
    log->push_back("attach " + start.id.to_string());
    if (refuse) co_return std::unexpected(ProviderProcessError::ExecutableUnavailable);
    co_return ProgramLife(std::make_unique<WatchedHold>(log));
  }
  // The holds and the scripted steps write to this same log, which is what lets a test check the
  // order across all of them.
  Log log = std::make_shared<std::vector<std::string>>();
  bool refuse = false;
};

// A soft failure hands over to the next way, a hard one does not.
enum class StepError : std::uint8_t { Soft, Hard };
enum class Way : std::uint8_t { Starts, FailsSoftly, FailsHard, Hangs };

// Answers with the way's own number as the started terminal, so a row can check which way won. The
// clock is held by reference and must outlive the coroutine.
asio::awaitable<std::expected<int, StepError>> spawn_as(Way way, int number, const core::ManualClock& clock) {
  // An hour is far past the 20 s the test lets go by, so this sleep ends only by being cancelled;
  // if it did run out, the way would start like any other.
  if (way == Way::Hangs) co_await clock.sleep_for(std::chrono::hours(1));
  if (way == Way::FailsSoftly) co_return std::unexpected(StepError::Soft);
  if (way == Way::FailsHard) co_return std::unexpected(StepError::Hard);
  co_return number;
}

asio::awaitable<std::expected<int, StepError>> scripted_step(Way way, int number, Log log,
                                                             const core::ManualClock& clock, StartDeadline deadline) {
  // Written before the spawn, so a way that fails or hangs still shows up as tried.
  log->push_back("step " + std::to_string(number));
  auto spawning = spawn_within(std::move(deadline), spawn_as(way, number, clock));
  // Two layers: an empty optional means the deadline passed, while the expected inside it is the
  // spawn's own success or failure.
  std::optional<std::expected<int, StepError>> spawned = co_await std::move(spawning);
  // A spawn past the deadline fails the way as its caller would map it.
  if (!spawned) co_return std::unexpected(StepError::Hard);
  co_return *spawned;
}

using Outcome = std::expected<TerminalProgram<int>, TerminalStartFailure<StepError>>;

// What a start in terminal `terminal` by `ways` answered, run on a manual
// clock until the 20 s start deadline; `early` tells whether it had
// answered at 19 s.
std::optional<Outcome> start_by(std::shared_ptr<WatchedAttachments> attachments, core::Uuid terminal,
                                const std::vector<Way>& ways, bool& early) {
  // Declared ahead of the tasks and the steps, which refer to the context and the clock until the
  // start is over.
  asio::io_context io;
  core::ManualClock clock;
  TerminalPlacement<int, StepError> placement{
      .start = {.purpose = ProgramPurpose::AgentTerminal, .engine = domain::AgentEngine::Gemini, .id = terminal},
      .steps = {},
      .hands_over = [](const StepError& error) { return error == StepError::Soft; },
      .start_deadline = std::chrono::seconds(20)};
  int number = 0;
  for (const Way way : ways) {
    ++number;
    // `way` and `number` are copied because the step runs after the loop has moved on; the clock
    // is a reference since advancing it must be seen by the spawn's sleep.
    placement.steps.emplace_back([way, number, log = attachments->log, &clock](StartDeadline deadline) {
      return scripted_step(way, number, log, clock, std::move(deadline));
    });
  }
  // Stays empty until the start has answered, which is how `early` is read below.
  std::optional<Outcome> outcome;
  auto tasks = std::make_shared<core::TaskSet>(io.get_executor());
  // Named: the task reads its captures through it.
  const auto starting = [&]() -> asio::awaitable<void> {
    // The placement is moved out, so this coroutine can be started only once per call.
    outcome = co_await run_in_terminal(attachments, std::move(placement), clock);
  };
  tasks->start(starting(), "test.run_in_terminal");
  // The advances add up to 20 s: at 0 s a start that waits for nothing answers, at 19 s one that
  // hangs is still open, and the last second reaches the deadline. With {Hangs, Starts}, `early`
  // is therefore false and the outcome arrives in the third round.
  for (const auto by : {std::chrono::seconds(0), std::chrono::seconds(19), std::chrono::seconds(1)}) {
    clock.advance(by);
    // A poll that runs out of work leaves the context stopped, and a later poll would return at
    // once without running what the clock has just woken.
    io.restart();
    io.poll();
    if (by == std::chrono::seconds(19)) early = outcome.has_value();
  }
  return outcome;
}

// One start and what must come of it. Each row sets exactly one of `started` and `failure`;
// `error` stays empty where no way ran, as after a refusal or with an empty list.
struct StartRow {
  const char* name;
  bool refuse;
  std::vector<Way> ways;
  std::optional<int> started;                 // which way started it
  std::optional<TerminalStartStage> failure;  // else how it failed
  std::optional<StepError> error;             // and with which way's error
  // The first entry is a bare "attach"; the test adds the terminal's id, which is made anew for
  // each row.
  std::vector<std::string> log;               // once the start is over ("attach" and what followed)
};

std::vector<StartRow> start_rows() {
  using Stage = TerminalStartStage;
  // Worked through: {FailsSoftly, Starts} logs one "attach" and both steps and answers 2, since
  // Soft hands over. FailsHard and Hangs both end with Hard, so only the stage tells them apart.
  // The refused row has no "released" because no hold was ever made, and started rows have none
  // because the outcome still carries the life.
  return {
      {"refused attachments spawn nothing", true, {Way::Starts}, std::nullopt, Stage::Attach, std::nullopt, {"attach"}},
      {"a way that starts it keeps the life",
       false,
       {Way::Starts, Way::Starts},
       1,
       std::nullopt,
       std::nullopt,
       {"attach", "step 1"}},
      {"a soft failure hands over under the same attachment",
       false,
       {Way::FailsSoftly, Way::Starts},
       2,
       std::nullopt,
       std::nullopt,
       {"attach", "step 1", "step 2"}},
      {"every way failing drops the life",
       false,
       {Way::FailsSoftly, Way::FailsSoftly},
       std::nullopt,
       Stage::Spawn,
       StepError::Soft,
       {"attach", "step 1", "step 2", "released"}},
      {"a hard failure stops the start",
       false,
       {Way::FailsHard, Way::Starts},
       std::nullopt,
       Stage::Spawn,
       StepError::Hard,
       {"attach", "step 1", "released"}},
      {"a spawn past the deadline stops the start",
       false,
       {Way::Hangs, Way::Starts},
       std::nullopt,
       Stage::Deadline,
       StepError::Hard,
       {"attach", "step 1", "released"}},
      {"no way at all fails without an error",
       false,
       {},
       std::nullopt,
       Stage::Spawn,
       std::nullopt,
       {"attach", "released"}},
  };
}

TEST(RunInTerminal, OneAttachmentTheWaysInOrderAndALifeKeptOnlyWithAStartedProgram) {
  using Stage = TerminalStartStage;
  for (const StartRow& row : start_rows()) {
    SCOPED_TRACE(row.name);
    auto attachments = std::make_shared<WatchedAttachments>();
    attachments->refuse = row.refuse;
    const core::Uuid terminal = core::Uuid::v4();
    bool early = false;
    std::optional<Outcome> outcome = start_by(attachments, terminal, row.ways, early);
    // In a row that starts, `failure` is empty and so differs from Deadline: an early answer is
    // expected there too.
    EXPECT_EQ(early, row.failure != Stage::Deadline) << "the start deadline had not passed yet";
    ASSERT_TRUE(outcome);
    std::vector<std::string> expected = row.log;
    expected.front() += " " + terminal.to_string();
    if (row.started) {
      ASSERT_TRUE(*outcome);
      EXPECT_EQ((*outcome)->started, *row.started);
      // Compared while the outcome still holds the life: a release or an end too soon would
      // already be in the log.
      EXPECT_EQ(*attachments->log, expected);
      (*outcome)->life.ended(0);
      expected.push_back("ended");
      EXPECT_EQ(*attachments->log, expected) << "the life ends with the program's exit";
      continue;
    }
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().stage, row.failure);
    EXPECT_EQ(outcome->error().error, row.error);
    if (row.failure == Stage::Attach) {
      EXPECT_EQ(outcome->error().refused, ProviderProcessError::ExecutableUnavailable);
    }
    // A failed outcome carries no life, so "released" was written when the start itself finished;
    // dropping the outcome must add nothing.
    outcome.reset();
    EXPECT_EQ(*attachments->log, expected);
  }
}

TEST(RunInTerminal, AnAdoptedProgramIsAttachedAndNothingSpawns) {
  // Shared by both rounds, which is why each round restarts it before polling.
  asio::io_context io;
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "attached");
    auto attachments = std::make_shared<WatchedAttachments>();
    attachments->refuse = refuse;
    const core::Uuid terminal = core::Uuid::v4();
    std::optional<std::expected<ProgramLife, ProviderProcessError>> adopted;
    auto tasks = std::make_shared<core::TaskSet>(io.get_executor());
    const auto adopting = [&]() -> asio::awaitable<void> {
      adopted = co_await adopt(
          attachments,
          {.purpose = ProgramPurpose::AgentTerminal, .engine = domain::AgentEngine::ClaudeCode, .id = terminal});
    };
    tasks->start(adopting(), "test.adopt");
    io.restart();
    // One poll is enough: the watched attachments answer without waiting for anything, and no
    // clock is involved.
    io.poll();
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->has_value(), !refuse);
    // Ended without an exit code. Leaving this out would log "released" instead once the life is
    // destroyed.
    if (*adopted) (*adopted)->ended(std::nullopt);
    std::vector<std::string> expected{"attach " + terminal.to_string()};
    if (!refuse) expected.emplace_back("ended");
    EXPECT_EQ(*attachments->log, expected);
  }
}

}  // namespace
}  // namespace vz::agents
