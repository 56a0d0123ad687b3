// Routine launch and run now through the real chat service, whose routine
// turns start fake engine programs (tests/fixtures/fake_engines/
// replay_engine.py and plain scripts) through the real provider process
// backend, over a real main database file: the chat service's failures and
// what each leaves in the store, the working folder of a pinned routine,
// run now's exactly-once answers, and the lock order against a worktree
// removal waiting on the grant fence.

#include "routines/routine_service.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "domain/command_error_mapping.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "routines/routine_run_test_fixture.hpp"

namespace vz::routines {
namespace {

using routine_testing::kAgent;
using routine_testing::kHour;
using routine_testing::kOther;
using routine_testing::kRoutine;
using routine_testing::outcome;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;
using domain::Routine;
using domain::RoutineBook;

std::string outcome_name(const RoutineLaunchOutcome& outcome) {
  if (const auto* started = std::get_if<RoutineLaunchStarted>(&outcome)) {
    return started->replayed ? "started replayed" : "started";
  }
  if (std::holds_alternative<RoutineLaunchSettled>(outcome)) return "settled";
  if (std::holds_alternative<RoutineAgentBusy>(outcome)) return "busy";
  return "missing";
}

class RoutineLaunchTest : public routine_testing::RoutineRunFixture {
 protected:
  RoutineLaunchTest() : RoutineRunFixture(std::make_shared<core::SystemClock>()) {}

  // The routine's run as run now prepares it, by hand: made due, recorded
  // started in `chat` and failed.
  PreparedRoutineRun prepared(const core::Uuid& request, const core::Uuid& chat, const core::Uuid& agent = kAgent) {
    const RoutineBook loaded = book();
    RoutineBook immediate = loaded;
    domain::CoreRoutineClock routine_clock(*clock_);
    const domain::ZonedRoutineCalendar calendar = domain::ZonedRoutineCalendar::for_zone("UTC");
    EXPECT_TRUE(immediate.request_immediate_run_for_agent(kAgent, kRoutine, routine_clock).has_value());
    auto intent = Routine::launch_intent(*immediate.match_for_agent(kAgent, kRoutine.to_string()));
    RoutineBook started = immediate;
    RoutineBook failed = immediate;
    EXPECT_TRUE(
        started.record_run_for_agent(kAgent, kRoutine, domain::RoutineRunSucceeded{chat}, routine_clock, calendar)
            .has_value());
    EXPECT_TRUE(failed
                    .record_run_for_agent(kAgent, kRoutine, domain::RoutineRunFailed{std::string(kRoutineStartFailed)},
                                          routine_clock, calendar)
                    .has_value());
    intent->agent_id = agent;
    return PreparedRoutineRun{std::move(*intent), loaded, std::move(started), std::move(failed), request};
  }
  // Launches as run now does: the fence, then the routine lock.
  asio::awaitable<RoutineResult<RoutineLaunchOutcome>> launch(PreparedRoutineRun run, core::Uuid chat) {
    auto fence = co_await terminals::admit_grant_mutation(grant_fence_);
    auto locked = co_await routines_->routine_lock().lock();
    co_return co_await routines_->launch_prepared_run(std::move(run), chat, now(), std::move(fence));
  }

