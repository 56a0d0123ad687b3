// Routine turn starts with fake engine programs through the real provider
// process backend, over a real main database file: the request checks, a
// started turn settled by its end, and every failure after the claim
// settled exactly once (by the start, or by its guard when the start is
// abandoned), the start's deadlines on a manual clock, and the chat screens
// left free while a start hangs.

#include "routines/turns/routine_turn_start.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "domain/provider_failure.hpp"
#include "libs/process/process_tree.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "persistence/routines/routine_run_receipts.hpp"
#include "routines/turns/routine_chat_test_fixture.hpp"
#include "routines/turns/routine_turn_test_support.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/written_pid.hpp"

namespace vz::routines::routine_turn_start_tests {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using domain::ChatApplicationErrorKind;
using domain::Routine;
using domain::RoutineBook;
using routine_turn_testing::add_routine_agent;
using routine_turn_testing::kAgent;
using routine_turn_testing::kCreated;
using routine_turn_testing::kRequest;
using routine_turn_testing::kRoutine;
using routine_turn_testing::kThread;
using routine_turn_testing::replay_engine_script;
using routine_turn_testing::routine_receipt;
using routine_turn_testing::routine_turn_request;

// The real process, except that asking it for its output throws: the start
// is abandoned half-way, as when its task panics.
class ThrowingProcess final : public agents::ProviderProcess {
 public:
  explicit ThrowingProcess(std::shared_ptr<agents::ProviderProcess> real) : real_(std::move(real)) {}
  core::Uuid id() const override { return real_->id(); }
  asio::awaitable<std::optional<agents::ProviderOutputReceiver>> take_output() override {
    // There is no co_await or co_return in this body, so it is a plain function: the exception
    // leaves at the call itself, not when the awaitable is awaited.
    throw std::runtime_error("the start was abandoned");
  }
  asio::awaitable<agents::ProviderResult> write_ndjson_frame(std::string frame) override {
    return real_->write_ndjson_frame(std::move(frame));
  }
  asio::awaitable<agents::ProviderResult> write_stdin_chunk(std::string chunk) override {
    return real_->write_stdin_chunk(std::move(chunk));
  }
  asio::awaitable<agents::ProviderResult> close_stdin() override { return real_->close_stdin(); }
  asio::awaitable<agents::ProviderResult> interrupt() override { return real_->interrupt(); }
  asio::awaitable<agents::ProviderResult> terminate_process_tree() override {
    // Set as soon as termination is asked for, before the real process has ended.
    terminated = true;
    return real_->terminate_process_tree();
  }
  // Read after the start is gone, so the test keeps its own shared pointer to the wrapper.
  bool terminated = false;

 private:
  std::shared_ptr<agents::ProviderProcess> real_;
};

// The real process, noting when the start begins to hand it the prompt.
class WatchedProcess final : public agents::ProviderProcess {
 public:
  explicit WatchedProcess(std::shared_ptr<agents::ProviderProcess> real) : real_(std::move(real)) {}
  core::Uuid id() const override { return real_->id(); }
  asio::awaitable<std::optional<agents::ProviderOutputReceiver>> take_output() override { return real_->take_output(); }
  asio::awaitable<agents::ProviderResult> write_ndjson_frame(std::string frame) override {
    // Raised at the call, before the write can block, so a test can see a write that never
    // finishes. Both write methods raise it, so the test need not know which one carries the
    // prompt.
    prompting = true;
    return real_->write_ndjson_frame(std::move(frame));
  }
  asio::awaitable<agents::ProviderResult> write_stdin_chunk(std::string chunk) override {
    prompting = true;
    return real_->write_stdin_chunk(std::move(chunk));
  }
  asio::awaitable<agents::ProviderResult> close_stdin() override { return real_->close_stdin(); }
  asio::awaitable<agents::ProviderResult> interrupt() override { return real_->interrupt(); }
  asio::awaitable<agents::ProviderResult> terminate_process_tree() override {
    terminated = true;
    return real_->terminate_process_tree();
  }
  bool prompting = false;
  bool terminated = false;

