/*
 * Checks chat titles at three levels: the command line and prompt built for an engine, the text
 * collected from parser events, and whole jobs run by a ChatService. The job tests share a fixture
 * whose with_engine must come first, because it creates the service that the other helpers use. A
 * typical job test builds a first turn, stores it, schedules the title, runs io_ until the job
 * count or the temporary folder shows the end, and then reads the chat back. Deadlines move only
 * when a test advances the manual clock.
 */
#include "chat/runs/titles/chat_titles.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agents/process/native_provider_process.hpp"
#include "agents/process/provider_spawn.hpp"
#include "chat/runs/chat_event_application.hpp"
#include "chat/runs/titles/title_jobs.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/chat/chat_title.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;

// Dereferences the result without a check, so the path must be one that try_from_backend_path
// accepts; the tests pass a live temporary folder.
agents::ProviderWorkingDirectory title_folder(const fs::path& path) {
  return *agents::ProviderWorkingDirectory::try_from_backend_path(path);
}

TEST(TitleLaunch, ArgumentsPerEngineAndModel) {
  vz::testing::TempDir dir;
  // The quote and the line break make the escaping visible: in the expected JSON each becomes two
  // characters, a backslash with a quote and a backslash with an n.
  const std::string request = "Fix \"this\"\nnow";
  // These three engines have no title launch, the same ones that schedule_title keeps from getting
  // a job.
  EXPECT_FALSE(title_launch(AgentEngine::Cursor, std::nullopt, title_folder(dir.path()), request));
  EXPECT_FALSE(title_launch(AgentEngine::Grok, std::nullopt, title_folder(dir.path()), request));
  EXPECT_FALSE(title_launch(AgentEngine::OpenCode, std::nullopt, title_folder(dir.path()), request));

  const std::string quoted = R"({"request":"Fix \"this\"\nnow"})";
  auto claude = title_launch(AgentEngine::ClaudeCode, std::nullopt, title_folder(dir.path()), request);
  ASSERT_TRUE(claude);
  // Compared whole and in order, so adding, dropping or moving a flag in title_launch must be
  // matched here.
  const std::vector<std::string> claude_arguments = {"-p",
                                                     "--output-format",
                                                     "stream-json",
                                                     "--verbose",
                                                     "--include-partial-messages",
                                                     "--tools",
                                                     "",
                                                     "--no-session-persistence",
                                                     "--setting-sources",
                                                     "user",
                                                     "--disable-slash-commands",
                                                     "--no-chrome",
                                                     "--settings",
                                                     R"({"disableAllHooks":true,"autoMemoryEnabled":false})",
                                                     "--strict-mcp-config",
                                                     "--mcp-config",
                                                     R"({"mcpServers":{}})",
                                                     "--permission-mode",
                                                     "plan",
                                                     "--system-prompt",
                                                     std::string(kTitleInstructions)};
  EXPECT_EQ(claude->launch.arguments(), claude_arguments);
  // Claude gets the instructions through --system-prompt, so its prompt is the quoted request
  // alone.
  EXPECT_EQ(claude->prompt, quoted);
  // The other checks use the same constant on both sides and would follow any edit of the
  // instructions; this length makes such an edit show up.
  EXPECT_EQ(kTitleInstructions.size(), 472u);
  auto claude_model = title_launch(AgentEngine::ClaudeCode, "opus", title_folder(dir.path()), request);
  ASSERT_TRUE(claude_model);
  // For Claude the model pair goes after all the other arguments; compare Codex below, where it
  // can't come last.
  auto with_model = claude_arguments;
  with_model.insert(with_model.end(), {"--model", "opus"});
  EXPECT_EQ(claude_model->launch.arguments(), with_model);

  auto codex = title_launch(AgentEngine::Codex, std::nullopt, title_folder(dir.path()), request);
  ASSERT_TRUE(codex);
  const auto& arguments = codex->launch.arguments();
  // An assertion rather than an expectation, because the checks below index up to 23 and back from
  // the end.
  ASSERT_GE(arguments.size(), 24u);
  EXPECT_EQ(arguments[0], "exec");
  EXPECT_EQ(arguments[20], "--cd");
  EXPECT_EQ(arguments[21], dir.path().string());
  EXPECT_EQ(arguments[22], "--disable");
  EXPECT_EQ(arguments[23], "shell_tool");
  // Indexes 0 to 21 lead up to the folder after --cd, 22 to 65 hold the disabling part that starts
  // with shell_tool and ends with tool_suggest, and 66 and 67 are the closing pair: 68 in all.
  EXPECT_EQ(arguments.size(), 22u + 44u + 2u);
  EXPECT_EQ(arguments[arguments.size() - 3], "tool_suggest");
  // The lone dash makes Codex read its prompt from standard input, which is where generate_title
  // writes it.
  EXPECT_EQ(std::vector<std::string>(arguments.end() - 2, arguments.end()), (std::vector<std::string>{"--", "-"}));
  // The instructions travel at the head of the prompt here, parted from the request by an empty
  // line.
  EXPECT_EQ(codex->prompt, std::string(kTitleInstructions) + "\n\n" + quoted);
  auto codex_model = title_launch(AgentEngine::Codex, "gpt-5", title_folder(dir.path()), request);
  ASSERT_TRUE(codex_model);
  // The model must stand before the double dash, since whatever follows that is taken as a
  // positional argument and not as an option.
  EXPECT_EQ(std::vector<std::string>(codex_model->launch.arguments().end() - 4, codex_model->launch.arguments().end()),
            (std::vector<std::string>{"--model", "gpt-5", "--", "-"}));
}

