// Routine launch and run now through the real chat service, whose routine
// turns start fake engine programs (tests/fixtures/fake_engines/
// replay_engine.py and plain scripts) through the real provider process
// backend, over a real main database file: the chat service's failures and
// what each leaves in the store, the working folder of a pinned routine,
// run now's exactly-once answers, and the lock order against a worktree
// removal waiting on the grant fence.

#include "chat/routine_service/routine_service.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_spawn.hpp"
#include "chat/routine_service/routine_test_support.hpp"
#include "chat/routines/routine_receipt_follow_ups.hpp"
#include "chat/routines/routine_turn_start.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/command_error_mapping.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/async_mutex.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "libs/core/runtime.hpp"
#include "libs/pty_host/child_reaper.hpp"
#include "persistence/agent_routine_store.hpp"
#include "persistence/agent_store.hpp"
#include "persistence/legacy_routine_waits.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/routine_run_receipts.hpp"
#include "persistence/ssh_workspace.hpp"
#include "persistence/workspace_enrolment.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::routines {
namespace {

using routine_testing::kHour;
using routine_testing::outcome;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;
using domain::Routine;
using domain::RoutineBook;

const core::Uuid kAgent = *core::Uuid::parse("a3000000-0000-4000-8000-000000000001");
const core::Uuid kRoutine = *core::Uuid::parse("b3000000-0000-4000-8000-000000000001");
const core::Uuid kOther = *core::Uuid::parse("b3000000-0000-4000-8000-000000000002");


std::string outcome_name(const RoutineLaunchOutcome& outcome) {
  if (const auto* started = std::get_if<RoutineLaunchStarted>(&outcome)) {
    return started->replayed ? "started replayed" : "started";
  }
  if (std::holds_alternative<RoutineLaunchSettled>(outcome)) return "settled";
  if (std::holds_alternative<RoutineAgentBusy>(outcome)) return "busy";
  return "missing";
}

using chat::testing::ReceiptFollowUps;

class RoutineLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder each time: a table test sets the fixture up per case.
    root_ = dir_ / ("case-" + std::to_string(++cases_));
    for (const fs::path& folder : {root_ / "data", root_ / "data" / "agents", root_ / "home"}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
    }
    auto opened = persistence::PersistenceService::open(root_ / "velmora-zenth.sqlite3", runtime_.blocking());
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    persistence_.emplace(std::move(*opened));
    add_agent(kAgent, AgentEngine::Codex);
    store({routine(kRoutine, "Morning digest"), routine(kOther, "Evening digest")});
    auto minds = agents::AgentMindService::open(root_ / "data" / "agents", runtime_.blocking());
    ASSERT_TRUE(minds.has_value());
    minds_ = *minds;
    log_.clear();
    core::set_log_sink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    core::set_log_sink({});
    if (chat_) vz::testing::run_to_completion(io_, chat_->stop_tasks());
    chat_.reset();
    routines_.reset();
  }

  void add_agent(const core::Uuid& id, AgentEngine engine) {
    auto profile = domain::AgentProfile::create(id, "Ada", engine, "Keeps the inbox tidy.", 1'000);
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(persistence::create_agent_profile(persistence_->database(), *profile).has_value());
  }
  void set_engine(AgentEngine engine) {
    auto profile = *persistence::load_agent_profile(persistence_->database(), kAgent);
    profile->engine = engine;
    ASSERT_TRUE(*persistence::update_agent_profile(persistence_->database(), *profile));
  }
  Routine routine(const core::Uuid& id, std::string name, std::optional<core::Uuid> workspace = std::nullopt) {
    Routine routine;
    routine.id = id;
    routine.agent_id = kAgent;
    routine.name = std::move(name);
    routine.prompt = "Summarise the inbox.";
    routine.cadence = domain::RoutineCadence::interval(3'600);
    routine.created_at_unix_ms = now() - kHour;
    routine.next_run_at_unix_ms = now() + kHour;
    routine.workspace_id = workspace;
    return routine;
  }
  void store(std::vector<Routine> routines) {
    auto book = RoutineBook::from_routines(1, std::move(routines));
    ASSERT_TRUE(book.has_value());
    ASSERT_TRUE(*persistence::replace_agent_routine_book_with_intent(
        persistence_->database(), kAgent, this->book(), *book, persistence::legacy_routine_waits::NoWaitChange{}));
  }
  RoutineBook book() { return *persistence::load_agent_routine_book(persistence_->database(), kAgent); }
  std::int64_t now() const { return domain::CoreRoutineClock(*clock_).now_unix_ms(); }

  // The chat service runs `script` as the Codex program; without minds it
  // cannot brief an Agent and every routine start fails before its claim.
  void make_services(const std::string& script, bool minds = true) {
    const fs::path program = dir_.write("case-" + std::to_string(cases_) + "/bin/codex", script);
    fs::permissions(program, fs::perms::owner_all);
    const agents::ProviderExecutable executable{.engine = AgentEngine::Codex,
                                                .canonical_path = fs::canonical(program),
                                                .launch_path = std::nullopt,
                                                .search_path = std::nullopt};
    auto backend = std::make_shared<agents::NativeProviderProcessBackend>(
        [executable](AgentEngine) -> asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          co_return executable;
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
    chat_ = std::make_shared<chat::ChatService>(
        chat::ChatService::Options{.persistence = *persistence_,
                                   .clock = clock_,
                                   .provider_backend = std::move(backend),
                                   .follow_ups = std::make_shared<ReceiptFollowUps>(*persistence_)});
    if (minds) chat_->with_agent_minds(minds_);
    routines_ = std::make_shared<RoutineService>(RoutineServiceParts{
        .persistence = *persistence_,
        .calendar = std::make_shared<domain::ZonedRoutineCalendar>(domain::ZonedRoutineCalendar::for_zone("UTC")),
        .clock = std::make_shared<domain::CoreRoutineClock>(*clock_),
        .home_folder = root_ / "home",
        .chat_runtime = chat_,
        .app_data = root_ / "data",
    });
  }
  // Answers a finished Codex turn at once.
  std::string answering_engine() { return engine("replay '" + fixture("codex_stream/turn.jsonl") + "' 0"); }
  // Takes its prompt and waits to be ended.
  std::string silent_engine() { return engine("silent"); }
  std::string engine(const std::string& scenario) {
    return "#!/bin/sh\nexec /usr/bin/python3 '" + fixture("fake_engines/replay_engine.py") + "' '" +
           (root_ / "input.txt").string() + "' " + scenario + " -- \"$@\"\n";
  }
  static std::string fixture(const char* name) { return vz::testing::fixture_path(name).string(); }
  // Closes its input before anyone writes, then waits to be ended.
  static std::string closing_engine() { return "#!/bin/sh\nexec 0<&-\nexec sleep 600\n"; }
  // The routine with a prompt larger than a pipe holds, in one grapheme
  // cluster, so that an engine that closed its input never takes it.
  void store_long_prompt() {
    Routine changed = routine(kRoutine, "Morning digest");
    changed.prompt = "a";
    for (int i = 0; i < 40'000; ++i) changed.prompt += "\xCC\x81";
    store({changed, routine(kOther, "Evening digest")});
  }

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
    EXPECT_TRUE(started
                    .record_run_for_agent(kAgent, kRoutine, domain::RoutineRunSucceeded{chat}, routine_clock, calendar)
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
    auto fence = co_await terminals::admit_grant_mutation();
    auto locked = co_await routines_->routine_lock().lock();
    co_return co_await routines_->launch_prepared_run(std::move(run), chat, now(), std::move(fence));
  }

  template <typename T>
  T run(asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  std::string receipts() {
    auto guard = persistence_->database().lock();
    return persistence::testing::text_scalar(
        **guard,
        "SELECT COALESCE((SELECT group_concat(state || '|' || COALESCE(thread_id, 'null'), ',') FROM "
        "routine_run_receipts), 'none')");
  }
  std::int64_t chats() {
    auto guard = persistence_->database().lock();
    return persistence::testing::scalar(**guard, "SELECT count(*) FROM chat_threads");
  }
  // The first line logged for `event`; empty when none was.
  std::string logged_line(std::string_view event) {
    for (const std::string& line : log_) {
      if (line.find(event) != std::string::npos) return line;
    }
    return {};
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
  template <typename Done>
  bool pump_until(Done done) {
    return vz::testing::pump_until(io_, done);
  }
  std::string revision() { return *book_revision(book()); }
  RoutineResult<RunRoutineNowView> run_now(const core::Uuid& request, std::optional<std::string> revision = {}) {
    return run(routines_->run_now(kAgent, kRoutine, revision ? *revision : this->revision(), request));
  }
  const Routine& stored(const core::Uuid& id) {
    stored_ = book();
    for (const Routine& routine : stored_.routines()) {
      if (routine.id == id) return routine;
    }
    throw std::logic_error("no such routine");
  }

  vz::testing::TempDir dir_;
  fs::path root_;
  int cases_ = 0;
  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  // Before the reaper and the runtime: their threads are joined before the
  // loop their answers go to is destroyed.
  asio::io_context io_;
  pty::ChildReaper reaper_{*clock_};
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<agents::AgentMindService> minds_;
  std::shared_ptr<chat::ChatService> chat_;
  std::shared_ptr<RoutineService> routines_;
  std::vector<std::string> log_;
  RoutineBook stored_;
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
       [this] { store({routine(kRoutine, "Renamed digest"), routine(kOther, "Evening digest")}); },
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
  asio::co_spawn(io_, routines_->run_now(kAgent, kRoutine, revision(), core::Uuid::v4()),
                 [&answer](std::exception_ptr, RoutineResult<RunRoutineNowView> got) { answer.emplace(std::move(got)); });
  ASSERT_TRUE(pump_until([] { return terminals::worktree_grant_fence().shared_holders() == 1; }));
  bool removed = false;
  asio::co_spawn(
      io_,
      []() -> asio::awaitable<terminals::WorktreeGrantFence::ExclusiveHold> {
        co_return co_await terminals::worktree_grant_fence().exclusive();
      },
      [&removed](std::exception_ptr, terminals::WorktreeGrantFence::ExclusiveHold hold) { removed = hold.holds(); });
  ASSERT_TRUE(pump_until([] { return terminals::worktree_grant_fence().exclusive_pending(); }));
  held.release();
  ASSERT_TRUE(pump_until([&] { return answer.has_value() && removed; }));
  ASSERT_TRUE(answer->has_value()) << outcome(*answer);
  EXPECT_TRUE((*answer)->started);
}

}  // namespace
}  // namespace vz::routines
