// The start-up resume prompt over the services start-up builds, with a real
// main database file: 50 enrolled workspaces whose saved layouts show 400
// Claude Code panes (8 each), and 2,048 continuity records (the 400 panes'
// resumable conversations and 1,648 of panes no layout shows). The terminal
// host is off, so the session listing is the manager's own.
//
// StartUpScan: one whole scan (preferences, live sessions, workspace
// listing with roots and layouts, continuity records, candidate selection);
// the counter says how many candidates it found (400). Aim: under 150 ms.
// PaneHold: what the pane hold adds to a `start_terminal` once the
// question is built and open: lock, look up a pane, unlock; 1,000 holds per
// iteration on the runtime, so the time per hold is the iteration time
// divided by 1,000 (reported as s_per_hold). Aim: under 50 µs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_modules.hpp"
#include "app/state/app_state.hpp"
#include "bench/bench_temp_dir.hpp"
#include "bench/bench_wait.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_layout_store.hpp"
#include "terminals/commands/resume/resume_prompt.hpp"
#include "terminals/commands/terminal_host_module.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"
#include "terminals/terminal_host/host_gate.hpp"

namespace {

using namespace vz;

constexpr int kWorkspaces = 50;
constexpr int kPanesPerWorkspace = 8;
// Panes are numbered from 1 to this value and the first 50 × 8 = 400 belong to layouts, so it must
// not be set below 400: the records of the laid-out panes are written in any case.
constexpr int kRecords = 2'048;
constexpr int kHoldsPerIteration = 1'000;

// Appends n as twelve hex digits to a prefix that holds the first four groups, so n = 400 ends in
// 000000000190. The same prefix and number give the same id again, which is how a layout and a
// continuity record come to name the same pane. A negative n turns into a number too long for the
// group and ends in the exception.
core::Uuid numbered(const char* prefix, long n) {
  char text[64];
  std::snprintf(text, sizeof text, "%s-%012lx", prefix, static_cast<unsigned long>(n));
  auto parsed = core::Uuid::parse(text);
  if (!parsed) throw std::runtime_error("bad bench uuid");
  return *parsed;
}

using vz::bench::wait_for;

// Builds one tab split into eight equal panes, numbered from first_pane on. The pane ids are
// reproducible because record() has to name them again; the session, leaf and tab ids are random,
// as nothing looks them up later.
domain::WorkspacePaneState layout_of(core::Uuid workspace, int first_pane) {
  std::vector<domain::PaneNode> leaves;
  for (int i = 0; i < kPanesPerWorkspace; ++i) {
    domain::TerminalPane pane{
        .session_id = core::Uuid::v4(),
        .runtime = domain::WorkspaceTerminalRuntime{.pane_id = numbered("0190c4f2-5a3b-4c1d-8e9f", first_pane + i),
                                                    .engine = domain::AgentEngine::ClaudeCode,
                                                    .display_name = "Claude Code",
                                                    .role_label = std::nullopt,
                                                    .work_title = std::nullopt,
                                                    .agent_name = std::nullopt},
        .label = std::nullopt};
    leaves.push_back(domain::PaneNode::leaf(core::Uuid::v4(), pane));
  }
  // Has to be read before the leaves are moved into the split below, and needs at least one pane.
  const core::Uuid focused = leaves.front().id();
  // One share for each leaf, adding up to 1: eight times 0.125.
  std::vector<double> ratios(leaves.size(), 1.0 / static_cast<double>(leaves.size()));
  // Kept in a variable because the layout's active_tab_id and the tab itself must carry the same
  // id.
  const core::Uuid tab = core::Uuid::v4();
  domain::WorkspacePaneState layout{
      .workspace_id = workspace, .tabs = {}, .active_tab_id = tab, .fullscreen_leaf_id = std::nullopt};
  layout.tabs.push_back({.id = tab,
                         .title = "Agents",
                         .root = domain::PaneNode::split(core::Uuid::v4(), domain::PaneAxis::Vertical,
                                                         std::move(leaves), std::move(ratios)),
                         .focused_leaf_id = focused});
  return layout;
}

// The desktop side's services over a fresh folder, the terminal host off,
// with the workspaces, layouts and records above.
class Desktop {
 public:
  Desktop() {
    // std::filesystem::canonical fails on a path that does not exist, so the folders are made
    // before their canonical forms are passed on below.
    for (const char* name : {"home", "data", "data/chat"}) std::filesystem::create_directories(dir_.path() / name);
    auto database = persistence::PersistenceService::open(dir_.path() / "main.sqlite3", state_.blocking_pool());
    if (!database) throw std::runtime_error("open failed");
    auto built = app::build_app_modules(state_, std::move(*database),
                                        {.home = std::filesystem::canonical(dir_.path() / "home"),
                                         .app_data = std::filesystem::canonical(dir_.path() / "data"),
                                         .chat = std::filesystem::canonical(dir_.path() / "data" / "chat"),
                                         .browser_profile = {},
                                         .agent_drafts = {}},
                                        {});
    if (!built) throw std::runtime_error("services failed");
    services_ = *built;
    // Ends the gate's start-up with the host off, before the modules are published and before
    // fill() starts to use the services.
    services_->terminal_host->host_gate->complete_startup(false, std::nullopt);
    // Found without its namespace through the types of its arguments.
    publish_modules(state_, services_);
    fill();
  }
  // Stops the runtime while services_ and the folder still exist, so no task is left running on it
  // when the members are destroyed.
  ~Desktop() { state_.stop_runtime(); }

