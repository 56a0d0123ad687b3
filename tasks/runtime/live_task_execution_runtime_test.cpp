// The live task execution runtime against real parts: git repositories and
// enrolled workspaces in a real main database in a temporary folder, real
// Agent homes, and real Agent chat turns through the chat run stack with
// fake Claude Code and Codex programs that keep what they were given.

#include "tasks/runtime/live_task_execution_runtime.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "account/session/authenticated_resources.hpp"
#include "agents/hooks/terminal_notification_hooks.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_spawn.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_tree.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "tasks/runtime/task_prompt.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/recorded_arguments.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::tasks::runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using domain::AgentEngine;
using execution::TaskRunState;

// The ids are literals, so dereferencing each parse result without a check can't fail at run time
// for bad input. Their last groups are 1 to 4; the test with seventeen runs builds ids on the same
// prefix with last groups 100 to 116, so its agents never collide with these.
const core::Uuid kClaudeAgent = *core::Uuid::parse("a3000000-0000-4000-8000-000000000001");
const core::Uuid kCodexAgent = *core::Uuid::parse("a3000000-0000-4000-8000-000000000002");
const core::Uuid kCursorAgent = *core::Uuid::parse("a3000000-0000-4000-8000-000000000003");
const core::Uuid kBlankAgent = *core::Uuid::parse("a3000000-0000-4000-8000-000000000004");
constexpr std::int64_t kCreated = 1'600'000'000'000;

// Folds a result into one string, "ok" for success and the refusal's sentence otherwise, so one
// EXPECT_EQ checks both that a call was refused and why.
template <typename T>
std::string message_of(const RuntimeResult<T>& result) {
  return result ? std::string("ok") : result.error().message();
}

// The notification centre's port, keeping what it was handed.
struct RecordingSink final : agents::AgentRunEventSink {
  // The lock is held to the end of the body, which has no suspension point, so it is never kept
  // across a co_await.
  asio::awaitable<bool> ingest(domain::AgentRunEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    co_return true;
  }
  // Guards `events` while it is being filled. The tests read `events` without it, after the call
  // that fills it has run to completion.
  std::mutex mutex;
  std::vector<domain::AgentRunEvent> events;
};