 private:
  std::shared_ptr<agents::ProviderProcess> real_;
};

// A backend whose program never starts: its spawn waits on the test's clock.
class SpawnWaitingBackend final : public agents::ProviderProcessBackend {
 public:
  // Keeps a reference to the clock, so the test's clock has to outlive the backend.
  explicit SpawnWaitingBackend(const core::ManualClock& clock) : clock_(clock) {}
  asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>> spawn(
      agents::ProviderProcessLaunch) override {
    // No test advances the clock this far, so the spawn ends when the start gives up on it.
    // Meanwhile the sleep counts as one pending wait on the clock.
    co_await clock_.sleep_until(core::SteadyTime::max());
    co_return std::unexpected(agents::ProviderProcessError::OperationFailed);
  }

 private:
  const core::ManualClock& clock_;
};

// The real backend, with something done before each spawn and the process
// it gives wrapped.
class WrappedBackend final : public agents::ProviderProcessBackend {
 public:
  using Wrap = std::function<std::shared_ptr<agents::ProviderProcess>(std::shared_ptr<agents::ProviderProcess>)>;
  // Either function may be null, which leaves that part out.
  WrappedBackend(std::shared_ptr<agents::ProviderProcessBackend> real, std::function<void()> before, Wrap wrap)
      : real_(std::move(real)), before_(std::move(before)), wrap_(std::move(wrap)) {}
  asio::awaitable<std::expected<std::shared_ptr<agents::ProviderProcess>, agents::ProviderProcessError>> spawn(
      agents::ProviderProcessLaunch launch) override {
    // Runs after the claim is written and before the engine exists, which lets a test change the
    // store between the two.
    if (before_) before_();
    auto spawned = co_await real_->spawn(std::move(launch));
    // A refused spawn has no process to wrap and passes through unchanged.
    if (spawned && wrap_) co_return wrap_(std::move(*spawned));
    co_return spawned;
  }

 private:
  std::shared_ptr<agents::ProviderProcessBackend> real_;
  std::function<void()> before_;
  Wrap wrap_;
};

// Adds the Agent to the store and gives the tests two ways to run a start: `start` waits for the
// answer, while `begin_start` leaves it suspended so that a test can look at the state in between
// and move the clock.
class RoutineTurnStartTest : public routine_turn_testing::RoutineChatFixture {
 protected:
  void SetUp() override {
    RoutineChatFixture::SetUp();
    // Preparation loads this Agent's profile; without it a start would end as not found, before
    // any claim.
    add_routine_agent(persistence_->database());
  }

  std::shared_ptr<agents::ProviderProcessBackend> backend(
      const std::string& script, std::optional<agents::ProviderProcessError> refusal = std::nullopt) {
    // The scripts are run as the Codex engine, which is why the tests expect Codex diagnostics.
    return codex_backend(script, refusal);
  }
  // The service's clock times the start's deadlines; the machine's unless
  // a test gives its own.
  void make_service(std::shared_ptr<agents::ProviderProcessBackend> with,
                    std::shared_ptr<const core::Clock> clock = nullptr) {
    make_chat(std::move(with), std::move(clock));
  }

  // Has to give the same ids and books at each call: tests compare the stored book with a newly
  // built request, and a second start with the same request id is a replay.
  RoutineTurnRequest request(std::string prompt = "Summarise the inbox.") {
    return routine_turn_request(std::move(prompt));
  }
  std::expected<RoutineTurnStart, domain::ChatApplicationError> start(RoutineTurnRequest r) {
    return vz::testing::run_to_completion(io_, start_routine_turn(chat_, std::move(r), {.app_data = root_ / "data"}));
  }

  // Reads as state, a bar, then the chat id, or "null" once the receipt has no chat:
  // "claimed|<id>", then "started|<id>", then "completed|<id>" or a failed form.
  std::string receipt() { return routine_receipt(persistence_->database()); }
  RoutineBook book() { return *persistence::load_agent_routine_book(persistence_->database(), kAgent); }
  // The claimed start settled as never started.
  void expect_settled_as_failed() {
    // The three are checked together because a settlement that wrote just one of them would leave
    // the receipt, the chat and the routine book telling different stories.
    EXPECT_EQ(receipt(), "failed|null");
    EXPECT_EQ(chats(), 0);
    EXPECT_EQ(book(), request().failure);
  }

