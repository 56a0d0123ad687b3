// The live task execution runtime on a repository of 1,000 files, against
// a real main database, real Agent homes and the real chat run stack.
//
// PrepareFreshWorktree: `prepare` of a new attempt (validation, admission,
// `git worktree list`, `git worktree add` of a new branch, the checks of
// the new folder and its enrolment); 20 attempts, each a new worktree.
// GitWorktreeAddAlone and GitWorktreeListAlone: the same `git worktree add`
// and `git worktree list` through the git helper, without the runtime:
// git's own part of the figure above.
// StartToSpawnedEngine: `start` of an implementation stage on warm caches
// (the thread prepared in memory, the Agent's home refreshed, the briefing
// composed, the engine spawned and its prompt written) until it returns;
// the engine is a shell script that answers at once, and its end is
// awaited outside the timing. Aim: under 30 ms.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "account/session/authenticated_resources.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_spawn.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "tasks/runtime/live_task_execution_runtime.hpp"
#include "terminals/git/git.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vz::domain::AgentEngine;
using vz::tasks::execution::TaskExecution;

// The constructor stores a profile under this id and `planned_attempt` names it, so both must use
// the same constant. The parse result is dereferenced during static initialisation, which means
// the literal has to stay a well-formed UUID.
const vz::core::Uuid kAgent = *vz::core::Uuid::parse("a4000000-0000-4000-8000-000000000001");