// SetUp builds the parts in the order of their needs: the git environment, the database, the
// agents, the minds, then the chat service with the runtime, and last a repository. A test
// normally enrols a folder, passes an attempt through `ready`, subscribes, starts it and waits for
// its end.
class LiveRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    // git refuses to commit without an identity, and the default branch name would otherwise
    // depend on the machine. The three variables set below make git read this file and ignore the
    // system's own settings.
    std::ofstream(home_ / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n"
                                        << "[init]\n\tdefaultBranch = main\n";
    // All three values are saved before the first setenv, because setenv may invalidate the
    // pointer that getenv gave; hence also the copy into a std::string.
    for (const char* name : {"HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept as nullopt, not as an empty string, so TearDown can unset it
      // again instead of leaving it set and empty.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", (home_ / ".gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    fs::create_directories(dir_ / "data" / "agents");
    // create_directories leaves the mode to the umask; this replaces it with exactly 0700, access
    // for the owner alone.
    fs::permissions(dir_ / "data", fs::perms::owner_all);
    fs::permissions(dir_ / "data" / "agents", fs::perms::owner_all);
    auto opened = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime_.blocking());
    // A failed ASSERT here leaves SetUp early. gtest then skips the test body but still calls
    // TearDown, which must therefore cope with members that were never filled.
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    persistence_.emplace(std::move(*opened));
    add_agent(kClaudeAgent, "Ada", AgentEngine::ClaudeCode);
    add_agent(kCodexAgent, "Cody", AgentEngine::Codex);
    add_agent(kCursorAgent, "Curt", AgentEngine::Cursor);
    add_agent(kBlankAgent, "Blank", AgentEngine::ClaudeCode);
    auto minds = agents::AgentMindService::open(dir_ / "data" / "agents", runtime_.blocking());
    ASSERT_TRUE(minds.has_value());
    minds_ = *minds;
    // Must follow the opening of the database and the minds, because it dereferences
    // `persistence_` and hands `minds_` to the chat service.
    make_runtime();
    // Needs the git environment from the top of SetUp: the commit in it takes its identity from
    // the .gitconfig written there.
    repo_ = repository("repo");
  }
  void TearDown() override {
    // `chat_` is null when SetUp stopped before make_runtime. Turns still running are stopped
    // while the pools, the reaper and the temporary folder exist, and before the environment is
    // put back.
    if (chat_) vz::testing::run_to_completion(io_, chat_->stop_tasks());
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  // Stores a profile directly in the database. A failed ASSERT returns only from this helper; when
  // it was called from SetUp, gtest skips the test body as well.
  void add_agent(core::Uuid id, std::string name, AgentEngine engine) {
    auto profile = domain::AgentProfile::create(id, name, engine, "Works on tasks.", kCreated);
    ASSERT_TRUE(profile.has_value());
    // For Claude Code this differs from both modes that the stage test expects, bypassPermissions
    // and plan, so that test shows that a task stage does not simply take its Agent's default
    // mode.
    profile->default_mode = domain::ChatRunMode::AcceptEdits;
    ASSERT_TRUE(persistence::create_agent_profile(persistence_->database(), *profile).has_value());
  }

  // A wrapper per engine that runs the task engine stand-in, keeping what
  // it was given in record-<engine>.
  fs::path engine_program(std::string_view engine) {
    const fs::path record = dir_ / ("record-" + std::string(engine));
    fs::create_directories(record);
    const std::string script = "#!/bin/sh\nexec /usr/bin/python3 '" +
                               vz::testing::fixture_path("fake_engines/task_engine.py").string() + "' '" +
                               record.string() + "' " + std::string(engine) + " \"$@\"\n";
    const fs::path program = dir_.write("bin/" + std::string(engine), script);
    // The file needs its execute bit before it can be launched as a program.
    fs::permissions(program, fs::perms::owner_all);
    // canonical resolves symbolic links and throws for a missing file, so it has to come after the
    // write.
    return fs::canonical(program);
  }
  void make_runtime() {
    // Both paths are captured by value, because the lookup below is called long after this method
    // has returned.
    const fs::path claude = engine_program("claude");
    const fs::path codex = engine_program("codex");
    auto backend = std::make_shared<agents::NativeProviderProcessBackend>(
        [claude, codex](AgentEngine engine)
            -> asio::awaitable<std::expected<agents::ProviderExecutable, agents::ProviderProcessError>> {
          // The lookup never fails, and every engine but Codex gets the claude wrapper, Cursor
          // too. When a test sees a Cursor agent refused, a missing program is not the reason.
          co_return agents::ProviderExecutable{.engine = engine,
                                               .canonical_path = engine == AgentEngine::Codex ? codex : claude,
                                               .launch_path = std::nullopt,
                                               .search_path = std::nullopt};
        },
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
    // The chat service and the runtime get the same persistence and clock, so a test can load
    // through `persistence_` the thread that a start made.
    chat_ = std::make_shared<chat::ChatService>(chat::ChatService::Options{.persistence = *persistence_,
                                                                           .clock = clock_,
                                                                           .provider_backend = std::move(backend),
                                                                           .workspace_folder_base = home_});
    chat_->with_agent_minds(minds_);
    // `worktree_locks` and `grant_fence` are left out, so the default initialisers give this
    // runtime locks and a fence of its own, shared with no other part of the test.
    runtime_under_test_ = std::make_shared<LiveTaskExecutionRuntime>(
        LiveTaskExecutionServices{.home = home_,
                                  .chat = chat_,
                                  .persistence = *persistence_,
                                  .notifications = sink_,
                                  .events =
                                      [this](std::string_view name, const core::Json& payload) {
                                        // The lambda holds `this`, so the fixture's mutex and list
                                        // must outlive the runtime; `runtime_under_test_` is
                                        // declared last and thus released first.
                                        std::lock_guard lock(events_mutex_);
                                        // The name is a view and the payload a reference, so both
                                        // are copied to stay readable after the call.
                                        sent_.emplace_back(std::string(name), payload);
                                      },
                                  .resources = resources_,
                                  .reaper = reaper_.handle(),
                                  .blocking = &runtime_.blocking(),
                                  .clock = clock_});
  }

  // git in the test's own environment, reaped by the test's reaper.
  std::string git(const fs::path& folder, std::vector<std::string> arguments) {
    // The folder goes in front, so {"init", "-q"} becomes {"-C", folder, "init", "-q"} and the
    // subcommand is at index 2, which the failure message below prints.
    arguments.insert(arguments.begin(), {"-C", folder.string()});
    vz::testing::ChildProcess child(
        {.program = "git", .arguments = arguments, .errors = vz::testing::ChildCommand::Errors::Discarded},
        reaper_.handle());
    // Output is drained before the wait: a child that fills its pipe blocks until somebody reads,
    // and waiting first could then hang.
    std::string output = child.read_to_end();
    auto status = child.wait();
    // A failure is recorded without ending the test, and whatever git printed is still returned.
    EXPECT_TRUE(status && status->code == 0) << "git " << arguments[2];
    return output;
  }
  fs::path repository(const std::string& name) {
    const fs::path folder = home_ / name;
    fs::create_directories(folder);
    git(folder, {"init", "-q"});
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // git adds the file.
    std::ofstream(folder / "README") << "hello\n";
    git(folder, {"add", "README"});
    // The commit gives the repository a HEAD, which `plan` needs for its base commit; without one
    // it refuses the source.
    git(folder, {"commit", "-q", "-m", "first"});
    // Resolved, so that paths built from it still compare equal when the temporary folder is
    // reached through a symbolic link.
    return fs::canonical(folder);
  }
  // Gives the workspace id as text, the form in which an attempt names its source, or an empty
  // string after a recorded failure.
  std::string enroll(const fs::path& folder) {
    auto added = vz::testing::run_to_completion(io_, persistence::add_workspace(*persistence_, folder, home_));
    EXPECT_TRUE(added.has_value());
    return added ? added->summary.id.to_string() : std::string();
  }

  // An attempt before planning: it has no repository root, base commit, workspace, branch, thread
  // or engine run. Each gets a fresh id and no workspace owner, so the worktree name comes from
  // that id and two attempts never share one.
  execution::TaskExecution attempt(std::string source, core::Uuid agent = kClaudeAgent) {
    execution::TaskExecution run;
    run.id = core::Uuid::v4();
    run.task_id = "ZTH-12";
    run.title = "Write the output file";
    run.request = "Write the output file\n\nPut task-output.txt in the workspace.";
    run.source_workspace = std::move(source);
    run.agent_id = agent;
    // The stamp is fixed because the completion test compares the notification's time with it in
    // milliseconds.
    run.created_at = run.updated_at = "2026-12-27T10:00:00.000Z";
    return run;
  }
  // Planned and prepared, with fresh stage identities.
  execution::TaskExecution ready(execution::TaskExecution run) {
    // Plans first, since `prepare` reads the repository root and base commit from the attempt.
    // Each answer is copied into the attempt for the next call. Outside git both of them and the
    // branch stay empty. A failure is recorded but the attempt is still returned, so callers check
    // `workspace` where they depend on it.
    auto planned = await(runtime().plan(run));
    EXPECT_TRUE(planned.has_value()) << message_of(planned);
    if (planned) {
      run.repository_root = planned->repository_root;
      run.base_commit = planned->base_commit;
    }
    auto prepared = await(runtime().prepare(run));
    EXPECT_TRUE(prepared.has_value()) << message_of(prepared);
    if (prepared) {
      run.workspace = prepared->workspace;
      run.branch = prepared->branch;
    }
    return with_stage(std::move(run));
  }
  // New thread and run ids on an otherwise unchanged attempt, which lets several stages or runs
  // use one prepared workspace.
  static execution::TaskExecution with_stage(execution::TaskExecution run) {
    run.thread_id = core::Uuid::v4();
    run.engine_run_id = core::Uuid::v4();
    return run;
  }

  // Follows the run events until the run ends; its outcome, or none.
  static asio::awaitable<std::optional<domain::AgentRunOutcome>> next_end(execution::RunEvents::Receiver& events,
                                                                          core::Uuid run) {
    // Events of other runs and those other than Settled are dropped, not kept. Waits on one
    // receiver must therefore follow the order in which the runs end: waiting for B first would
    // throw away the end of A. A closed channel gives no event and ends the loop with nullopt.
    for (;;) {
      auto event = co_await events.recv();
      if (!event) co_return std::nullopt;
      const auto* settled = std::get_if<domain::AgentRunEvent::Settled>(&event->kind);
      if (settled && event->run_id == run) co_return settled->outcome;
    }
  }
  std::optional<domain::AgentRunOutcome> wait_for_end(execution::RunEvents::Receiver& events, core::Uuid run) {
    return await(next_end(events, run));
  }
  std::vector<std::string> recorded_args(std::string_view engine) {
    // The arguments are separated by NUL bytes, so a prompt with newlines stays one argument. The
    // record folder belongs to the engine, not to a run, so read it after the turn has ended and
    // before the next turn of that engine.
    return vz::testing::split_nul(vz::testing::read_file(dir_ / ("record-" + std::string(engine)) / "args.bin"));
  }
  std::string recorded(std::string_view engine, std::string_view file) {
    return vz::testing::read_file(dir_ / ("record-" + std::string(engine)) / file);
  }

  // Blocks the test until the coroutine has finished on `io_`, so nothing in the argument needs to
  // outlive the call.
  template <typename T>
  T await(asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  LiveTaskExecutionRuntime& runtime() { return *runtime_under_test_; }

  // Declaration order matters, as members are destroyed in reverse: the runtime and the chat
  // service go first, then the database, the pools and the reaper, and the folder under them all
  // goes last. `home_` is computed from `dir_`, and `reaper_` from `*clock_`, so those must stay
  // above.
  vz::testing::TempDir dir_;
  fs::path home_ = dir_ / "home";
  fs::path repo_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  pty::ChildReaper reaper_{*clock_};
  asio::io_context io_;
  core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  // Optional because opening can fail and happens only in SetUp; it must be filled before any
  // helper that uses the database.
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<agents::AgentMindService> minds_;
  std::shared_ptr<chat::ChatService> chat_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<account::AuthenticatedResources> resources_ = std::make_shared<account::AuthenticatedResources>();
  // Guards `sent_` while the event sink appends to it.
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, core::Json>> sent_;
  std::shared_ptr<LiveTaskExecutionRuntime> runtime_under_test_;
};

TEST_F(LiveRuntimeTest, AnImplementationTurnRunsInItsWorktreeAndReports) {
  const std::string source = enroll(repo_);
  execution::TaskExecution run = attempt(source);
  // The board lets task text hold control characters; they reach the
  // agent as replacement characters instead of failing the start.
  run.request += std::string("\0 and \x1b[1m", 10);
  run = ready(std::move(run));
  ASSERT_TRUE(run.workspace && run.branch);
  // The attempt has no workspace owner, so its own id makes up the slug in both the branch and the
  // folder name.
  EXPECT_EQ(*run.branch, "zenth/task-" + run.id.to_string());
  const fs::path worktree = repo_ / ".worktrees" / ("task-" + run.id.to_string());

  // Subscribed before the start: a quick turn could end before a later subscription, and its
  // Settled event would then be missed.
  auto events = runtime().subscribe();
  auto started = await(runtime().start(run));
  ASSERT_TRUE(started.has_value()) << message_of(started);
  EXPECT_EQ(wait_for_end(events, *run.engine_run_id), domain::AgentRunOutcome::Completed);

  EXPECT_EQ(vz::testing::read_file(worktree / "task-output.txt"), "written by the task\n");
  // A process reports its working folder with links resolved, hence the canonical path on this
  // side.
  EXPECT_EQ(recorded("claude", "cwd.txt"), fs::canonical(worktree).string());
  // The tail added to the request is ten bytes: NUL, " and ", ESC and "[1m". Its explicit length
  // keeps the leading NUL from ending the string. Each of the two control bytes turns into one
  // U+FFFD, while the newlines of the request pass through unchanged.
  EXPECT_EQ(recorded("claude", "prompt.txt"),
            "Implement this task in the provided workspace. Perform the acceptance checks.\n"
            "Write the output file\n\nPut task-output.txt in the workspace.\uFFFD and \uFFFD[1m\n" +
                std::string(kTaskFinishText));
  const std::string reply = await(runtime().reply(run));
  EXPECT_NE(reply.find("<task-result>{\"status\": \"complete\""), std::string::npos) << reply;
  EXPECT_TRUE(await(runtime().run_outcome(run)) == domain::AgentRunOutcome::Completed);

  // The thread is the Agent's, titled for the task, in the task worktree.
  auto stored = await(persistence::load_chat_thread(*persistence_, *run.thread_id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->title, "ZTH-12 \u00b7 Write the output file");
  EXPECT_EQ((*stored)->task_workspace_id, core::Uuid::parse(*run.workspace));
  EXPECT_EQ((*stored)->profile_id, kClaudeAgent);
  // Sign-out stops it: the turn is account-scoped work.
  auto tracked = await(resources_->chat_runs());
  // Each pair is the thread, then the run. The entry is still there after the turn has completed,
  // whereas after a stop the list is expected to be empty.
  EXPECT_EQ(tracked, (std::vector<std::pair<core::Uuid, core::Uuid>>{{*run.thread_id, *run.engine_run_id}}));

  // Once the thread is deleted there is no reply to read.
  auto deleted =
      await(persistence::replace_chat_thread_if_unchanged(*persistence_, *run.thread_id, **stored, std::nullopt));
  // The outer result says whether the store worked, the inner one whether the swap took place. It
  // replaces the thread only if it still equals the loaded copy, and nullopt as the replacement
  // deletes it.
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_EQ(await(runtime().reply(run)), "");
}

// One row: an engine and a stage, with the command-line flag to look for and the value that must
// follow it.
struct ModeCase {
  AgentEngine engine;
  bool reviewing;
  std::string_view flag;
  std::string_view value;
};

TEST_F(LiveRuntimeTest, EachStageRunsInTheModeOfItsEngine) {
  const ModeCase cases[] = {
      {AgentEngine::ClaudeCode, false, "--permission-mode", "bypassPermissions"},
      {AgentEngine::ClaudeCode, true, "--permission-mode", "plan"},
      {AgentEngine::Codex, false, "-s", "workspace-write"},
      {AgentEngine::Codex, true, "-s", "read-only"},
  };
  const std::string source = enroll(repo_);
  for (const ModeCase& mode : cases) {
    const bool codex = mode.engine == AgentEngine::Codex;
    SCOPED_TRACE(std::string(codex ? "codex" : "claude") + (mode.reviewing ? " review" : " implementation"));
    // Every row prepares its own attempt and so runs in its own worktree, untouched by the stage
    // before it.
    execution::TaskExecution run = ready(attempt(source, codex ? kCodexAgent : kClaudeAgent));
    // Set only after the preparation, which is the same for both stages. No reviewer is named, so
    // the review is expected from the engine of `agent_id`, whose record is read below.
    run.reviewing = mode.reviewing;
    run.implementation_reply = "It is done.";
    auto events = runtime().subscribe();
    auto started = await(runtime().start(run));
    ASSERT_TRUE(started.has_value()) << message_of(started);
    EXPECT_EQ(wait_for_end(events, *run.engine_run_id), domain::AgentRunOutcome::Completed);
    EXPECT_EQ(vz::testing::argument_after(recorded_args(codex ? "codex" : "claude"), mode.flag), mode.value);
    auto stored = await(persistence::load_chat_thread(*persistence_, *run.thread_id));
    ASSERT_TRUE(stored && *stored);
    // A review's thread has a fixed title after the task id instead of the task's own title.
    if (mode.reviewing) {
      EXPECT_EQ((*stored)->title, "ZTH-12 \u00b7 Review");
    }
  }
}

TEST_F(LiveRuntimeTest, PlanFindsTheMainCheckoutOfALinkedWorktree) {
  const fs::path linked = home_ / "linked";
  git(repo_, {"worktree", "add", "-q", "-b", "feature", linked.string()});
  std::ofstream(linked / "more") << "more\n";
  git(linked, {"add", "more"});
  // A second commit on the linked branch makes its HEAD differ from the main checkout's, so the
  // later comparison tells which of the two became the base commit.
  git(linked, {"commit", "-q", "-m", "second"});
  const std::string head = git(linked, {"rev-parse", "HEAD"});
  execution::TaskExecution run = attempt(enroll(linked));

  // Only the linked worktree is enrolled so far, and a plan has to name the main checkout by its
  // workspace id, so this is refused.
  auto unenrolled = await(runtime().plan(run));
  EXPECT_EQ(message_of(unenrolled),
            "Enroll the repository's main checkout and ensure the source has a commit before executing this task.");

  const std::string main_checkout = enroll(repo_);
  auto planned = await(runtime().plan(run));
  ASSERT_TRUE(planned.has_value()) << message_of(planned);
  // `repository_root` holds a workspace id, the one `enroll` returned, and not a path.
  EXPECT_EQ(planned->repository_root, main_checkout);
  // rev-parse ends its output with a newline, which is added here. value_or turns a missing commit
  // into a failed comparison instead of an invalid read.
  EXPECT_EQ(planned->base_commit.value_or("") + "\n", head);

  // Outside git: a task folder, and the plan of a planned attempt stays.
  fs::create_directories(home_ / "plain");
  auto plain = await(runtime().plan(attempt(enroll(home_ / "plain"))));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->repository_root || plain->base_commit);
  // Neither value is a real workspace id or commit. Had the plan looked at git again, it would
  // answer with the main checkout's id, so "kept" shows that it did not.
  run.repository_root = "kept";
  run.base_commit = "also kept";
  auto kept = await(runtime().plan(run));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->repository_root, "kept");
}

TEST_F(LiveRuntimeTest, PrepareAdoptsItsWorktreeAndRefusesAnotherOne) {
  const std::string source = enroll(repo_);
  execution::TaskExecution run = ready(attempt(source));
  ASSERT_TRUE(run.workspace);
  // Again with the same owner: the worktree is adopted (a second
  // "git worktree add" on that folder would fail) and enrolled once.
  execution::TaskExecution retry = attempt(source);
  // With the first attempt as owner the slug is "task-" and that attempt's id, so the retry aims
  // at the existing folder in spite of its own new id. It skips planning, hence the copied root
  // and commit.
  retry.workspace_owner_id = run.id;
  retry.repository_root = run.repository_root;
  retry.base_commit = run.base_commit;
  auto adopted = await(runtime().prepare(retry));
  ASSERT_TRUE(adopted.has_value()) << message_of(adopted);
  EXPECT_EQ(adopted->workspace, *run.workspace);
  EXPECT_EQ(adopted->branch, run.branch);
  // The review stage resumes in the same worktree.
  auto resumed = await(runtime().prepare(run));
  ASSERT_TRUE(resumed.has_value()) << message_of(resumed);
  EXPECT_EQ(resumed->workspace, *run.workspace);

  // A worktree of that name on another branch is not ours.
  execution::TaskExecution other = attempt(source);
  other.repository_root = run.repository_root;
  other.base_commit = run.base_commit;
  // The folder has exactly the name this attempt would use, but its branch is "elsewhere" instead
  // of "zenth/task-" and the id. The name alone is not enough for adoption.
  git(repo_,
      {"worktree", "add", "-q", "-b", "elsewhere", (repo_ / ".worktrees" / ("task-" + other.id.to_string())).string()});
  EXPECT_EQ(message_of(await(runtime().prepare(other))), "Task worktree ownership changed.");
}

TEST_F(LiveRuntimeTest, PrepareRefusesARedirectedWorktreeFolder) {
  const std::string source = enroll(repo_);
  fs::create_directories(home_ / "elsewhere");
  fs::create_directory_symlink(home_ / "elsewhere", repo_ / ".worktrees");
  // Planned by hand instead of through `ready`, which would record the expected refusal of
  // `prepare` as a failure.
  execution::TaskExecution run = attempt(source);
  auto planned = await(runtime().plan(run));
  ASSERT_TRUE(planned.has_value());
  run.repository_root = planned->repository_root;
  run.base_commit = planned->base_commit;
  // The worktree folder's own check refuses it, before git adds anything.
  EXPECT_EQ(message_of(await(runtime().prepare(run))),
            "A worktree folder is redirected or unavailable. No workspace was enrolled.");
  // The link leads here, so an empty folder shows that nothing was written through it.
  EXPECT_TRUE(fs::is_empty(home_ / "elsewhere"));
}

TEST_F(LiveRuntimeTest, AFolderOutsideGitGetsATaskFolder) {
  fs::create_directories(home_ / "plain");
  execution::TaskExecution run = ready(attempt(enroll(home_ / "plain")));
  ASSERT_TRUE(run.workspace);
  EXPECT_FALSE(run.branch);
  auto folder = await(runtime().workspace_root(*run.workspace));
  ASSERT_TRUE(folder.has_value());
  // The task folder lies directly in the source folder, not under .worktrees. canonical throws
  // when it does not exist, so this also checks that it was made.
  EXPECT_EQ(*folder, fs::canonical(home_ / "plain" / ("task-" + run.id.to_string())));
  auto again = await(runtime().prepare(run));
  ASSERT_TRUE(again.has_value()) << message_of(again);
  EXPECT_EQ(again->workspace, *run.workspace);
}

TEST_F(LiveRuntimeTest, WorkspacesAndAgentsThatCannotRunATaskAreRefused) {
  const std::string source = enroll(repo_);
  const std::string choose = "Choose an enrolled local workspace whose folder is available.";
  // Five kinds of id must end in the same sentence: well formed but not enrolled, malformed, a
  // workspace on another host, and one whose folder has since gone. None may raise a different
  // error.
  EXPECT_EQ(message_of(await(runtime().workspace_root("00000000-0000-0000-0000-000000000000"))), choose);
  EXPECT_EQ(message_of(await(runtime().workspace_root("not a workspace"))), choose);
  auto ssh =
      await(persistence::add_ssh_workspace(*persistence_, persistence::SshWorkspace{.host = "build.example",
                                                                                    .username = "me",
                                                                                    .folder = "/srv/app",
                                                                                    .port = 22,
                                                                                    .identity_file = std::nullopt,
                                                                                    .agents = {"claude"}}));
  ASSERT_TRUE(ssh.has_value());
  EXPECT_EQ(message_of(await(runtime().workspace_root(ssh->id.to_string()))), choose);
  fs::create_directories(home_ / "gone");
  const std::string gone = enroll(home_ / "gone");
  fs::remove(home_ / "gone");
  EXPECT_EQ(message_of(await(runtime().workspace_root(gone))), choose);

  const std::string engine = "Choose an agent with a supported chat engine for task execution.";
  // The reviewer is checked as strictly as the agent: Cursor is refused in either role. No
  // reviewer at all is allowed, and the two may use different engines.
  EXPECT_EQ(message_of(await(runtime().validate(source, kClaudeAgent, kCursorAgent))), engine);
  EXPECT_EQ(message_of(await(runtime().validate(source, kCursorAgent, std::nullopt))), engine);
  EXPECT_EQ(message_of(await(runtime().validate(source, kClaudeAgent, kCodexAgent))), "ok");
}

TEST_F(LiveRuntimeTest, StartRefusesWhatTheTaskThreadCannotBe) {
  const std::string source = enroll(repo_);
  execution::TaskExecution run = ready(attempt(source));
  // Each case below alters a copy, so `run` stays intact for the real start at the end of the
  // test.
  execution::TaskExecution nil_thread = run;
  // A nil id is present but invalid, and gets its own sentence, unlike the absent run and
  // workspace in the next two cases.
  nil_thread.thread_id = core::Uuid();
  EXPECT_EQ(message_of(await(runtime().start(nil_thread))), "The task thread identity is invalid.");
  execution::TaskExecution no_run = run;
  no_run.engine_run_id.reset();
  EXPECT_EQ(message_of(await(runtime().start(no_run))), "The task's agent or execution workspace is unavailable.");
  execution::TaskExecution no_workspace = run;
  no_workspace.workspace.reset();
  EXPECT_EQ(message_of(await(runtime().start(no_workspace))),
            "The task's agent or execution workspace is unavailable.");

  // A reviewer whose engine runs no task turns.
  execution::TaskExecution review = with_stage(run);
  review.reviewing = true;
  review.reviewer_id = kCursorAgent;
  EXPECT_EQ(message_of(await(runtime().start(review))), "The task workspace or agent engine is unavailable.");

  // A finished stage's thread holds its turn: a new start of it is refused.
  auto events = runtime().subscribe();
  // Two of the refused copies carried this very thread id, so a start that succeeds now shows that
  // a refusal leaves the thread usable.
  ASSERT_TRUE(await(runtime().start(run)).has_value());
  ASSERT_EQ(wait_for_end(events, *run.engine_run_id), domain::AgentRunOutcome::Completed);
  execution::TaskExecution again = run;
  // Even with a new run id the start is refused, because what counts is that the thread already
  // holds a turn.
  again.engine_run_id = core::Uuid::v4();
  EXPECT_EQ(message_of(await(runtime().start(again))), "This task thread already started. Inspect it before retrying.");
}

TEST_F(LiveRuntimeTest, ABusyAgentRefusesTheTaskUntilItsRunIsStopped) {
  const std::string source = enroll(repo_);
  execution::TaskExecution busy = ready(attempt(source));
  busy.request = "hold-until-stopped";
  auto events = runtime().subscribe();
  ASSERT_TRUE(await(runtime().start(busy)).has_value());
  EXPECT_FALSE(await(runtime().run_outcome(busy)).has_value());

  // The same Agent is busy: the task's thread stays prepared and empty.
  execution::TaskExecution waiting = ready(attempt(source));
  EXPECT_EQ(message_of(await(runtime().start(waiting))),
            "The agent did not accept the task. Check its account and availability.");
  EXPECT_FALSE(await(persistence::load_chat_thread(*persistence_, *waiting.thread_id)).value_or(std::nullopt));

  vz::testing::run_to_completion(io_, runtime().stop(busy));
  // The test takes the Cancelled event, not the return of `stop`, as the end of the run, and only
  // then checks that the Agent is free.
  EXPECT_EQ(wait_for_end(events, *busy.engine_run_id), domain::AgentRunOutcome::Cancelled);
  EXPECT_TRUE(await(resources_->chat_runs()).empty());
  // A stop of a finished run does nothing and does not fail.
  vz::testing::run_to_completion(io_, runtime().stop(busy));

  // The empty thread is reused by the next start of the same stage.
  ASSERT_TRUE(await(runtime().start(waiting)).has_value());
  EXPECT_EQ(wait_for_end(events, *waiting.engine_run_id), domain::AgentRunOutcome::Completed);
}

// The coordinator stores what this answers with the attempt, for the next
// start of the program to end should this one die without ending it.
TEST_F(LiveRuntimeTest, ARunningTurnTellsTheSessionItsEngineLeads) {
  execution::TaskExecution busy = ready(attempt(enroll(repo_)));
  busy.request = "hold-until-stopped";
  auto events = runtime().subscribe();
  EXPECT_FALSE(await(runtime().engine_session(busy)).has_value()) << "before its start";
  ASSERT_TRUE(await(runtime().start(busy)).has_value());
  // Asked right after the start without any waiting, so `start` must not return before the
  // engine's session is known.
  const std::optional<pty::RecordedSession> session = await(runtime().engine_session(busy));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->boot_id, pty::current_boot_id());
  // Recording the same leader again must give an equal value, which ties the stored record to the
  // process that is running now.
  EXPECT_EQ(pty::record_session(session->leader), session);
  const std::optional<pty::ProcessIds> ids = pty::read_process_ids(session->leader);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->session, session->leader) << "the engine leads a session of its own";

  vz::testing::run_to_completion(io_, runtime().stop(busy));
  EXPECT_EQ(wait_for_end(events, *busy.engine_run_id), domain::AgentRunOutcome::Cancelled);
}