  using StartResult = std::expected<RoutineTurnStart, domain::ChatApplicationError>;
  // Starts `r` without waiting for it; `into` gets its answer.
  void begin_start(RoutineTurnRequest r, std::optional<StartResult>& into) {
    // The handler writes through a reference, so the caller's optional has to live until the start
    // has finished.
    asio::co_spawn(io_, start_routine_turn(chat_, std::move(r), {.app_data = root_ / "data"}),
                   [&into](std::exception_ptr, StartResult outcome) { into.emplace(std::move(outcome)); });
  }
  // Runs the service's tasks for a while.
  void pump() {
    // Five rounds of 20 ms, about a tenth of a second at most. It is used to show that something
    // has not happened, where there is no condition to wait for.
    for (int turn = 0; turn < 5; ++turn) {
      // An io_context that ran out of work stays stopped until it is restarted; without this the
      // later rounds would return at once.
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
  }
};

TEST(RoutineTurnRequestChecks, RefuseBadRequestsBeforeAnyLock) {
  struct Case {
    std::string name;
    std::function<void(RoutineTurnRequest&)> edit;
    std::string sentence;  // empty: accepted
  };
  // The inner lambda holds its own copy of the prompt, as the cases run after the argument is
  // gone.
  const auto with_prompt = [](std::string prompt) { return [prompt](RoutineTurnRequest& r) { r.prompt = prompt; }; };
  // 262,144 bytes in two clusters: a letter with 131,071 accents, and one more.
  std::string long_cluster = "a";
  // 1 + 131,071 × 2 + 1 = 262,144 bytes, exactly the byte limit, and far below the grapheme limit.
  for (int i = 0; i < 131'071; ++i) long_cluster += "\xCC\x81";
  long_cluster += "b";
  std::string accented;  // 64,000 clusters of two bytes each
  // 128,000 bytes in all, under half the byte limit, so this case turns on the grapheme count
  // alone.
  for (int i = 0; i < 64'000; ++i) accented += "\xC3\xA9";
  // Each limit has a case on it and a case one past it. The literals with control characters are
  // split before "b" because a hex escape takes in every hex digit that follows, and "b" is one.
  const std::vector<Case> cases = {
      {"accepted", [](RoutineTurnRequest&) {}, ""},
      {"version 2", [](RoutineTurnRequest& r) { r.version = 2; }, "The routine run request is invalid."},
      {"nil request id", [](RoutineTurnRequest& r) { r.request_id = core::Uuid{}; },
       "The routine run request is invalid."},
      {"nil chat id", [](RoutineTurnRequest& r) { r.thread_id = core::Uuid{}; }, "The routine run request is invalid."},
      {"negative time", [](RoutineTurnRequest& r) { r.scheduled_for_unix_ms = -1; },
       "The routine run request is invalid."},
      {"blank name", [](RoutineTurnRequest& r) { r.routine_name = " \t"; }, "The routine run request is invalid."},
      {"blank prompt", with_prompt("  \n "), "The routine run request is invalid."},
      {"262,144 bytes after trimming", with_prompt("  " + long_cluster + "\n"), ""},
      {"262,145 bytes", with_prompt(std::string(262'145, 'x')), "The routine prompt is invalid."},
      {"64,000 graphemes", with_prompt(accented), ""},
      {"64,001 graphemes", with_prompt(std::string(64'001, 'x')), "The routine prompt is invalid."},
      {"U+0085",
       with_prompt("a\xC2\x85"
                   "b"),
       "The routine prompt is invalid."},
      {"U+007F",
       with_prompt("a\x7F"
                   "b"),
       "The routine prompt is invalid."},
      {"tabs and line breaks", with_prompt("a\tb\r\nc"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Valid as it stands, with the default version 1 and time 0, so a refusal comes from the
    // single edit made below.
    RoutineTurnRequest r{.routine_name = "Digest",
                         .prompt = "Go.",
                         .routine_id = kRoutine,
                         .agent_id = kAgent,
                         .request_id = kRequest,
                         .thread_id = kThread};
    c.edit(r);
    auto checked = checked_routine_turn_request(r);
    if (c.sentence.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      // Leaves the whole test and not just this round, because the error read next exists only on
      // a refusal.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(std::string(checked.error().sentence()), c.sentence);
    }
  }
}

TEST_F(RoutineTurnStartTest, AStartedTurnRunsToItsEndAndSettlesItsReceipt) {
  make_service(backend(answering_engine()));
  // The engine gets the prompt whole; the chat shows a placeholder for it.
  const std::string secret_prompt = "Use the key sk-live-0123456789abcdefghijklmnop to check the billing.";
  // Returns once the engine has its prompt and the receipt is marked started; the turn itself goes
  // on afterwards.
  auto started = start(request(secret_prompt));
  ASSERT_TRUE(started.has_value()) << std::string(started.error().sentence());
  ASSERT_TRUE(started->run_id.has_value());
  EXPECT_EQ(started->thread_id, kThread);
  // The claim stored the advanced book, so it is in place whether or not the turn has ended.
  EXPECT_EQ(book(), request().advanced);
  // The end of the turn settles the receipt later, from the service's own tasks, so this has to be
  // waited for.
  ASSERT_TRUE(pump_until([&] { return receipt() == "completed|" + kThread.to_string(); })) << receipt();

  auto chat = persistence::load_chat_thread(persistence_->database(), kThread);
  ASSERT_TRUE(chat.has_value() && chat->has_value());
  const domain::ChatItem& first = (*chat)->items.front();
  // The run id's first eight characters make the item id, which ties the prompt in the chat to its
  // run.
  EXPECT_EQ(first.id, "user-" + started->run_id->to_string().substr(0, 8));
  EXPECT_EQ(first.text, "Sensitive value omitted.");
  const std::string input = vz::testing::read_file(root_ / "input.txt");
  EXPECT_NE(input.find(secret_prompt), std::string::npos);
  // Codex reads the Agent's briefing ahead of the prompt.
  EXPECT_NE(input.find("`Agent home/MEMORY.md` is your durable notes."), std::string::npos) << input;
  // A single search covers the order too: briefing, separator, then the prompt unchanged.
  EXPECT_NE(input.find("\n\n---\n\n" + secret_prompt), std::string::npos) << input;

  // The same request again: the receipt answers, nothing is launched.
  auto replayed = start(request(secret_prompt));
  ASSERT_TRUE(replayed.has_value());
  // The answer is a success all the same; the missing run id is what marks it as a replay.
  EXPECT_FALSE(replayed->run_id.has_value());
}

// The spawn is refused after the claim, so the advanced book was already stored and has to give
// way to the failure book.
TEST_F(RoutineTurnStartTest, AnEngineThatCannotBeSpawnedLeavesTheFailureBook) {
  make_service(backend(answering_engine(), agents::ProviderProcessError::ExecutableUnavailable));
  auto started = start(request());
  ASSERT_FALSE(started.has_value());
  // The launch's own error comes back, which also shows that the settlement did not fail in its
  // place.
  EXPECT_EQ(started.error().kind(), ChatApplicationErrorKind::ProviderFailed);
  expect_settled_as_failed();
}

TEST_F(RoutineTurnStartTest, AnEngineThatWillNotTakeItsPromptIsEndedAndSettled) {
  // Closes its input before anyone writes, then waits to be ended.
  make_service(backend("#!/bin/sh\nexec 0<&-\nexec sleep 600\n"));
  // More than a pipe holds, in one grapheme cluster.
  std::string prompt = "a";
  // 1 + 40,000 × 2 = 80,001 bytes: above the 65,536 a Linux pipe holds by default, yet well inside
  // the prompt's byte limit.
  for (int i = 0; i < 40'000; ++i) prompt += "\xCC\x81";
  auto started = start(request(prompt));
  ASSERT_FALSE(started.has_value());
  // Conflict would mean that something else had settled the claim before this start did.
  EXPECT_NE(started.error().kind(), ChatApplicationErrorKind::Conflict);
  EXPECT_EQ(started.error().diagnostic(), domain::ProviderDiagnostic::CodexExitedBeforePrompt);
  expect_settled_as_failed();
}

TEST_F(RoutineTurnStartTest, APromptWriteStillWaitingAtTheStartDeadlineEndsTheEngineAndSettles) {
  // The program keeps its input open and never reads it, so a prompt larger
  // than a pipe holds waits on the test's clock until the deadline.
  auto manual = std::make_shared<core::ManualClock>(kCreated);
  std::shared_ptr<WatchedProcess> process;
  make_service(std::make_shared<WrappedBackend>(backend("#!/bin/sh\nexec sleep 600\n"), nullptr,
                                                [&](std::shared_ptr<agents::ProviderProcess> real) {
                                                  // Stored in the test's variable as well, so that the
                                                  // test can watch the flags while the start is
                                                  // suspended.
                                                  process = std::make_shared<WatchedProcess>(std::move(real));
                                                  return process;
                                                }),
               manual);
  std::string prompt = "a";
  for (int i = 0; i < 40'000; ++i) prompt += "\xCC\x81";
  std::optional<StartResult> result;
  begin_start(request(prompt), result);
  // Waits for the write to begin and for the deadline to be waiting on the clock. Moving the clock
  // sooner could time out the spawn in place of the prompt. `process` is tested first because it
  // is null until the spawn returns.
  ASSERT_TRUE(pump_until([&] { return process && process->prompting && manual->pending_waits() >= 1; }));
  // Not yet "started": that mark is made after the whole prompt has been written.
  EXPECT_EQ(receipt(), "claimed|" + kThread.to_string());

  // Stops one second short, so the pump below gives a deadline that fires too early the chance to
  // show itself. The last second then reaches it exactly.
  manual->advance(chat::kTurnStartDeadline - std::chrono::seconds(1));
  pump();
  EXPECT_FALSE(result.has_value()) << "the deadline has not come";
  manual->advance(std::chrono::seconds(1));
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  // Timed out, not refused: a closed input reads "exited before the prompt".
  EXPECT_EQ(result->error().diagnostic(), domain::ProviderDiagnostic::CodexStalled);
  EXPECT_TRUE(process->terminated);
  expect_settled_as_failed();
}

TEST_F(RoutineTurnStartTest, AHungSpawnHoldsTheTurnStartLockAndLeavesTheChatScreensFree) {
  auto manual = std::make_shared<core::ManualClock>(kCreated);
  make_service(std::make_shared<SpawnWaitingBackend>(*manual), manual);
  std::optional<StartResult> result;
  begin_start(request(), result);
  // The occurrence is claimed and the spawn waits, with its deadline.
  ASSERT_TRUE(pump_until([&] { return manual->pending_waits() >= 2; }));
  EXPECT_EQ(receipt(), "claimed|" + kThread.to_string());
  EXPECT_FALSE(chat_->turn_start_lock().try_lock().has_value()) << "the start holds its lock";
  // Each guard taken in these two checks is a temporary and is released at the end of its
  // statement, so the reads below do not meet a lock held by the test.
  EXPECT_TRUE(chat_->thread_lock().try_lock().has_value()) << "and not the thread lock";

  // The chat screens read their history and the routine chat meanwhile.
  auto agent_history = vz::testing::run_to_completion(io_, chat_->list_agent_history(kAgent));
  ASSERT_TRUE(agent_history.has_value()) << std::string(agent_history.error().sentence());
  // The claim stored the chat, so it is listed although its engine has not started.
  ASSERT_EQ(agent_history->summaries.size(), 1u);
  EXPECT_EQ(agent_history->summaries.front().id, kThread);
  auto general = vz::testing::run_to_completion(io_, chat_->list_history());
  ASSERT_TRUE(general.has_value()) << std::string(general.error().sentence());
  auto chat = vz::testing::run_to_completion(io_, chat_->load_agent_thread(kAgent, kThread));
  ASSERT_TRUE(chat.has_value()) << std::string(chat.error().sentence());
  EXPECT_FALSE(result.has_value()) << "the start still waits";

  // Reaches the deadline but not the backend's sleep, so the deadline alone ends the start.
  manual->advance(chat::kTurnStartDeadline);
  ASSERT_TRUE(pump_until([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().diagnostic(), domain::ProviderDiagnostic::CodexStalled);
  expect_settled_as_failed();
  // The lock is free again once the start has returned, so later turns can begin.
  EXPECT_TRUE(chat_->turn_start_lock().try_lock().has_value());
}

TEST_F(RoutineTurnStartTest, AStartMarkRefusedByAnEarlierSettlementAnswersConflict) {
  // Another settlement fails the claim while the engine starts.
  auto settle_first = [this] {
    // A newly built request names the same claim as the one being started, because its ids and
    // books are the same.
    const RoutineTurnRequest r = request();
    // Goes straight to the store, as a settlement would that this start knows nothing about.
    auto settled = persistence::fail_claimed_routine_run(persistence_->database(), r.request_id, r.agent_id,
                                                         r.routine_id, r.thread_id, r.advanced, r.failure);
    // In a lambda this returns from the lambda alone; the test itself goes on and meets the checks
    // below.
    ASSERT_TRUE(settled.has_value() && *settled);
  };
  make_service(std::make_shared<WrappedBackend>(backend(answering_engine()), settle_first, nullptr));
  auto started = start(request());
  ASSERT_FALSE(started.has_value());
  // The engine did take its prompt, but the mark finds the claim already settled, so the start may
  // not report success.
  EXPECT_EQ(started.error().kind(), ChatApplicationErrorKind::Conflict);
  expect_settled_as_failed();
}

TEST_F(RoutineTurnStartTest, AStartAbandonedMidWayIsSettledByItsGuard) {
  std::shared_ptr<ThrowingProcess> process;
  make_service(std::make_shared<WrappedBackend>(backend("#!/bin/sh\nexec sleep 600\n"), nullptr,
                                                [&](std::shared_ptr<agents::ProviderProcess> real) {
                                                  process = std::make_shared<ThrowingProcess>(std::move(real));
                                                  return process;
                                                }));
  bool abandoned = false;
  asio::co_spawn(io_, start_routine_turn(chat_, request(), {.app_data = root_ / "data"}),
                 [&](std::exception_ptr error, auto) { abandoned = error != nullptr; });
  // The exception reaches the handler apart from the settlement, which runs as a task of its own,
  // so both have to be waited for.
  ASSERT_TRUE(pump_until([&] { return abandoned && receipt() == "failed|null"; })) << receipt();
  ASSERT_TRUE(process);
  // Settling the receipt is not enough: the engine was already running and would otherwise sleep
  // on for ten minutes.
  EXPECT_TRUE(process->terminated);
  expect_settled_as_failed();
}

// The engine's session is kept with the started run, so that the start
// after a crash that took the sweeper too ends the engine and its tools as
// it settles the run.
TEST_F(RoutineTurnStartTest, AStartedRunKeepsItsEnginesSessionForTheReconcileToEnd) {
  const std::string folder = root_.string();
  // Each pid is written to a temporary name and then renamed, so a reader never finds a
  // half-written number. The final `exec` keeps the shell's pid, so the engine file still names
  // the running program, while the tool is a separate background child.
  make_service(backend("#!/bin/sh\necho $$ > '" + folder + "/engine.tmp'; mv '" + folder + "/engine.tmp' '" + folder +
                       "/engine'\nsleep 600 & echo $! > '" + folder + "/tool.tmp'; mv '" + folder + "/tool.tmp' '" +
                       folder + "/tool'\nexec sleep 600\n"));
  auto started = start(request());
  ASSERT_TRUE(started.has_value()) << std::string(started.error().sentence());
  const std::int32_t engine = vz::testing::written_pid(root_ / "engine");
  const std::int32_t tool = vz::testing::written_pid(root_ / "tool");
  // Stops here if a pid was not written, before the number is used to look up a process.
  ASSERT_GT(engine, 0);
  ASSERT_GT(tool, 0);
  const auto kept = [&] {
    // Held just for the query: the guard goes when the lambda returns, leaving the database free
    // for the reconcile below.
    auto guard = persistence_->database().lock();
    return persistence::testing::text_scalar(
        **guard,
        "SELECT COALESCE((SELECT leader || '|' || started || '|' || boot_id FROM routine_run_engine_sessions), "
        "'none')");
  };
  const std::optional<pty::RecordedSession> session = pty::record_session(engine);
  ASSERT_TRUE(session.has_value());
  // The start time and boot id go with the pid because a pid can be reused, by a later process or
  // after a reboot.
  EXPECT_EQ(kept(), std::to_string(engine) + "|" + std::to_string(session->started) + "|" + session->boot_id);
  EXPECT_EQ(receipt(), "started|" + kThread.to_string());

  // As the next start of the program does.
  ASSERT_TRUE(persistence::reconcile_unsettled_routine_runs(persistence_->database()).has_value());
  // The tool is a child and not the session's leader, so its end shows that more than the recorded
  // pid was ended.
  EXPECT_TRUE(vz::testing::ends_soon(tool)) << "the engine's tool outlived the reconcile";
  EXPECT_TRUE(vz::testing::ends_soon(engine));
  // The chat id stays, unlike "failed|null" for a claim that never started, because this run did
  // begin in its chat.
  EXPECT_EQ(receipt(), "failed|" + kThread.to_string());
  // Gives the service's tasks time to run after the engine's end, before the fixture is torn down.
  pump();
}

}  // namespace
}  // namespace vz::routines::routine_turn_start_tests