  // The Agent is granted the folder of the local workspace "app": a routine
  // chat uses only folders its Agent was granted.
  void grant_app_folder() {
    fs::create_directories(root_ / "home" / "Projects" / "app");
    auto profile = *persistence::load_agent_profile(persistence_->database(), kAgent);
    profile->places = {fs::canonical(root_ / "home" / "Projects" / "app").string()};
    ASSERT_TRUE(*persistence::update_agent_profile(persistence_->database(), *profile));
  }
  core::Uuid local_workspace(const char* name) {
    fs::create_directories(root_ / "home" / "Projects" / name);
    auto added = run(persistence::add_workspace(*persistence_, root_ / "home" / "Projects" / name, root_ / "home"));
    EXPECT_TRUE(added.has_value());
    return added ? added->summary.id : core::Uuid{};
  }
  core::Uuid ssh_workspace() {
    auto added = run(persistence::add_ssh_workspace(
        *persistence_, persistence::SshWorkspace{"build.example", "ann", "~/app", 22, std::nullopt, {}}));
    EXPECT_TRUE(added.has_value());
    return added ? added->id : core::Uuid{};
  }
  std::string revision() { return *book_revision(book()); }
  RoutineResult<RunRoutineNowView> run_now(const core::Uuid& request, std::optional<std::string> revision = {}) {
    return run(routines_->run_now(kAgent, kRoutine, revision ? *revision : this->revision(), request));
  }
};

// Every kind of the chat service's failure, by what the launch makes of it.
TEST(RoutineLaunchFailures, EachChatFailureKindHasItsOutcome) {
  struct Case {
    ChatApplicationError error;
    std::string expected;  // "settle", an outcome, or the command reply
  };
  const std::vector<Case> cases = {
      {ChatApplicationError::invalid_request("The routine prompt is invalid."),
       "invalid_request: The routine prompt is invalid."},
      {ChatApplicationError::app(domain::AppError::invalid_request("That routine run request was already used.")),
       "invalid_request: That routine run request was already used."},
      {ChatApplicationError::plain(ChatApplicationErrorKind::Conflict),
       "routine_conflict: These routines changed. Reload them before trying again."},
      {ChatApplicationError::plain(ChatApplicationErrorKind::NotFound), "missing"},
      {ChatApplicationError::plain(ChatApplicationErrorKind::AlreadyRunning), "busy"},
      {ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable), "settle"},
      {ChatApplicationError::provider_failed(domain::ProviderDiagnostic{0}), "settle"},
      {ChatApplicationError::plain(ChatApplicationErrorKind::ReadOnly),
       "internal_error: Velmora could not complete that operation."},
      {ChatApplicationError::plain(ChatApplicationErrorKind::RunNotFound),
       "internal_error: Velmora could not complete that operation."},
      {ChatApplicationError::app(domain::AppError::database("disk I/O error")),
       "internal_error: Velmora could not complete that operation."},
  };
  for (const Case& c : cases) {
    const auto answer = chat_failure_outcome(c.error);
    std::string got = "settle";
    if (answer) got = *answer ? outcome_name(**answer) : outcome(*answer);
    EXPECT_EQ(got, c.expected) << static_cast<int>(c.error.kind());
  }
}

// The chat service's failures as the launch meets them, and what each
// leaves in the store: the receipts and the routine's book.
TEST_F(RoutineLaunchTest, EachWayAStartEndsLeavesItsRecord) {
  struct Case {
    std::string name;
    std::string script;  // the engine
    bool minds = true;
    std::function<void()> before;  // changes made after the run was prepared
    std::string outcome;           // an outcome or the command reply
    std::string receipts;
    std::function<RoutineBook(const PreparedRoutineRun&)> book;
    std::function<void()> setup = nullptr;  // before it is prepared
  };
  const auto unchanged = [](const PreparedRoutineRun& run) { return run.current_book; };
  const auto started = [](const PreparedRoutineRun& run) { return run.started_book; };
  const auto failed = [](const PreparedRoutineRun& run) { return run.failed_book; };
  const std::vector<Case> cases = {
      {"started", answering_engine(), true, nullptr, "started", "started", started},
      {"an engine that cannot chat", answering_engine(), true, [this] { set_engine(AgentEngine::Gemini); },
       "invalid_request: Only a chat-capable Agent can run a routine.", "none", unchanged},
      {"an edit slipped in", answering_engine(), true,
       [this] {
         store({routine(kRoutine, "Renamed digest"), routine(kOther, "Evening digest")});
       },
       "invalid_request: The routine collection changed.", "none", nullptr},
      {"no briefing: the start fails before its claim", answering_engine(), false, nullptr, "settled", "failed|null",
       failed},
      {"the engine never takes the prompt", closing_engine(), true, nullptr, "settled", "failed|null", failed,
       [this] { store_long_prompt(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    make_services(c.script, c.minds);
    if (c.setup) c.setup();
    const core::Uuid chat = core::Uuid::v4();
    const PreparedRoutineRun run = prepared(core::Uuid::v4(), chat);
    if (c.before) c.before();
    const RoutineBook before = book();
    auto launched = this->run(launch(run, chat));
    EXPECT_EQ(launched ? outcome_name(*launched) : outcome(launched), c.outcome);
    if (c.receipts == "started") {
      // Settled by its turn's end.
      const std::string completed = "completed|" + chat.to_string();
      EXPECT_TRUE(pump_until([&] { return receipts() == completed; })) << receipts();
      EXPECT_EQ(chats(), 1);
    } else {
      EXPECT_EQ(receipts(), c.receipts);
      EXPECT_EQ(chats(), 0);
    }
    EXPECT_EQ(book(), c.book ? c.book(run) : before);
  }
}

TEST_F(RoutineLaunchTest, AnAgentThatIsGoneOrBusyLeavesNothingWritten) {
  make_services(silent_engine());
  const core::Uuid first_chat = core::Uuid::v4();
  auto first = run(launch(prepared(core::Uuid::v4(), first_chat), first_chat));
  ASSERT_TRUE(first.has_value()) << outcome(first);
  ASSERT_EQ(outcome_name(*first), "started");
  const std::string receipts_before = receipts();
  const RoutineBook book_before = book();

  const core::Uuid chat = core::Uuid::v4();
  auto busy = run(launch(prepared(core::Uuid::v4(), chat), chat));
  ASSERT_TRUE(busy.has_value()) << outcome(busy);
  EXPECT_EQ(outcome_name(*busy), "busy");
  auto missing = run(launch(prepared(core::Uuid::v4(), chat, core::Uuid::v4()), chat));
  ASSERT_TRUE(missing.has_value()) << outcome(missing);
  EXPECT_EQ(outcome_name(*missing), "missing");
  EXPECT_EQ(receipts(), receipts_before);
  EXPECT_EQ(book(), book_before);
}

TEST_F(RoutineLaunchTest, ASecondLaunchOfOneRequestReplaysTheFirstChat) {
  make_services(answering_engine());
  const core::Uuid request = core::Uuid::v4();
  const core::Uuid chat = core::Uuid::v4();
  const PreparedRoutineRun run = prepared(request, chat);
  auto first = this->run(launch(run, chat));
  ASSERT_TRUE(first.has_value()) << outcome(first);
  // Once the first turn has ended: while it runs the Agent is busy.
  ASSERT_TRUE(pump_until([&] { return receipts() == "completed|" + chat.to_string(); })) << receipts();
  auto again = this->run(launch(run, chat));
  ASSERT_TRUE(again.has_value()) << outcome(again);
  const auto* replayed = std::get_if<RoutineLaunchStarted>(&*again);
  ASSERT_NE(replayed, nullptr);
  EXPECT_TRUE(replayed->replayed);
  EXPECT_FALSE(replayed->run_id.has_value());
  EXPECT_EQ(replayed->chat_id, chat);
  EXPECT_EQ(chats(), 1);
  // Another chat for the same request is another run: refused.
  auto other = this->run(launch(run, core::Uuid::v4()));
  EXPECT_EQ(outcome(other), "invalid_request: That routine run request was already used.");
}

// A pinned workspace gives the chat its folder; one that is gone, or whose
// folder became a symbolic link, is refused with the fallback event and the
// chat starts without it; one over SSH has no local folder and no event.
TEST_F(RoutineLaunchTest, APinnedWorkspaceThatCannotBeAdmittedFallsBack) {
  struct Case {
    std::string name;
    std::function<std::optional<core::Uuid>()> workspace;
    bool fallback;
  };
  const std::vector<Case> cases = {
      {"none", [] { return std::nullopt; }, false},
      {"local", [&] { return local_workspace("app"); }, false},
      {"removed",
       [&] {
         const core::Uuid id = local_workspace("gone");
         fs::remove_all(root_ / "home" / "Projects" / "gone");
         return id;
       },
       true},
      {"a symbolic link",
       [&] {
         const core::Uuid id = local_workspace("linked");
         fs::create_directories(root_ / "home" / "Elsewhere");
         fs::remove_all(root_ / "home" / "Projects" / "linked");
         fs::create_directory_symlink(root_ / "home" / "Elsewhere", root_ / "home" / "Projects" / "linked");
         return id;
       },
       true},
      {"over SSH", [&] { return ssh_workspace(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    make_services(answering_engine());
    grant_app_folder();
    store({routine(kRoutine, "Morning digest", c.workspace()), routine(kOther, "Evening digest")});
    const core::Uuid chat = core::Uuid::v4();
    auto launched = run(launch(prepared(core::Uuid::v4(), chat), chat));
    ASSERT_TRUE(launched.has_value()) << outcome(launched);
    EXPECT_EQ(outcome_name(*launched), "started");
    const std::string line = logged_line("routine.pinned_workspace_fallback");
    EXPECT_EQ(!line.empty(), c.fallback);
    if (c.fallback) {
      EXPECT_NE(line.find(kAgent.to_string()), std::string::npos) << line;
      EXPECT_NE(line.find(kRoutine.to_string()), std::string::npos) << line;
    }
  }
}

// The chat service refuses a routine chat in a folder its Agent was never
// granted, before any claim: the run is recorded failed with why, so it is
// not retried every pass unseen, and its next run moves on.
TEST_F(RoutineLaunchTest, APinnedWorkspaceOutsideTheAgentsFoldersIsRecordedWithWhy) {
  make_services(answering_engine());
  const core::Uuid workspace = local_workspace("elsewhere");
  store({routine(kRoutine, "Morning digest", workspace), routine(kOther, "Evening digest")});
  const core::Uuid chat = core::Uuid::v4();
  const PreparedRoutineRun prepared_run = prepared(core::Uuid::v4(), chat);
  auto launched = run(launch(prepared_run, chat));
  ASSERT_TRUE(launched.has_value()) << outcome(launched);
  EXPECT_EQ(outcome_name(*launched), "settled");
  EXPECT_EQ(receipts(), "failed|null");
  EXPECT_EQ(chats(), 0);
  const Routine& after = stored(kRoutine);
  EXPECT_EQ(after.last_error, kRoutineWorkspaceNotGranted);
  EXPECT_FALSE(after.last_run_thread_id.has_value());
  EXPECT_GT(after.next_run_at_unix_ms, now());
  // Everything else is the failed run as prepared.
  Routine expected = *prepared_run.failed_book.match_for_agent(kAgent, kRoutine.to_string());
  expected.last_error = std::string(kRoutineWorkspaceNotGranted);
  EXPECT_EQ(after, expected);
}

TEST_F(RoutineLaunchTest, RunNowStartsOnceAndAnswersARetryFromItsReceipt) {
  make_services(answering_engine());
  const core::Uuid request = core::Uuid::v4();
  const std::string seen = revision();
  auto first = run_now(request, seen);
  ASSERT_TRUE(first.has_value()) << outcome(first);
  EXPECT_TRUE(first->started);
  EXPECT_FALSE(first->replayed);
  ASSERT_TRUE(first->thread_id && first->run_id);
  EXPECT_GT(stored(kRoutine).next_run_at_unix_ms, now());
  EXPECT_EQ(stored(kRoutine).last_run_thread_id, first->thread_id);

  // The book changed since: the retry answers from the receipt all the same.
  ASSERT_NE(revision(), seen);
  auto retried = run_now(request, seen);
  ASSERT_TRUE(retried.has_value()) << outcome(retried);
  EXPECT_FALSE(retried->started);
  EXPECT_TRUE(retried->replayed);
  EXPECT_EQ(retried->thread_id, first->thread_id);
  EXPECT_FALSE(retried->run_id.has_value());
  EXPECT_EQ(chats(), 1);

  // The same request id for another routine is refused.
  auto other = run(routines_->run_now(kAgent, kOther, revision(), request));
  EXPECT_EQ(outcome(other), "invalid_request: That routine run request was already used.");
}

TEST_F(RoutineLaunchTest, RunNowOfAnAgentThatCannotChatRecordsAFailedRun) {
  make_services(answering_engine());
  set_engine(AgentEngine::Gemini);
  auto answered = run_now(core::Uuid::v4());
  ASSERT_TRUE(answered.has_value()) << outcome(answered);
  EXPECT_FALSE(answered->started);
  EXPECT_FALSE(answered->replayed);
  EXPECT_FALSE(answered->thread_id.has_value());
  EXPECT_EQ(receipts(), "failed|null");
  EXPECT_EQ(stored(kRoutine).last_error, kRoutineStartFailed);
  EXPECT_GT(stored(kRoutine).next_run_at_unix_ms, now());
}

TEST_F(RoutineLaunchTest, RunNowOfAnEngineThatNeverTakesItsPromptAnswersItsFailedRun) {
  make_services(closing_engine());
  store_long_prompt();
  auto answered = run_now(core::Uuid::v4());
  ASSERT_TRUE(answered.has_value()) << outcome(answered);
  EXPECT_FALSE(answered->started);
  EXPECT_FALSE(answered->replayed);
  EXPECT_FALSE(answered->thread_id.has_value());
  EXPECT_EQ(receipts(), "failed|null");
  EXPECT_EQ(chats(), 0);
  EXPECT_EQ(stored(kRoutine).last_error, kRoutineStartFailed);
}

// A busy Agent: the routine is left enabled and due for the scheduler, and
// a retry of the lost answer (same request, same revision) is a conflict
// that starts nothing.
TEST_F(RoutineLaunchTest, RunNowOfABusyAgentLeavesTheRoutineDue) {
  make_services(silent_engine());
  auto first = run(routines_->run_now(kAgent, kOther, revision(), core::Uuid::v4()));
  ASSERT_TRUE(first.has_value() && first->started) << outcome(first);
  Routine paused = stored(kRoutine);
  paused.enabled = false;
  store({paused, stored(kOther)});

  const core::Uuid request = core::Uuid::v4();
  const std::string seen = revision();
  const std::int64_t asked = now();
  auto busy = run_now(request, seen);
  EXPECT_EQ(outcome(busy), "routine_agent_busy: That Agent already has a turn in progress.");
  EXPECT_TRUE(stored(kRoutine).enabled);
  EXPECT_GE(stored(kRoutine).next_run_at_unix_ms, asked);
  EXPECT_LE(stored(kRoutine).next_run_at_unix_ms, now());
  auto retried = run_now(request, seen);
  EXPECT_EQ(outcome(retried), "routine_conflict: These routines changed. Reload them before trying again.");
  EXPECT_EQ(chats(), 1);
}

TEST_F(RoutineLaunchTest, OneRequestSentTwiceAtOnceStartsOneChat) {
  make_services(answering_engine());
  const core::Uuid request = core::Uuid::v4();
  const std::string seen = revision();
  std::vector<RoutineResult<RunRoutineNowView>> answers;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io_, routines_->run_now(kAgent, kRoutine, seen, request),
                   [&answers](std::exception_ptr, RoutineResult<RunRoutineNowView> answer) {
                     answers.push_back(std::move(answer));
                   });
  }
  ASSERT_TRUE(pump_until([&] { return answers.size() == 2; }));
  int started = 0;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value()) << outcome(answer);
    started += answer->started ? 1 : 0;
    EXPECT_EQ(answer->thread_id, answers[0]->thread_id);
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(chats(), 1);
}

// Run now holds the fence's shared side from before the routine lock and
// hands it to the launch; a worktree removal that asks for the exclusive
// side meanwhile waits for the run and then goes on. A launch that asked
// for the shared side again under the routine lock would wait behind the
// removal for ever.
TEST_F(RoutineLaunchTest, AWaitingWorktreeRemovalNeverStallsARunNow) {
  make_services(answering_engine());
  auto held = run(routines_->routine_lock().lock());
  std::optional<RoutineResult<RunRoutineNowView>> answer;
  asio::co_spawn(
      io_, routines_->run_now(kAgent, kRoutine, revision(), core::Uuid::v4()),
      [&answer](std::exception_ptr, RoutineResult<RunRoutineNowView> got) { answer.emplace(std::move(got)); });
  terminals::WorktreeGrantFence& fence = *grant_fence_;
  ASSERT_TRUE(pump_until([&fence] { return fence.shared_holders() == 1; }));
  bool removed = false;
  asio::co_spawn(
      io_,
      [](std::shared_ptr<terminals::WorktreeGrantFence> removal)
          -> asio::awaitable<terminals::WorktreeGrantFence::ExclusiveHold> {
        co_return co_await removal->exclusive();
      }(grant_fence_),
      [&removed](std::exception_ptr, terminals::WorktreeGrantFence::ExclusiveHold hold) { removed = hold.holds(); });
  ASSERT_TRUE(pump_until([&fence] { return fence.exclusive_pending(); }));
  held.release();
  ASSERT_TRUE(pump_until([&] { return answer.has_value() && removed; }));
  ASSERT_TRUE(answer->has_value()) << outcome(*answer);
  EXPECT_TRUE((*answer)->started);
}

}  // namespace
}  // namespace vz::routines