TEST_F(LiveRuntimeTest, SixteenLiveRunsAreTheMostATaskStartJoins) {
  // One worktree serves all seventeen runs; `with_stage` gives each its own thread and run.
  const execution::TaskExecution prepared = ready(attempt(enroll(repo_)));
  auto events = runtime().subscribe();
  std::vector<execution::TaskExecution> runs;
  for (int i = 0; i < 17; ++i) {
    // Twelve digits and the closing NUL. For i = 0 the suffix is 000000000100 and for i = 16 it is
    // 000000000116, each a complete last group of a UUID.
    char suffix[13];
    std::snprintf(suffix, sizeof suffix, "%012d", 100 + i);
    const core::Uuid agent = *core::Uuid::parse(std::string("a3000000-0000-4000-8000-") + suffix);
    add_agent(agent, "Agent " + std::to_string(i), AgentEngine::ClaudeCode);
    runs.push_back(with_stage(prepared));
    // Every run needs a different Agent: a busy Agent refuses a second task by itself, which would
    // hide the limit being tested.
    runs.back().agent_id = agent;
    runs.back().request = "hold-until-stopped";
    // Runs 0 to 15 fill the limit; the last one is only built here and tried after the loop.
    if (i < 16) {
      ASSERT_EQ(message_of(await(runtime().start(runs.back()))), "ok") << i;
    }
  }
  const std::string refused = "The agent did not accept the task. Check its account and availability.";
  EXPECT_EQ(message_of(await(runtime().start(runs[16]))), refused);

  // One ends: the seventeenth Agent's turn now starts.
  vz::testing::run_to_completion(io_, runtime().stop(runs[0]));
  // The place is free once the run has ended, so the retry waits for that event instead of relying
  // on `stop` having returned.
  ASSERT_EQ(wait_for_end(events, *runs[0].engine_run_id), domain::AgentRunOutcome::Cancelled);
  EXPECT_EQ(message_of(await(runtime().start(runs[16]))), "ok");
  // Run 0 has already ended. Stopping and awaiting one at a time keeps the ends in the order in
  // which the receiver is read.
  for (std::size_t i = 1; i < runs.size(); ++i) {
    vz::testing::run_to_completion(io_, runtime().stop(runs[i]));
    EXPECT_EQ(wait_for_end(events, *runs[i].engine_run_id), domain::AgentRunOutcome::Cancelled);
  }
}