// Owns a complete runtime in a temporary folder for one benchmark function. The constructor's
// steps depend on one another: the git settings come before the repository, the database and the
// minds before the runtime built from them, and the repository before its enrolment as a
// workspace. Operations are driven from the benchmark thread through `run`.
class RuntimeBench {
 public:
  RuntimeBench() {
    char pattern[] = "/tmp/vz-task-runtime-bench-XXXXXX";
    // `mkdtemp` fills in the X's in place, hence the writable array. `canonical` resolves symbolic
    // links once, so that each path derived from `root_` starts from the resolved form.
    root_ = fs::canonical(::mkdtemp(pattern));
    home_ = root_ / "home";
    fs::create_directories(home_);
    // `git commit` needs an identity, and the variables set below shut out the machine's own git
    // configuration. Child processes inherit them, so they must be set before the first git call.
    std::ofstream(home_ / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n"
                                        << "[init]\n\tdefaultBranch = main\n";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", (home_ / ".gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    make_repository();
    fs::create_directories(root_ / "data" / "agents");
    fs::permissions(root_ / "data", fs::perms::owner_all);
    fs::permissions(root_ / "data" / "agents", fs::perms::owner_all);
    persistence_.emplace(*vz::persistence::PersistenceService::open(root_ / "main.sqlite3", runtime_.blocking()));
    auto profile = *vz::domain::AgentProfile::create(kAgent, "Ada", AgentEngine::ClaudeCode, "Benches.", 1);
    (void)vz::persistence::create_agent_profile(persistence_->database(), profile);
    minds_ = *vz::agents::AgentMindService::open(root_ / "data" / "agents", runtime_.blocking());
    make_runtime();
    // The enrolled workspace's id, as text, becomes the `source_workspace` of each planned
    // attempt.
    source_ = run(vz::persistence::add_workspace(*persistence_, repo_, home_))->summary.id.to_string();
  }
  ~RuntimeBench() {
    // The chat tasks are stopped while `io_` and the services still exist. Members are destroyed
    // only after this body, so files they hold open are unlinked first, which POSIX allows; the
    // `error_code` overload keeps a failed removal from throwing out of the destructor.
    run(chat_->stop_tasks());
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  template <typename T>
  T run(asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  void run(asio::awaitable<void> operation) { vz::testing::run_to_completion(io_, std::move(operation)); }

  void git(std::vector<std::string> arguments) {
    // `-C` is an option of git itself and has to precede the subcommand: `{"add", "."}` runs as
    // `git -C <repo> add .`, whatever the current directory is.
    arguments.insert(arguments.begin(), {"-C", repo_.string()});
    vz::testing::ChildProcess child({.program = "git",
                                     .arguments = std::move(arguments),
                                     .output = vz::testing::ChildCommand::Output::Discarded,
                                     .errors = vz::testing::ChildCommand::Errors::Discarded},
                                    reaper_.handle());
    (void)child.wait();
  }

  // Does the planning half of an attempt, so that callers can time what follows by itself. `plan`
  // supplies the repository root and the base commit; the task id is the same for each attempt,
  // and only the fresh `id` tells one from another.
  TaskExecution planned_attempt() {
    TaskExecution attempt;
    attempt.id = vz::core::Uuid::v4();
    attempt.task_id = "ZTH-1";
    attempt.title = "Bench";
    attempt.request = "Bench the start.";
    attempt.source_workspace = source_;
    attempt.agent_id = kAgent;
    auto plan = run(runtime_under_test_->plan(attempt));
    attempt.repository_root = plan->repository_root;
    attempt.base_commit = plan->base_commit;
    return attempt;
  }

  vz::tasks::runtime::LiveTaskExecutionRuntime& runtime() { return *runtime_under_test_; }
  const fs::path& repo() const { return repo_; }
  vz::pty::ReaperHandle reaper() { return reaper_.handle(); }

 private:
  void make_repository() {
    repo_ = home_ / "repo";
    for (int i = 0; i < 1000; ++i) {
      // Fifty files to a folder: file 0 goes to dir0, file 50 to dir1 and file 999 to dir19, which
      // makes 20 folders.
      const fs::path file = repo_ / ("dir" + std::to_string(i / 50)) / ("file" + std::to_string(i) + ".txt");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "line " << i << "\n";
    }
    git({"init", "-q"});
    git({"add", "."});
    // A new worktree needs a commit to start from, so the files have to be committed and not just
    // added.
    git({"commit", "-q", "-m", "files"});
  }
  void make_runtime() {
    const fs::path program = root_ / "bin" / "claude";
    fs::create_directories(program.parent_path());
    // The script reads its input to the end before answering, so the prompt's writer does not meet
    // a closed pipe. It then prints an init line and a success result with the same session id.
    // The temporary stream closes at the end of this statement; Linux refuses to execute a file
    // still open for writing.
    std::ofstream(program)
        << "#!/bin/sh\ncat > /dev/null\n"
        << R"(echo '{"type":"system","subtype":"init","session_id":"s"}')"
           "\n"
        << R"(echo '{"type":"result","session_id":"s","subtype":"success","is_error":false,"result":"ok","usage":{"input_tokens":1,"output_tokens":1}}')"
        << "\n";
    // A file made by `ofstream` has no execute permission, and the script is launched directly.
    fs::permissions(program, fs::perms::owner_all);
    // Resolves whichever engine is asked for to the script, so no installed engine is looked up.
    // The path is captured by value because the backend outlives this function.
    auto backend = std::make_shared<vz::agents::NativeProviderProcessBackend>(
        [program](AgentEngine engine)
            -> asio::awaitable<std::expected<vz::agents::ProviderExecutable, vz::agents::ProviderProcessError>> {
          co_return vz::agents::ProviderExecutable{
              .engine = engine, .canonical_path = program, .launch_path = std::nullopt, .search_path = std::nullopt};
        },
        vz::agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
    chat_ = std::make_shared<vz::chat::ChatService>(vz::chat::ChatService::Options{
        .persistence = *persistence_, .clock = clock_, .provider_backend = backend, .workspace_folder_base = home_});
    chat_->with_agent_minds(minds_);
    runtime_under_test_ =
        std::make_shared<vz::tasks::runtime::LiveTaskExecutionRuntime>(vz::tasks::runtime::LiveTaskExecutionServices{
            .home = home_,
            .chat = chat_,
            .persistence = *persistence_,
            .notifications = nullptr,
            .events = [](std::string_view, const vz::core::Json&) {},
            .resources = std::make_shared<vz::account::AuthenticatedResources>(),
            .reaper = reaper_.handle(),
            .blocking = &runtime_.blocking(),
            .clock = clock_});
  }

  fs::path root_;
  fs::path home_;
  fs::path repo_;
  std::string source_;
  std::shared_ptr<vz::core::SystemClock> clock_ = std::make_shared<vz::core::SystemClock>();
  // Built from `*clock_`, so it must stay declared after it.
  vz::pty::ChildReaper reaper_{*clock_};
  asio::io_context io_;
  vz::core::Runtime runtime_{{.worker_threads = 1, .blocking_threads = 2}};
  // Empty until the constructor body has made the folder that holds the database file.
  std::optional<vz::persistence::PersistenceService> persistence_;
  std::shared_ptr<vz::agents::AgentMindService> minds_;
  std::shared_ptr<vz::chat::ChatService> chat_;
  // Declared last and so destroyed first, ahead of the chat service, database, threads and reaper
  // it was built from.
  std::shared_ptr<vz::tasks::runtime::LiveTaskExecutionRuntime> runtime_under_test_;
};

void PrepareFreshWorktree(benchmark::State& state) {
  RuntimeBench bench;
  for (auto _ : state) {
    state.PauseTiming();
    TaskExecution attempt = bench.planned_attempt();
    state.ResumeTiming();
    auto prepared = bench.run(bench.runtime().prepare(attempt));
    if (!prepared) state.SkipWithError(prepared.error().message().c_str());
  }
}
// Wall time is used because git works in child processes, which this thread's CPU time would not
// show. The count is fixed since each pass leaves its worktree behind and the repository's list
// grows.
BENCHMARK(PrepareFreshWorktree)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void GitWorktreeAddAlone(benchmark::State& state) {
  RuntimeBench bench;
  // Planned only for its base commit.
  const TaskExecution attempt = bench.planned_attempt();
  int n = 0;
  for (auto _ : state) {
    // Git refuses a branch name that already exists, so the counter gives each pass its own folder
    // and branch: alone-1 with bench/alone-1, then alone-2.
    const std::string name = "alone-" + std::to_string(++n);
    const fs::path path = bench.repo() / ".worktrees" / name;
    fs::create_directories(path.parent_path());
    auto added = bench.run(vz::tasks::execution::git::add_worktree(bench.reaper(), bench.repo(), path, "bench/" + name,
                                                                   *attempt.base_commit));
    if (!added) state.SkipWithError("git worktree add failed");
  }
}
BENCHMARK(GitWorktreeAddAlone)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads past events of other runs and other kinds until `run` has settled. It also returns when
// the receiver yields no further event, so the return alone does not prove that the run settled.
asio::awaitable<void> run_end(vz::tasks::execution::RunEvents::Receiver& events, vz::core::Uuid run) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    if (event->run_id == run && std::holds_alternative<vz::domain::AgentRunEvent::Settled>(event->kind)) co_return;
  }
}

// Nothing here adds a worktree, so git lists just the main one, whereas the list seen by
// `PrepareFreshWorktree` grows with each pass.
void GitWorktreeListAlone(benchmark::State& state) {
  RuntimeBench bench;
  for (auto _ : state) {
    auto listed = bench.run(vz::tasks::execution::git::list_worktrees(bench.reaper(), bench.repo()));
    if (!listed) state.SkipWithError("git worktree list failed");
  }
}
BENCHMARK(GitWorktreeListAlone)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// One prepared worktree serves all passes, so the cost of `prepare` stays out of the figure.
void StartToSpawnedEngine(benchmark::State& state) {
  RuntimeBench bench;
  TaskExecution attempt = bench.planned_attempt();
  auto prepared = bench.run(bench.runtime().prepare(attempt));
  if (!prepared) {
    state.SkipWithError(prepared.error().message().c_str());
    return;
  }
  attempt.workspace = prepared->workspace;
  attempt.branch = prepared->branch;
  // Subscribed before the first start: the script ends at once, and a later subscription could
  // miss the event `run_end` waits for.
  auto events = bench.runtime().subscribe();
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass is a new run in a new thread. The fresh run id also keeps `run_end` from matching
    // an earlier run's end.
    attempt.thread_id = vz::core::Uuid::v4();
    attempt.engine_run_id = vz::core::Uuid::v4();
    state.ResumeTiming();
    auto started = bench.run(bench.runtime().start(attempt));
    state.PauseTiming();
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      break;
    }
    // The run's end, before the next start of the same Agent.
    bench.run(run_end(events, *attempt.engine_run_id));
    // The timer must be running again when the next pass calls `PauseTiming`.
    state.ResumeTiming();
  }
}
BENCHMARK(StartToSpawnedEngine)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