// Wraps one item in an engine event. The kind can be overridden, so the rows below also use it for
// reasoning, tool and command items.
domain::ChatEngineEvent assistant(std::string id, std::string text,
                                  domain::ChatItemKind kind = domain::ChatItemKind::Assistant) {
  domain::ChatItem item;
  item.id = std::move(id);
  item.kind = kind;
  item.text = std::move(text);
  return domain::ChatEngineEvent::Item{std::move(item)};
}

TEST(TitleText, CollectsTheAnswerAndGivesUpOnAnythingElse) {
  using Event = domain::ChatEngineEvent;
  // One sequence of events with the expected result of apply; text is compared only when goes_on
  // is true.
  struct Row {
    const char* name;
    domain::ChatEngineEvents events;
    bool goes_on;
    std::string text;
  };
  std::vector<Row> rows;
  // The delta of "r" belongs to an item announced as reasoning and is left out, while the two
  // deltas of "a" are joined into one JSON object.
  rows.push_back({"deltas, reasoning ignored",
                  {assistant("r", "", domain::ChatItemKind::Reasoning), Event::Delta{"r", "thinking"},
                   Event::Delta{"a", "{\"title\":"}, Event::Delta{"a", "\"X Y\"}"}, Event::Completed{true}},
                  true,
                  "{\"title\":\"X Y\"}"});
  // Both events carry the id "a", so the full item takes the place of "draft" instead of being
  // added to it.
  rows.push_back({"an item replaces its deltas", {Event::Delta{"a", "draft"}, assistant("a", "final")}, true, "final"});
  rows.push_back({"a tool", {assistant("t", "", domain::ChatItemKind::Tool)}, false, ""});
  rows.push_back({"a command", {assistant("c", "", domain::ChatItemKind::Command)}, false, ""});
  rows.push_back({"a failure", {Event::Failed{"no"}}, false, ""});
  rows.push_back({"an unsuccessful end", {Event::Completed{false}}, false, ""});
  // The byte limit is inclusive: 4,096 bytes pass and the next row's one byte more ends the
  // reading.
  rows.push_back({"4,096 bytes", {Event::Delta{"a", std::string(4'096, 'x')}}, true, std::string(4'096, 'x')});
  rows.push_back({"4,097 bytes", {Event::Delta{"a", std::string(4'097, 'x')}}, false, ""});
  // Each delta has an id of its own and one byte of text, so the total of 33 bytes is far below
  // the byte limit and only the number of items can cause the refusal.
  domain::ChatEngineEvents many;
  for (int i = 0; i < 33; ++i) many.push_back(Event::Delta{"a" + std::to_string(i), "x"});
  rows.push_back({"33 items", many, false, ""});
  // Dropping the last delta leaves 32 items, the most that are accepted; their texts are joined
  // without a separator.
  many.pop_back();
  rows.push_back({"32 items", many, true, std::string(32, 'x')});
  for (const Row& row : rows) {
    // A new collector for each row, because apply adds to what earlier events left.
    TitleText text;
    EXPECT_EQ(text.apply(row.events), row.goes_on) << row.name;
    if (row.goes_on) {
      EXPECT_EQ(text.joined(), row.text) << row.name;
    }
  }
}

// A chat service whose title programs are played by
// tests/fixtures/fake_engines/replay_engine.py, on a manual clock; the
// title folders go into the test's own temporary folder.
class TitleJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must exist before a job looks it up: temp_directory_path reports an error when
    // TMPDIR doesn't name a directory, and the job would then end without a title.
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The database lies beside "tmp" and not in it, so folders_gone sees nothing but what the jobs
    // create.
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    persistence_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The service is still null when setup failed or a test never called with_engine. Its tasks
    // are stopped here, while io_ and the store they use still exist.
    if (service_) vz::testing::run_to_completion(io_, service_->stop_tasks());
    ::unsetenv("TMPDIR");
  }

  // Builds a new service around an engine script and replaces the one before it, so a test that
  // calls this in a loop first waits for its job to end.
  void with_engine(const std::string& scenario) {
    // The shell's exec turns the script's own process into the replay program, so ending the
    // process ends the replay itself. The scenario is left unquoted to split into several words,
    // and the launch's own arguments follow the double dash.
    const std::string script = "#!/bin/sh\nexec /usr/bin/python3 '" +
                               vz::testing::fixture_path("fake_engines/replay_engine.py").string() + "' '" +
                               (dir_ / "input.txt").string() + "' " + scenario + " -- \"$@\"\n";
    const fs::path program = dir_.write("bin/engine", script);
    // The written file needs the execute permission before it can be started.
    fs::permissions(program, fs::perms::owner_all);
    agents::ProviderExecutable executable{.engine = AgentEngine::Codex,
                                          .canonical_path = fs::canonical(program),
                                          .launch_path = std::nullopt,
                                          .search_path = std::nullopt};
    auto backend = std::make_shared<agents::NativeProviderProcessBackend>(
        [executable](AgentEngine kind)
            -> asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          // Copied because the captured value is const inside the lambda. The same script then
          // answers for whichever engine is asked for.
          auto found = executable;
          found.engine = kind;
          co_return found;
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
    service_ = std::make_shared<ChatService>(
        ChatService::Options{.persistence = *persistence_, .clock = clock_, .provider_backend = backend});
  }
  // The path is quoted for the shell that runs the script, and the exit code follows it: code 1
  // gives a scenario that ends in the word 1.
  std::string replay(std::string_view fixture, int code = 0) {
    return "replay '" + vz::testing::fixture_path(fixture).string() + "' " + std::to_string(code);
  }

  // A new general chat after its first prompt, stored.
  domain::ChatThread first_turn(std::string prompt = "please fix the lint errors in src") {
    domain::ChatThread thread = domain::ChatThread::new_general(AgentEngine::Codex, std::nullopt, 1'000);
    thread.items.push_back(persistence::chat_testing::chat_item("user-1", prompt));
    // A literal title with the Fallback origin is the state that schedule_title asks for and that
    // a generated title may replace.
    thread.title = domain::literal_title(prompt);
    thread.title_origin = domain::ChatTitleOrigin::Fallback;
    return thread;
  }
  // Passes no earlier version to the compare-and-replace, as the chat is new to the store.
  void store(const domain::ChatThread& thread) {
    ASSERT_TRUE(vz::testing::run_to_completion(
        io_, persistence::replace_chat_thread_if_unchanged(*persistence_, thread.id, std::nullopt, thread)));
  }
  // A failed load and a chat that isn't there both come back as nullopt, so callers assert on the
  // result before they compare its fields.
  std::optional<domain::ChatThread> stored(const core::Uuid& id) {
    auto loaded = vz::testing::run_to_completion(io_, persistence::load_chat_thread(*persistence_, id));
    return loaded ? *loaded : std::nullopt;
  }
  // The job is spawned on io_, so it makes progress only while a test runs that context.
  void schedule(const domain::ChatThread& thread) { chat::schedule_title(service_, io_.get_executor(), thread); }
  template <typename Done>
  bool pump_until(Done done) {
    return vz::testing::pump_until(io_, done);
  }
  // Also true before a job has made its folder, so a test that waits for the end of a run pairs it
  // with a second sign.
  bool folders_gone() { return fs::is_empty(dir_ / "tmp"); }
  bool jobs_done() { return service_->running_title_jobs() == 0; }

  // Members are destroyed in reverse order: the service goes first, then the store, the runtime
  // and the reaper, and this folder with the database and script in it goes last.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  asio::io_context io_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  // The reaper deals with real child processes and so runs on real time; it is handed this clock
  // and must be declared after it.
  core::SystemClock reaper_clock_;
  pty::ChildReaper reaper_{reaper_clock_};
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<ChatService> service_;
};

TEST_F(TitleJobs, OnlyANewGeneralClaudeOrCodexChatGetsAJob) {
  // This engine never answers, so an admitted job stays in the table until the test cancels it.
  with_engine("silent");
  struct Row {
    const char* name;
    std::function<void(domain::ChatThread&)> change;
    std::size_t jobs;
  };
  // Each row after the first changes one thing in a thread that would otherwise qualify. Text made
  // of file mentions alone yields an empty title seed.
  const Row rows[] = {
      {"a new general chat", [](domain::ChatThread&) {}, 1},
      {"an Agent's chat", [](domain::ChatThread& t) { t.profile_id = core::Uuid::v4(); }, 0},
      {"a routine's chat", [](domain::ChatThread& t) { t.routine_id = core::Uuid::v4(); }, 0},
      {"a title the builder set", [](domain::ChatThread& t) { t.title_origin = domain::ChatTitleOrigin::Manual; }, 0},
      {"no stored origin", [](domain::ChatThread& t) { t.title_origin.reset(); }, 0},
      {"a Cursor chat", [](domain::ChatThread& t) { t.provider = AgentEngine::Cursor; }, 0},
      {"a second turn",
       [](domain::ChatThread& t) { t.items.push_back(persistence::chat_testing::chat_item("user-2", "more")); }, 0},
      {"file mentions only", [](domain::ChatThread& t) { t.items.front().text = "@src/main.rs @README.md"; }, 0},
  };
  for (const Row& row : rows) {
    domain::ChatThread thread = first_turn();
    row.change(thread);
    schedule(thread);
    // Read without running io_: the job's entry is already in the table when schedule returns.
    EXPECT_EQ(service_->running_title_jobs(), row.jobs) << row.name;
    // A second schedule while the first job runs leaves that one.
    schedule(thread);
    EXPECT_EQ(service_->running_title_jobs(), row.jobs) << row.name;
    service_->cancel_title(thread.id);
    // Waits for the job and its folder, so that the next row starts from a count of zero and an
    // empty folder.
    ASSERT_TRUE(pump_until([&] { return jobs_done() && folders_gone(); })) << row.name;
  }
  // Without a process backend nothing can run.
  service_ = std::make_shared<ChatService>(ChatService::Options{.persistence = *persistence_, .clock = clock_});
  schedule(first_turn());
  EXPECT_EQ(service_->running_title_jobs(), 0u);
}

TEST_F(TitleJobs, AnAnswerBecomesTheTitleAndEveryOtherEndLeavesTheFallback) {
  struct Row {
    const char* name;
    std::string scenario;
    bool titled;
  };
  // The first two rows replay the same answer and differ only in the exit code, as a title is
  // taken only after exit 0. In the third a command item ends the reading.
  const Row rows[] = {
      {"answer", replay("fake_engines/codex_title.jsonl"), true},
      {"answer, then exit 1", replay("fake_engines/codex_title.jsonl", 1), false},
      {"a command first", replay("fake_engines/codex_title_tool.jsonl"), false},
  };
  for (const Row& row : rows) {
    with_engine(row.scenario);
    const domain::ChatThread thread = first_turn();
    // There is no live run here, so the apply loads the chat from the store; it must be there
    // before the job ends.
    store(thread);
    schedule(thread);
    ASSERT_TRUE(pump_until([&] { return jobs_done(); })) << row.name;
    // Needs no further pumping: generate_title removes its folder as it returns, before the job's
    // entry leaves the table.
    EXPECT_TRUE(folders_gone()) << row.name;
    auto after = stored(thread.id);
    ASSERT_TRUE(after) << row.name;
    EXPECT_EQ(after->title, row.titled ? "Fix the lint errors" : thread.title) << row.name;
    EXPECT_EQ(after->title_origin, row.titled ? domain::ChatTitleOrigin::Generated : domain::ChatTitleOrigin::Fallback)
        << row.name;
  }
  // The program was given the request as quoted data.
  EXPECT_NE(vz::testing::read_file(dir_ / "input.txt").find(R"({"request":"please fix the lint errors in src"})"),
            std::string::npos);
}

TEST_F(TitleJobs, TheDeadlineAndACancelEndTheProgramAndRemoveTheFolder) {
  with_engine("silent");
  // The deadline: 30 seconds on the clock.
  const domain::ChatThread slow = first_turn();
  store(slow);
  schedule(slow);
  // The clock may move only once the job waits on it; a deadline set after the advance would count
  // its 30 seconds from the later time.
  ASSERT_TRUE(pump_until([&] { return clock_->pending_waits() >= 1 && !folders_gone(); }));
  clock_->advance(kTitleDeadline - std::chrono::seconds(1));
  // A context that ran out of work stays stopped, and poll would then return without running
  // anything.
  io_.restart();
  io_.poll();
  // 29 of the 30 seconds have passed, so the job must still be there; the one second added next
  // reaches the deadline exactly.
  EXPECT_EQ(service_->running_title_jobs(), 1u);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(pump_until([&] { return jobs_done() && folders_gone(); }));
  EXPECT_EQ(stored(slow.id)->title_origin, domain::ChatTitleOrigin::Fallback);

  // A cancel while the program runs.
  const domain::ChatThread cancelled = first_turn();
  store(cancelled);
  schedule(cancelled);
  // The folder is made before the program starts, so its presence shows that the job is under way
  // when the cancel comes.
  ASSERT_TRUE(pump_until([&] { return !folders_gone(); }));
  service_->cancel_title(cancelled.id);
  ASSERT_TRUE(pump_until([&] { return folders_gone(); }));
  EXPECT_EQ(stored(cancelled.id)->title_origin, domain::ChatTitleOrigin::Fallback);
}

TEST_F(TitleJobs, ACancelDuringTheApplyWaitsForItAndTheBuildersTitleWins) {
  with_engine(replay("fake_engines/codex_title.jsonl"));
  const domain::ChatThread thread = first_turn();
  store(thread);
  // The test holds the thread lock, as a rename does: the job answers and
  // waits for it with its title in hand.
  std::optional<core::AsyncMutex::Guard> held;
  vz::testing::run_to_completion(
      io_, [&]() -> asio::awaitable<void> { held.emplace(co_await service_->thread_lock().lock()); }());
  schedule(thread);
  // The empty folder alone would also hold before the start. The input file shows that the program
  // was reached, so both together mean the title run is over.
  ASSERT_TRUE(pump_until([&] { return folders_gone() && fs::exists(dir_ / "input.txt"); }));
  // Runs the job on to its wait for the lock.
  io_.restart();
  // Polls until no handler is ready, which leaves the job suspended on the thread lock.
  while (io_.poll() > 0) {
  }
  // The rename's cancel: the job is past its answer, so it is left to end.
  service_->cancel_title(thread.id);
  // The entry is gone at once, although the job itself still waits for the lock.
  EXPECT_EQ(service_->running_title_jobs(), 0u);
  // With the lock free the job goes on, finds that it is no longer the chat's current job and
  // returns without storing its title.
  held.reset();
  io_.restart();
  io_.poll();
  vz::testing::run_to_completion(io_, service_->cancel_titles());
  EXPECT_EQ(stored(thread.id)->title_origin, domain::ChatTitleOrigin::Fallback);
}

TEST_F(TitleJobs, ALoadThatWaitsForTheTitleWaitsForTheJobOrItsBound) {
  with_engine(replay("fake_engines/codex_title.jsonl"));
  // Without a job the wait ends at once.
  vz::testing::run_to_completion(io_, service_->wait_for_title(core::Uuid::v4()));

  // A job that ends: the waiter wakes with the title already stored.
  const domain::ChatThread titled = first_turn();
  store(titled);
  schedule(titled);
  std::optional<std::string> seen;
  // Named: the task outlives this statement, and its captures must too.
  auto wait_and_load = [&]() -> asio::awaitable<void> {
    co_await service_->wait_for_title(titled.id);
    auto loaded = co_await persistence::load_chat_thread(*persistence_, titled.id);
    // An empty string stands for a failed load, so the wait below still ends and the comparison
    // fails instead of running into the pump's limit.
    seen = loaded && *loaded ? (*loaded)->title : "";
  };
  core::TaskHandle waiter = core::spawn(io_.get_executor(), wait_and_load());
  // The chat was loaded right after the wake, so this title also proves the order: stored first,
  // waiter woken second.
  ASSERT_TRUE(pump_until([&] { return seen.has_value(); }));
  EXPECT_EQ(*seen, "Fix the lint errors");

  // A job held up in its apply (the test holds the thread lock, as a rename
  // would): the waiter gives up after its bound on the clock while the job
  // is still registered.
  const domain::ChatThread held_up = first_turn();
  store(held_up);
  std::optional<core::AsyncMutex::Guard> held;
  vz::testing::run_to_completion(
      io_, [&]() -> asio::awaitable<void> { held.emplace(co_await service_->thread_lock().lock()); }());
  schedule(held_up);
  bool woke = false;
  auto wait_held_up = [&]() -> asio::awaitable<void> {
    co_await service_->wait_for_title(held_up.id);
    woke = true;
  };
  core::TaskHandle bounded = core::spawn(io_.get_executor(), wait_held_up());
  ASSERT_TRUE(
      pump_until([&] { return folders_gone() && fs::exists(dir_ / "input.txt") && clock_->pending_waits() >= 1; }));
  io_.restart();
  while (io_.poll() > 0) {
  }
  // One second short of the bound the waiter must still sleep; the second added below wakes it.
  clock_->advance(kTitleWait - std::chrono::seconds(1));
  io_.restart();
  io_.poll();
  EXPECT_FALSE(woke);
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(pump_until([&] { return woke; }));
  // Giving up the wait neither cancels the job nor takes its entry away.
  EXPECT_EQ(service_->running_title_jobs(), 1u);
  // Lets the held-up job take the lock and finish before the test's locals go.
  held.reset();
  ASSERT_TRUE(pump_until([&] { return jobs_done(); }));
}

TEST_F(TitleJobs, ATitleForALiveRunBecomesTheRunsStoredBase) {
  with_engine(replay("fake_engines/codex_title.jsonl"));
  const domain::ChatThread thread = first_turn();
  store(thread);
  auto run = std::make_shared<ActiveChatRun>(core::Uuid::v4(), thread.id,
                                             ActiveChatRunState::create(thread, *thread_revision(thread), *clock_));
  // Registered before the job is scheduled, so that the apply finds a live run and updates its
  // working copy along with the store.
  vz::testing::run_to_completion(io_, service_->register_run(run));
  schedule(thread);
  ASSERT_TRUE(pump_until([&] { return jobs_done(); }));
  auto after = stored(thread.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->title, "Fix the lint errors");
  bool based_on_store = false;
  vz::testing::run_to_completion(io_, [&]() -> asio::awaitable<void> {
    auto state = co_await run->state.lock();
    // The base is the mark of the title's store: the run keeps no second
    // copy of its thread.
    const auto* mark = std::get_if<persistence::ChatStoreMark>(&state->stored_base);
    // The mark has to match the stored chat in its update time and in the size of its JSON, and
    // the working copy has to equal that chat with nothing left to store.
    based_on_store = mark != nullptr && mark->updated_at_unix_ms == after->updated_at_unix_ms &&
                     mark->payload_bytes == domain::write_chat_thread_json(*after).size() && state->thread == *after &&
                     !state->unstored_changes;
  }());
  EXPECT_TRUE(based_on_store);
  // The run's next store builds on it without a conflict.
  domain::ChatEngineEvents finish;
  // Ends the run without adding an item, so the store that follows starts from the base the title
  // left.
  finish.push_back(domain::ChatEngineEvent::Completed{true});
  auto applied = vz::testing::run_to_completion(io_, apply_engine_events(*service_, run, std::move(finish), true));
  EXPECT_TRUE(applied);
  // The title survives the run's own store because the apply also put it into the working copy.
  EXPECT_EQ(stored(thread.id)->title, "Fix the lint errors");
}

}  // namespace
}  // namespace vz::chat