TEST_F(LiveRuntimeTest, RepliesNamesAndCompletionsNeverFail) {
  execution::TaskExecution run = attempt(enroll(repo_));
  // First without a thread id, then with one that has no stored thread: both give an empty reply,
  // not an error.
  EXPECT_EQ(await(runtime().reply(run)), "");
  run.thread_id = core::Uuid::v4();
  EXPECT_EQ(await(runtime().reply(run)), "");

  EXPECT_EQ(await(runtime().agent_name(kClaudeAgent)), "Ada");
  EXPECT_EQ(await(runtime().agent_name(core::Uuid::v4())), "Unavailable agent");

  run.state = TaskRunState::Interrupted;
  run.reviewer_id = kCodexAgent;
  vz::testing::run_to_completion(io_, runtime().completed(run));
  ASSERT_EQ(sink_->events.size(), 1u);
  const domain::AgentRunEvent& event = sink_->events.front();
  // The label keeps the word "interrupted", but the outcome in the next check is Failed.
  EXPECT_EQ(event.agent_name, "Task ZTH-12 \u00b7 interrupted");
  EXPECT_EQ(event.kind, domain::AgentRunEvent::Kind(domain::AgentRunEvent::Settled{domain::AgentRunOutcome::Failed}));
  // The attempt's own id serves as the run id; no engine run was ever set on it.
  EXPECT_EQ(event.run_id, run.id);
  // The notification belongs to the reviewer when one is named, although `agent_id` is a different
  // Agent.
  EXPECT_EQ(event.profile_id, kCodexAgent);
  EXPECT_EQ(event.target, (domain::NotificationTarget{domain::AgentRunSource::Task, run.id}));
  // The attempt's fixed stamp in Unix milliseconds: 20,814 whole days and ten hours are
  // 1,798,365,600 seconds, times 1,000.
  EXPECT_EQ(event.occurred_at_ms, 1'798'365'600'000);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].first, "task-execution-completed");
  // The front end gets the whole attempt as its payload, not just an id to look up.
  EXPECT_EQ(sent_[0].second, execution::to_value(run));
}

}  // namespace
}  // namespace vz::tasks::runtime