  terminals::ResumePromptSources sources() const {
    return {.persistence = services_->persistence,
            .manager = services_->terminals->terminal_manager,
            .sink = services_->terminals->continuity_sink,
            .home = services_->folders.home};
  }
  core::Runtime& runtime() { return state_.runtime(); }
  terminals::ResumePromptState& prompt() { return *services_->terminals->resume_prompt; }

 private:
  // Enrols the project folder numbered n, which has to exist first. fill() builds the same folder
  // name again to get the root, so the two must stay alike.
  core::Uuid enrol(int n) {
    const std::filesystem::path project = services_->folders.home / ("project-" + std::to_string(n));
    std::filesystem::create_directories(project);
    auto enrolled =
        wait_for(runtime(), persistence::add_workspace(services_->persistence, project, services_->folders.home));
    if (!enrolled) throw std::runtime_error("workspace failed");
    return enrolled->summary.id;
  }

  // Ties a pane to a conversation of its own: both ids are made from the same number under
  // different prefixes, so no two panes share a conversation and pane 9 here is pane 9 of
  // layout_of().
  void record(core::Uuid workspace, const std::filesystem::path& root, int pane) {
    const agents::ContinuityContext context{.root = root.string(),
                                            .directory = std::nullopt,
                                            .pane = numbered("0190c4f2-5a3b-4c1d-8e9f", pane),
                                            .workspace = workspace,
                                            .account = persistence::AgentPaneAccount::external(),
                                            .origin = persistence::AgentPaneOrigin::Native,
                                            .engine = domain::AgentEngine::ClaudeCode};
    auto assigned = wait_for(runtime(), services_->terminals->continuity_sink->assign(
                                            context, numbered("4a5b6c7d-8e9f-4a0b-8c1d", pane).to_string(), {}, false));
    if (!assigned) throw std::runtime_error("record failed");
  }

