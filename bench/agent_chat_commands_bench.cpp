// An Agent's tab strip as the window asks for it, through the dispatcher.
//
// ListAgentChatSummariesThroughTheDispatcher: `list_agent_chat_summaries`
// for an Agent with 512 stored chats and its draft: the session effect, the
// profile read, the Agent's summary listing on a reader, the merge and the
// sort, until the reply is written as the bridge sends it; p50 and p99 in
// milliseconds (aim: p99 under 20 ms).
// ReorderAgentChatTabsThroughTheDispatcher: `reorder_agent_chat_tabs` of
// the same 512 chats, each call reversing the strip so every position
// changes: every chat read and all 512 written in one transaction.

#include <benchmark/benchmark.h>

#include "bench/chat_commands_bench_support.hpp"

namespace {

using namespace chat_commands_bench;

const vz::core::Uuid kBenchAgent = chat_bench_uuid(900'000);
constexpr int kAgentChats = 512;

void ListAgentChatSummariesThroughTheDispatcher(benchmark::State& state) {
  ChatCommandsApp app([](const vz::persistence::Database& database) {
    insert_agent(database, kBenchAgent);
    std::vector<ChatThread> threads;
    for (int n = 1; n <= kAgentChats; ++n) threads.push_back(bench_chat(n, kBenchAgent, 1));
    insert_chats(database, threads);
  });
  auto draft = app.settle(app.services->chat->create_agent_chat(kBenchAgent));
  if (!draft) throw std::runtime_error("draft failed");
  const std::string arguments =
      R"({"request":{"supportedSchemaVersion":1,"agentId":")" + kBenchAgent.to_string() + R"("}})";
  call_repeatedly(
      state, app.app, "list_agent_chat_summaries", [&](std::size_t) { return arguments; },
      [](const vz::core::Json& reply) { return reply["summaries"].size() == kAgentChats + 1; });
}

void ReorderAgentChatTabsThroughTheDispatcher(benchmark::State& state) {
  ChatCommandsApp app([](const vz::persistence::Database& database) {
    insert_agent(database, kBenchAgent);
    std::vector<ChatThread> threads;
    for (int n = 1; n <= kAgentChats; ++n) threads.push_back(bench_chat(n, kBenchAgent, 1));
    insert_chats(database, threads);
  });
  std::vector<std::string> orders(2);
  for (int reversed = 0; reversed < 2; ++reversed) {
    vz::core::Json ids = vz::core::Json::array();
    for (int n = 1; n <= kAgentChats; ++n)
      ids.push_back(chat_bench_uuid(reversed ? kAgentChats + 1 - n : n).to_string());
    vz::core::Json request = {{"supportedSchemaVersion", 1}, {"agentId", kBenchAgent.to_string()}, {"threadIds", ids}};
    orders[static_cast<std::size_t>(reversed)] = vz::core::Json({{"request", request}}).dump();
  }
  call_repeatedly(
      state, app.app, "reorder_agent_chat_tabs", [&](std::size_t i) { return orders[i % 2]; },
      [](const vz::core::Json& reply) { return reply.is_null(); });
}

}  // namespace

BENCHMARK(ListAgentChatSummariesThroughTheDispatcher)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1'000);
BENCHMARK(ReorderAgentChatTabsThroughTheDispatcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

BENCHMARK_MAIN();
