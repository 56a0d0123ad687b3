// The general chat history and the Agent rail as the window asks for them.
//
// ListChatSummariesThroughTheDispatcher: `list_chat_summaries` with 9,488
// stored general chats (the listing's limit) and one draft, through the
// dispatcher, the session effect, the summary listing on a reader, the
// merge and the sort, until the reply is written as the bridge sends it;
// p50 and p99 in milliseconds (aim: p99 under 50 ms).
// ListAgentRailActivityThroughTheDispatcher: `list_agent_rail_activity` for
// 30 Agents with ten stored chats each of twenty items, five of them with a
// live run; the same path, with one stored transcript read per Agent whose
// newest chat is not live (checked each time, parsed only by the first call:
// the transcripts do not change between calls) (aim: p99 under 5 ms).
// LoadChatThreadOf5000Items: `load_chat_thread` of one stored general chat
// of 5,000 items (prompts and replies of about 90 and 600 bytes), through
// the dispatcher, the session effect, the store read, the revision, the
// view and its bounded writer, until the reply is written as the bridge
// sends it (aim: well under the 300 ms the window has to its first paint).

#include <benchmark/benchmark.h>

#include "bench/chat_commands_bench_support.hpp"

namespace {

using namespace chat_commands_bench;

// Calls the command with the same arguments every time.
template <typename Check>
void call_repeatedly(benchmark::State& state, vz::app::AppState& app, const std::string& command, Check check) {
  const std::string arguments = R"({"request":{"supportedSchemaVersion":1}})";
  chat_commands_bench::call_repeatedly(
      state, app, command, [&](std::size_t) { return arguments; }, check);
}

void ListChatSummariesThroughTheDispatcher(benchmark::State& state) {
  ChatCommandsApp app([](const vz::persistence::Database& database) {
    std::vector<ChatThread> threads;
    for (int n = 1; n <= 9'488; ++n) threads.push_back(bench_chat(n, std::nullopt, 1));
    insert_chats(database, threads);
  });
  auto draft = app.settle(app.services->chat->create_general_chat_with_policy(
      vz::chat::ChatProviderView::Claude, std::nullopt, vz::chat::DraftPolicy::Reuse));
  if (!draft) throw std::runtime_error("draft failed");
  call_repeatedly(state, app.app, "list_chat_summaries",
                  [](const vz::core::Json& reply) { return reply["summaries"].size() == 9'489; });
}

void ListAgentRailActivityThroughTheDispatcher(benchmark::State& state) {
  std::vector<vz::core::Uuid> agents;
  for (int a = 0; a < 30; ++a) agents.push_back(chat_bench_uuid(900'000 + a));
  ChatCommandsApp app([&](const vz::persistence::Database& database) {
    std::vector<ChatThread> threads;
    for (int a = 0; a < 30; ++a) {
      insert_agent(database, agents[a]);
      for (int c = 0; c < 10; ++c) threads.push_back(bench_chat(1 + a * 10 + c, agents[a], 20));
    }
    insert_chats(database, threads);
  });
  // Five Agents' newest chats are live.
  auto clock = std::make_shared<vz::core::ManualClock>(1'700'000'000'000);
  for (int a = 0; a < 5; ++a) {
    ChatThread working = bench_chat(1 + a * 10 + 9, agents[a], 20);
    working.status = vz::domain::ChatThreadStatus::Running;
    working.updated_at_unix_ms += 1'000;
    auto revision = vz::chat::thread_revision(working);
    if (!revision) throw std::runtime_error("revision failed");
    auto run_state = vz::chat::ActiveChatRunState::create(working, *revision, *clock);
    auto run = std::make_shared<vz::chat::ActiveChatRun>(vz::core::Uuid::v4(), working.id, std::move(run_state));
    app.settle_void(app.services->chat->register_run(run));
  }
  call_repeatedly(state, app.app, "list_agent_rail_activity",
                  [](const vz::core::Json& reply) { return reply.size() == 30; });
}

void LoadChatThreadOf5000Items(benchmark::State& state) {
  ChatThread thread = bench_chat(1, std::nullopt, 5'000);
  for (vz::domain::ChatItem& item : thread.items) {
    if (item.kind != vz::domain::ChatItemKind::Assistant) continue;
    for (int line = 0; line < 6; ++line) item.text += "\n- checked the `cache` step of the **release** job, line " + std::to_string(line);
  }
  ChatCommandsApp app([&](const vz::persistence::Database& database) { insert_chats(database, {thread}); });
  const std::string arguments =
      R"({"request":{"supportedSchemaVersion":1,"threadId":")" + thread.id.to_string() + R"("}})";
  chat_commands_bench::call_repeatedly(
      state, app.app, "load_chat_thread", [&](std::size_t) { return arguments; },
      [](const vz::core::Json& reply) { return reply["items"].size() == 5'000; });
}

}  // namespace

BENCHMARK(ListChatSummariesThroughTheDispatcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(ListAgentRailActivityThroughTheDispatcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1'000);

BENCHMARK(LoadChatThreadOf5000Items)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

BENCHMARK_MAIN();