  void fill() {
    core::Uuid first;
    std::filesystem::path first_root;
    for (int w = 0; w < kWorkspaces; ++w) {
      const core::Uuid workspace = enrol(w);
      const std::filesystem::path root =
          std::filesystem::canonical(services_->folders.home / ("project-" + std::to_string(w)));
      // Both assignments belong to the if, joined by the comma. The first workspace is kept to own
      // the records of the panes that no layout shows.
      if (w == 0) first = workspace, first_root = root;
      // Gives each workspace its own run of eight numbers: 1 to 8 for the first, 393 to 400 for
      // the last. Overlapping runs would put one pane into two layouts.
      const int first_pane = 1 + w * kPanesPerWorkspace;
      if (!persistence::save_workspace_layout(services_->persistence.database(), layout_of(workspace, first_pane))) {
        throw std::runtime_error("layout failed");
      }
      for (int i = 0; i < kPanesPerWorkspace; ++i) record(workspace, root, first_pane + i);
    }
    // Panes 401 to 2,048. The scan has to go through their records, but they must not raise the
    // number of candidates above 400.
    for (int pane = kWorkspaces * kPanesPerWorkspace + 1; pane <= kRecords; ++pane) record(first, first_root, pane);
  }

  // The folder is declared first and so removed last, after the services and the state that use
  // the database in it are gone.
  bench::BenchTempDir dir_{"resume-prompt-bench"};
  app::AppState state_;
  std::shared_ptr<app::AppModules> services_;
};

void StartUpScan(benchmark::State& state) {
  // Log lines are swallowed during the run. The inner block destroys the Desktop before the sink
  // is reset, so what is logged at shutdown is swallowed too.
  core::set_log_sink([](std::string_view) {});
  {
    Desktop desktop;
    const terminals::ResumePromptSources sources = desktop.sources();
    std::size_t found = 0;
    for (auto _ : state) {
      // Calls the scan directly instead of going through the prompt, whose question is built once,
      // so every iteration does the full work.
      terminals::ResumeScan scanned = wait_for(desktop.runtime(), terminals::scan(sources));
      found = scanned.candidates.size();
      benchmark::DoNotOptimize(scanned);
    }
    state.counters["candidates"] = static_cast<double>(found);
  }
  core::set_log_sink({});
}

// Runs the whole batch inside one coroutine, so the hand-over between the benchmark's thread and
// the runtime is paid once for 1,000 holds. The prompt is taken by reference and must outlive the
// coroutine; the caller waits for the result, which ensures that.
boost::asio::awaitable<int> hold_many(terminals::ResumePromptState& prompt, core::Uuid pane) {
  int held = 0;
  for (int i = 0; i < kHoldsPerIteration; ++i) {
    auto asking = prompt.holds(pane);
    if (co_await std::move(asking)) ++held;
  }
  co_return held;
}

void PaneHold(benchmark::State& state) {
  core::set_log_sink([](std::string_view) {});
  {
    Desktop desktop;
    // A random id that is in no layout and no record, so the lookup finds nothing and the hold
    // returns without waiting for an answer to the question.
    const core::Uuid other = core::Uuid::v4();
    // Builds the question: the first hold runs the scan.
    if (!wait_for(desktop.runtime(), desktop.prompt().holds(numbered("0190c4f2-5a3b-4c1d-8e9f", 1)))) {
      // No return is needed: after SkipWithError the loop over the state runs no iterations, and
      // control still reaches the reset of the log sink.
      state.SkipWithError("the question is not open");
    }
    for (auto _ : state) {
      const int held = wait_for(desktop.runtime(), hold_many(desktop.prompt(), other));
      benchmark::DoNotOptimize(held);
    }
    // A rate is the count divided by the time, and kInvert turns it round into time per hold: 10
    // iterations are 10,000 holds, and if they take 0.2 s the counter shows 0.00002 s, or 20 µs.
    state.counters["s_per_hold"] = benchmark::Counter(static_cast<double>(state.iterations()) * kHoldsPerIteration,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
  core::set_log_sink({});
}

// The work happens on the runtime's threads while this one waits, so wall time is used; the
// processor time of the waiting thread would leave most of it out.
BENCHMARK(StartUpScan)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(PaneHold)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
