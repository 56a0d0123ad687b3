// The routine scheduler over a real main database file and the real chat
// service, whose routine turns start fake engine programs (one that
// answers, one that never takes its prompt, one that keeps its turn
// running), with the program's clock a manual one: the request id of an
// occurrence, what a pass runs, skips and ends on, and the task's start
// and bounded stop.

#include "routines/routine_scheduler.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "domain/agent/agent_profile.hpp"
#include "routines/routine_run_test_fixture.hpp"
#include "routines/routine_service.hpp"
#include "tests/support/child_process.hpp"

namespace vz::routines {
namespace {

using routine_testing::kAgent;
using routine_testing::kHour;
using routine_testing::kOther;
using routine_testing::kRoutine;
using routine_testing::outcome;

namespace asio = boost::asio;
using domain::AgentEngine;
using domain::AppError;
using domain::Routine;
using domain::RoutineApplicationError;
using domain::RoutineApplicationErrorKind;

const core::Uuid kSecondAgent = *core::Uuid::parse("a3000000-0000-4000-8000-000000000002");
const core::Uuid kThird = *core::Uuid::parse("b3000000-0000-4000-8000-000000000003");
constexpr const char* kChildFolderVariable = "VZ_ROUTINE_CHILD_FOLDER";
constexpr const char* kChildNowVariable = "VZ_ROUTINE_CHILD_NOW";

// The fields of a log line, "event" among them.
std::map<std::string, std::string> fields_of(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::size_t at = line.find("event=");
  while (at != std::string::npos && at < line.size()) {
    const std::size_t equals = line.find('=', at);
    const std::size_t end = line.find(' ', equals);
    std::string value = line.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    fields[line.substr(at, equals - at)] = value;
    at = end == std::string::npos ? end : end + 1;
  }
  return fields;
}

TEST(ScheduledOccurrenceRequestId, IsFixedForOneOccurrenceAndVersionFive) {
  const core::Uuid agent = *core::Uuid::parse("11111111-1111-4111-8111-111111111111");
  const core::Uuid routine = *core::Uuid::parse("22222222-2222-4222-8222-222222222222");
  const core::Uuid id = scheduled_occurrence_request_id(agent, routine, 1'735'689'600'000);
  EXPECT_EQ(id.to_string(), "66482a11-9266-5f2a-b6ba-bfad984e49b6");
  EXPECT_EQ(id.to_string()[14], '5');
  EXPECT_EQ(scheduled_occurrence_request_id(agent, routine, 1'735'689'600'000), id);
  EXPECT_NE(scheduled_occurrence_request_id(agent, routine, 1'735'689'600'001), id);
  EXPECT_NE(scheduled_occurrence_request_id(routine, agent, 1'735'689'600'000), id);
}

// Every failure the scheduler meets: its code in either event, and
// whether it ends the pass or only skips its occurrence.
TEST(SchedulerFailures, EachFailureHasItsCodesAndReach) {
  struct Case {
    RoutineApplicationError error;
    std::string tick, skip;
    bool ends_pass;
  };
  const auto app = [](AppError error) { return RoutineApplicationError::app(std::move(error)); };
  const std::vector<Case> cases = {
      {app(AppError::invalid_request("The agent no longer exists.")), "persistence", "stale_input", false},
      {app(AppError::workspace_missing()), "persistence", "persistence", false},
      {app(AppError::startup(domain::StartupStage::Persistence)), "persistence", "persistence", false},
      {app(AppError::database("disk I/O error")), "persistence", "persistence", true},
      {app(AppError::persisted_data_invalid()), "persistence", "persistence", true},
      {app(AppError::background_task()), "persistence", "persistence", true},
      {app(AppError::unsupported_schema()), "persistence", "persistence", true},
      {RoutineApplicationError::routine(domain::RoutineError::WrongAgent), "domain", "domain", false},
      {RoutineApplicationError::plain(RoutineApplicationErrorKind::Conflict), "conflict", "conflict", false},
      {RoutineApplicationError::plain(RoutineApplicationErrorKind::AgentBusy), "busy", "busy", false},
      {RoutineApplicationError::plain(RoutineApplicationErrorKind::RuntimeUnavailable), "runtime_unavailable",
       "runtime_unavailable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tick + "/" + c.skip);
    EXPECT_EQ(scheduler_tick_error_code(c.error), c.tick);
    EXPECT_EQ(scheduler_skip_error_code(c.error), c.skip);
    EXPECT_EQ(scheduler_failure_ends_pass(c.error), c.ends_pass);
  }
}

class RoutineSchedulerTest : public routine_testing::RoutineRunFixture {
 protected:
  RoutineSchedulerTest() : RoutineRunFixture(std::make_shared<core::ManualClock>(1'735'689'600'000)) {}

  void TearDown() override {
    if (scheduler_) stop();
    scheduler_.reset();
    RoutineRunFixture::TearDown();
  }
  core::ManualClock& manual() { return static_cast<core::ManualClock&>(*clock_); }

  // Due `ago` before now.
  Routine due(const core::Uuid& id, std::string name, std::int64_t ago, const core::Uuid& agent = kAgent) {
    Routine made = routine(id, std::move(name), std::nullopt, agent);
    made.created_at_unix_ms = now() - 10 * kHour;
    made.next_run_at_unix_ms = now() - ago;
    return made;
  }
  RoutineResult<void> pass() { return run(routines_->run_due_at(now())); }
  persistence::DueRoutineOccurrence listed(const core::Uuid& routine_id) {
    const auto due = persistence::list_due_routine_occurrences(persistence_->database(), now());
    for (const auto& occurrence : *due) {
      if (occurrence.routine_id == routine_id) return occurrence;
    }
    throw std::logic_error("not due");
  }
  // A failed receipt under the request id, the routine left due (the store
  // writes a receipt with the advanced book; the scheduler must not rely on
  // that).
  void insert_failed_receipt(const core::Uuid& request_id, const core::Uuid& routine_id, std::int64_t scheduled) {
    execute("INSERT INTO routine_run_receipts VALUES ('" + request_id.to_string() + "', '" + kAgent.to_string() +
            "', '" + routine_id.to_string() + "', " + std::to_string(scheduled) + ", NULL, 'failed', 0, 0)");
  }
  // `count` enabled rows of the Agent due since the epoch, their payloads
  // never read by the listing.
  void insert_due_rows(int count) {
    execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
            ") INSERT INTO agent_routines SELECT printf('%08x-0000-4000-8000-000000000000', i), '" +
            kAgent.to_string() + "', 1, 0, 1, 1, x'7b7d' FROM n");
  }
  void execute(const std::string& sql) {
    auto guard = persistence_->database().lock();
    ASSERT_TRUE((*guard)->execute(sql).has_value()) << sql;
  }
  std::vector<std::string> events(std::string_view event) {
    std::vector<std::string> found;
    for (const std::string& line : log_) {
      if (line.find("event=" + std::string(event)) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  RoutineScheduler& scheduler() {
    if (!scheduler_) {
      scheduler_ = std::make_shared<RoutineScheduler>(
          RoutineScheduler::Parts{.service = routines_,
                                  .routine_clock = std::make_shared<domain::CoreRoutineClock>(*clock_),
                                  .clock = clock_,
                                  .executor = io_.get_executor()});
    }
    return *scheduler_;
  }
  // Runs the stop to its end, moving the clock on while it waits; how far
  // the clock moved.
  std::chrono::steady_clock::duration stop() {
    bool done = false;
    const core::SteadyTime began = clock_->now_monotonic();
    asio::co_spawn(io_, scheduler().stop(), [&done](std::exception_ptr) { done = true; });
    EXPECT_TRUE(pump_until([&] {
      if (!done && io_.poll() == 0) manual().advance(std::chrono::milliseconds(100));
      return done;
    }));
    return clock_->now_monotonic() - began;
  }
  // Lets the task run its pass and reach its wait.
  void settle(std::uint64_t passes) {
    ASSERT_TRUE(pump_until([&] { return scheduler().passes() >= passes && manual().pending_waits() > 0; }));
    io_.poll();
  }

  std::shared_ptr<RoutineScheduler> scheduler_;
};

// What one pass makes of the cases it meets: whether it ends, the event
// that skips an occurrence, and what the store keeps.
TEST_F(RoutineSchedulerTest, EachPassRunsSkipsOrEndsAsItsCaseSays) {
  struct Case {
    std::string name;
    std::function<void()> arrange;  // after the services exist
    std::string pass;               // "ok" or the failure's tick code
    std::string skipped;            // the skip event's error; empty: none
    std::string receipts;           // empty: not looked at
    bool chat_runtime = true;
  };
  const auto due_now = [this] { store({due(kRoutine, "Morning digest", kHour), routine(kOther, "Evening digest")}); };
  const auto request = [this] { return scheduled_occurrence_request_id(kAgent, kRoutine, now() - kHour); };
  const std::vector<Case> cases = {
      {"nothing due", [] {}, "ok", "", "none"},
      {"handled before",
       [&] {
         due_now();
         insert_failed_receipt(request(), kRoutine, now() - kHour);
       },
       "ok", "", "failed|null"},
      {"a receipt of another routine",
       [&] {
         due_now();
         insert_failed_receipt(request(), kOther, now() - kHour);
       },
       "persistence", "", "failed|null"},
      {"an Agent that cannot chat",
       [&] {
         due_now();
         set_engine(AgentEngine::Gemini);
       },
       "ok", "", "failed|null"},
      {"a busy Agent",
       [&] {
         due_now();
         auto busy = run(routines_->run_now(kAgent, kOther, *book_revision(book()), core::Uuid::v4()));
         ASSERT_TRUE(busy && busy->started) << outcome(busy);
       },
       "ok", "busy", ""},
      {"no chat runtime", [&] { due_now(); }, "runtime_unavailable", "", "none", false},
      {"too many due rows", [&] { insert_due_rows(4'097); }, "persistence", "", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    make_services(silent_engine(), true, c.chat_runtime);
    c.arrange();
    log_.clear();
    const auto passed = pass();
    EXPECT_EQ(passed ? "ok" : std::string(scheduler_tick_error_code(passed.error())), c.pass);
    const auto skips = events("routine.scheduler_occurrence_skipped");
    EXPECT_EQ(skips.empty() ? "" : fields_of(skips.front())["error"], c.skipped);
    if (!c.receipts.empty()) EXPECT_EQ(receipts(), c.receipts);
  }
}

TEST_F(RoutineSchedulerTest, AnAgentThatCannotChatHasItsRunRecordedWithWhyAndMovedOn) {
  make_services(answering_engine());
  store({due(kRoutine, "Morning digest", kHour), routine(kOther, "Evening digest")});
  set_engine(AgentEngine::Gemini);
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(receipts(), "failed|null");
  EXPECT_EQ(stored(kRoutine).last_error, "Ada can only run in a terminal, not on a schedule.");
  EXPECT_EQ(stored(kRoutine).last_run_at_unix_ms, now());
  EXPECT_GT(stored(kRoutine).next_run_at_unix_ms, now());
  EXPECT_EQ(chats(), 0);
}

// Changes between the listing and the run end the occurrence silently:
// nothing written, no event.
TEST_F(RoutineSchedulerTest, AnOccurrenceThatChangedSinceItWasListedIsSkippedSilently) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"paused",
       [this] {
         Routine paused = stored(kRoutine);
         paused.enabled = false;
         store({paused, stored(kOther)});
       }},
      {"rescheduled",
       [this] {
         Routine moved = stored(kRoutine);
         moved.next_run_at_unix_ms = now() - 1;
         store({moved, stored(kOther)});
       }},
      {"removed", [this] { store({stored(kOther)}); }},
      {"its Agent deleted", [this] { execute("DELETE FROM agents WHERE id = '" + kAgent.to_string() + "'"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    make_services(answering_engine());
    store({due(kRoutine, "Morning digest", kHour), routine(kOther, "Evening digest")});
    const persistence::DueRoutineOccurrence occurrence = listed(kRoutine);
    c.change();
    log_.clear();
    EXPECT_TRUE(run(routines_->run_scheduled_occurrence(occurrence, now())).has_value());
    EXPECT_EQ(receipts(), "none");
    EXPECT_EQ(chats(), 0);
    EXPECT_TRUE(log_.empty()) << log_.front();
  }
}

// Of one Agent's routines due together the one listed first runs; another
// Agent's runs in the same pass; the second waits for a later pass.
TEST_F(RoutineSchedulerTest, OnePassRunsAtMostOneOccurrencePerAgent) {
  make_services(answering_engine());
  add_agent(kSecondAgent, AgentEngine::Codex, "Bea");
  store({due(kRoutine, "Morning digest", 2 * kHour), due(kOther, "Evening digest", kHour)});
  store({due(kThird, "Weekly review", kHour, kSecondAgent)}, kSecondAgent);
  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(pump_until([&] { return receipts().find("started") == std::string::npos && chats() == 2; }));
  EXPECT_TRUE(stored(kRoutine).last_run_thread_id.has_value());
  EXPECT_FALSE(stored(kOther).last_run_at_unix_ms.has_value());
  EXPECT_TRUE(stored(kThird, kSecondAgent).last_run_thread_id.has_value());

  ASSERT_TRUE(pass().has_value());
  EXPECT_TRUE(pump_until([&] { return chats() == 3; }));
  EXPECT_TRUE(stored(kOther).last_run_thread_id.has_value());
}

// A routine that came due five times while the program was closed runs
// once, late, and counts its next run from that run.
TEST_F(RoutineSchedulerTest, ARoutineMissedWhileClosedRunsOnceLate) {
  make_services(answering_engine());
  store({due(kRoutine, "Morning digest", 5 * kHour + 60'000), routine(kOther, "Evening digest")});
  ASSERT_TRUE(pass().has_value());
  ASSERT_TRUE(pump_until([&] { return receipts().rfind("completed|", 0) == 0; })) << receipts();
  EXPECT_EQ(stored(kRoutine).last_run_at_unix_ms, now());
  EXPECT_EQ(stored(kRoutine).next_run_at_unix_ms, now() + kHour);
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(chats(), 1);
}

// The program killed with SIGKILL while a routine turn runs leaves its
// receipt started; the next open of the database settles it, and the next
// pass does not start that occurrence again.
TEST_F(RoutineSchedulerTest, ARunOfAKilledProgramIsSettledAtTheNextStartAndNotStartedTwice) {
  store({due(kRoutine, "Morning digest", kHour), routine(kOther, "Evening digest")});
  const domain::RoutineBook before = book();
  {
    vz::testing::ChildProcess child(vz::testing::this_test_program(
        "RoutineSchedulerChild.RunsARoutineUntilKilled",
        {{kChildFolderVariable, root_.string()}, {kChildNowVariable, std::to_string(now())}}));
    ASSERT_TRUE(child.started());
    bool running = false;
    while (!running) {
      const std::optional<std::string> line = child.read_line();
      if (!line) break;
      running = *line == "routine turn running";
    }
    child.kill();
    const std::optional<pty::TerminalExitStatus> status = child.wait();
    ASSERT_TRUE(running) << "the child ended before its routine turn ran";
    ASSERT_TRUE(status && status->signal == "Killed");
  }
  ASSERT_EQ(receipts().substr(0, 8), "started|");
  open_database();
  const std::string settled = receipts();
  EXPECT_EQ(settled.substr(0, 7), "failed|");
  make_services(answering_engine());
  const domain::RoutineBook after = book();
  EXPECT_NE(after, before);
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(receipts(), settled);
  EXPECT_EQ(book(), after);
  EXPECT_EQ(chats(), 1);
}

TEST_F(RoutineSchedulerTest, StartsOnceRunsEveryThirtySecondsAndStartsAgainAfterAStop) {
  make_services(answering_engine());
  scheduler().start();
  scheduler().start();
  settle(1);
  EXPECT_EQ(scheduler().passes(), 1u);
  manual().advance(std::chrono::seconds(29));
  io_.poll();
  EXPECT_EQ(scheduler().passes(), 1u);
  manual().advance(std::chrono::seconds(1));
  settle(2);
  EXPECT_EQ(scheduler().passes(), 2u);

  // A start while a stop is in progress starts nothing; two stops at once
  // run once. The stop is held in its wait for the task: the next pass
  // waits for the routine lock the test holds.
  store({due(kRoutine, "Morning digest", kHour), routine(kOther, "Evening digest")});
  auto held = run(routines_->routine_lock().lock());
  manual().advance(std::chrono::seconds(30));
  io_.poll();
  bool first = false, second = false;
  asio::co_spawn(io_, scheduler().stop(), [&first](std::exception_ptr) { first = true; });
  asio::co_spawn(io_, scheduler().stop(), [&second](std::exception_ptr) { second = true; });
  io_.poll();
  ASSERT_FALSE(first || second);
  scheduler().start();
  ASSERT_TRUE(pump_until([&] {
    if (io_.poll() == 0) manual().advance(std::chrono::milliseconds(100));
    return first && second;
  }));
  held.release();
  EXPECT_FALSE(scheduler().running());
  EXPECT_EQ(scheduler().passes(), 2u) << "the held pass was aborted";
  EXPECT_EQ(receipts(), "none");

  scheduler().start();
  settle(3);
  EXPECT_TRUE(scheduler().running());
}

TEST_F(RoutineSchedulerTest, TheSchedulerTaskLogsItsFailedPassesWithTheirFields) {
  make_services(answering_engine());
  manual().set_unix_ms(-5);
  scheduler().start();
  settle(1);
  const auto ticks = events("routine.scheduler_tick_failed");
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(fields_of(ticks.front()),
            (std::map<std::string, std::string>{{"event", "routine.scheduler_tick_failed"}, {"error", "persistence"}}));
  EXPECT_EQ(outcome(run(routines_->run_due_at(-5))), "invalid_request: The routine clock is invalid.");
}

TEST_F(RoutineSchedulerTest, ASkippedOccurrenceIsLoggedWithItsFields) {
  make_services(silent_engine());
  store({due(kRoutine, "Morning digest", kHour), routine(kOther, "Evening digest")});
  auto busy = run(routines_->run_now(kAgent, kOther, *book_revision(book()), core::Uuid::v4()));
  ASSERT_TRUE(busy && busy->started) << outcome(busy);
  log_.clear();
  ASSERT_TRUE(pass().has_value());
  const auto skips = events("routine.scheduler_occurrence_skipped");
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(fields_of(skips.front()),
            (std::map<std::string, std::string>{{"event", "routine.scheduler_occurrence_skipped"},
                                                {"agent_id", kAgent.to_string()},
                                                {"routine_id", kRoutine.to_string()},
                                                {"error", "busy"}}));
}

// A stop while the pass hangs in a launch (the engine never takes its
// prompt): the task is aborted after 2 seconds, the abandoned start
// settles its claim, and the stop returns within its bounds.
TEST_F(RoutineSchedulerTest, AStopWhileALaunchHangsAbortsItAfterTwoSeconds) {
  make_services(hanging_engine());
  store({long_prompt(due(kRoutine, "Morning digest", kHour)), routine(kOther, "Evening digest")});
  scheduler().start();
  ASSERT_TRUE(pump_until([&] { return receipts().rfind("claimed|", 0) == 0; })) << receipts();
  const auto took = stop();
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_FALSE(scheduler().running());
  EXPECT_TRUE(pump_until([&] { return receipts() == "failed|null"; })) << receipts();
  EXPECT_EQ(chats(), 0);
  // Settled by the abandoned start or by the stop's reconcile, whichever
  // came first.
  EXPECT_TRUE(stored(kRoutine).last_error.has_value());
  EXPECT_GT(stored(kRoutine).next_run_at_unix_ms, now());
}

// A stop while a routine turn runs: the task leaves its wait at once, the
// turn is stopped and drained, and its receipt is settled as its chat
// ended, idle: completed.
TEST_F(RoutineSchedulerTest, AStopEndsTheRoutineTurnsStillRunning) {
  make_services(silent_engine());
  store({due(kRoutine, "Morning digest", kHour), routine(kOther, "Evening digest")});
  scheduler().start();
  ASSERT_TRUE(pump_until([&] { return receipts().rfind("started|", 0) == 0; })) << receipts();
  settle(1);
  const auto took = stop();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(receipts().substr(0, 10), "completed|");
  EXPECT_EQ(run(chat_->active_run_count()), 0u);
}

// The second process of ARunOfAKilledProgramIsSettledAtTheNextStartAndNotStartedTwice,
// started by it as this program again; skipped when run on its own. Its
// engine takes the prompt and runs until this process is gone.
class RoutineSchedulerChild : public routine_testing::RoutineRunFixture {
 protected:
  RoutineSchedulerChild() : RoutineRunFixture(std::make_shared<core::ManualClock>(child_now())) {}
  static std::int64_t child_now() {
    const char* now = std::getenv(kChildNowVariable);
    return now != nullptr ? std::stoll(now) : 0;
  }
  void SetUp() override {}
  void TearDown() override {}
};

TEST_F(RoutineSchedulerChild, RunsARoutineUntilKilled) {
  const char* folder = std::getenv(kChildFolderVariable);
  if (folder == nullptr || std::getenv(kChildNowVariable) == nullptr) {
    GTEST_SKIP() << "started only by ARunOfAKilledProgramIsSettledAtTheNextStartAndNotStartedTwice";
  }
  root_ = folder;
  open_database();
  open_minds();
  make_services("#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n");
  ASSERT_TRUE(run(routines_->run_due_at(now())).has_value());
  ASSERT_TRUE(pump_until([&] { return receipts().rfind("started|", 0) == 0; })) << receipts();
  std::printf("routine turn running\n");
  std::fflush(stdout);
  for (;;) io_.run_for(std::chrono::seconds(1));
}

}  // namespace
}  // namespace vz::routines
