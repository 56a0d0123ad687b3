// Stopping and listing running chat turns as the window does, through the
// dispatcher.
//
// CancelChatTurnToFinished: `cancel_chat_turn` until a reader polling
// `read_chat_turn_updates` receives the run's "finished" event, for a Codex
// stand-in (tests/fixtures/fake_engines/replay_engine.py, a real process)
// that prints one message and exits on SIGINT; p50 and p99 in milliseconds
// over 100 turns (aim: p99 under 50 ms). Inside the figure: the provider
// process reports its exit only after the four SIGKILL sweeps of its
// session, 10 ms apart, that follow the program's end (30 ms); the
// reader's settle ends as soon as the run has finished.
// ListLiveChatRunsThroughTheDispatcher: `list_live_chat_runs` with 256 live
// runs in the registry, each with a working thread of twenty items; p50 and
// p99 in milliseconds (aim: p99 under 2 ms). A chat service runs at most 16
// turns at once, so the runs are registered as a start registers them,
// without their programs.

#include <benchmark/benchmark.h>

#include <fstream>

#include "bench/chat_runs_bench_support.hpp"
#include "chat/service/active_chat_run.hpp"

#ifndef VZ_FIXTURES_DIR
#error "VZ_FIXTURES_DIR must name tests/fixtures"
#endif

namespace {

using namespace chat_runs_bench;

void CancelChatTurnToFinished(benchmark::State& state) {
  chat_commands_bench::ChatCommandsBenchDir engine_dir;
  std::ofstream(engine_dir.path() / "started.jsonl")
      << R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a53"})" "\n"
      << R"({"type":"turn.started"})" "\n"
      << R"({"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"Working on it."}})" "\n";
  const fs::path program = write_program(
      engine_dir.path() / "bin" / "codex",
      "#!/bin/sh\nexec /usr/bin/python3 '" + std::string(VZ_FIXTURES_DIR) + "/fake_engines/replay_engine.py' '" +
          (engine_dir.path() / "input.txt").string() + "' until-interrupt '" +
          (engine_dir.path() / "started.jsonl").string() + "' -- \"$@\"\n");
  ChatRunsApp app(program, vz::domain::AgentEngine::Codex);
  vz::app::commands::Dispatcher dispatcher(app.app);
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const vz::core::Uuid id = chat_commands_bench::chat_bench_uuid(++n);
    const std::string thread_id = id.to_string();
    const std::string revision = app.store_chat(id, vz::domain::AgentEngine::Codex);
    const Json started = call(dispatcher, "start_chat_turn", start_request(thread_id, revision));
    const std::string run_id = started["runId"].get<std::string>();
    // The program is up once its message has reached the reader.
    std::uint64_t after = 0;
    bool working = false;
    for (int poll = 0; poll < 100 && !working; ++poll) {
      const Json read = call(dispatcher, "read_chat_turn_updates", read_request(thread_id, run_id, after));
      for (const Json& event : read["events"]) {
        working = working || (event["kind"] == "upsert" && event["item"]["text"] == "Working on it.");
      }
      after = read["nextSequence"].get<std::uint64_t>();
    }
    if (!working) throw std::runtime_error("the engine did not answer");

    const auto start = std::chrono::steady_clock::now();
    call(dispatcher, "cancel_chat_turn",
         Json{{"supportedSchemaVersion", 1}, {"threadId", thread_id}, {"runId", run_id}});
    read_to_finish(dispatcher, thread_id, run_id, after);
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed / 1000.0);
    samples.push_back(elapsed);
  }
  report_percentiles(state, samples);
}

void ListLiveChatRunsThroughTheDispatcher(benchmark::State& state) {
  ChatRunsApp app("/bin/true", vz::domain::AgentEngine::Codex);
  const std::shared_ptr<const vz::core::Clock> clock = app.app.shared_clock();
  for (int n = 1; n <= 256; ++n) {
    vz::domain::ChatThread working = chat_commands_bench::bench_chat(n, std::nullopt, 20);
    working.status = vz::domain::ChatThreadStatus::Running;
    auto revision = vz::chat::thread_revision(working);
    if (!revision) throw std::runtime_error("revision failed");
    auto run_state = vz::chat::ActiveChatRunState::create(working, *revision, *clock);
    auto run = std::make_shared<vz::chat::ActiveChatRun>(vz::core::Uuid::v4(), working.id, std::move(run_state));
    settle_on_own_loop(app.services->chat->register_run(run));
  }
  const std::string arguments = R"({"request":{"supportedSchemaVersion":1}})";
  chat_commands_bench::call_repeatedly(
      state, app.app, "list_live_chat_runs", [&](std::size_t) { return arguments; },
      [](const Json& reply) { return reply.size() == 256; });
}

}  // namespace

BENCHMARK(CancelChatTurnToFinished)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(ListLiveChatRunsThroughTheDispatcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1'000);

BENCHMARK_MAIN();
