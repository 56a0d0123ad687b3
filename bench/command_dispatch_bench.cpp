// One call through the command dispatcher for a command with a trivial body:
// name lookup, the caller check and cap, parsing the arguments text, reading
// a small request record, the body, encoding the reply and the page's reply
// text. Measured once on the calling thread (the cost of the work) and once
// through the shared runtime as the shell calls it (with the hand-over to a
// worker thread and back).

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "domain/value_json.hpp"
#include "libs/core/json/json_codec.hpp"

namespace {

using namespace vz::app::commands;
using vz::core::Json;

// A request like most: a schema version and an identifier, read strictly.
struct RenameRequest {
  std::uint16_t schema_version = 0;
  vz::core::Uuid workspace_id;
  std::string name;
};

}  // namespace

namespace {

constexpr auto kRenameRequest = vz::core::codec::record<RenameRequest>(
    "RenameRequest", vz::core::codec::field("schemaVersion", &RenameRequest::schema_version),
    vz::core::codec::field("workspaceId", &RenameRequest::workspace_id),
    vz::core::codec::field("name", &RenameRequest::name));

}  // namespace

template <>
struct vz::app::commands::ArgumentReader<RenameRequest> {
  static std::expected<RenameRequest, vz::core::JsonError> read(const Json& value, const std::string& path) {
    return kRenameRequest.read(value, path);
  }
};

namespace {

std::expected<Json, vz::domain::CommandError> rename_body(CommandScope&, RenameRequest request) {
  return Json{{"id", vz::domain::uuid_json(request.workspace_id)}, {"name", std::move(request.name)}};
}

const std::array kCatalog = {
    bind_task<&rename_body>(CommandData{"rename_workspace", "shell-state", kRequest}),
};

const std::string kArguments =
    R"({"request":{"schemaVersion":1,"workspaceId":"0190c4f2-5a3b-7c1d-8e9f-000000000004","name":"api"}})";

vz::app::shell::CommandCall make_call() {
  return {.command = "rename_workspace", .arguments = kArguments, .webview_label = "main"};
}

void DispatchOnTheCallingThread(benchmark::State& state) {
  vz::app::AppState app;
  Dispatcher dispatcher(app, {.catalog = kCatalog});
  boost::asio::io_context io;
  std::string text;
  for (auto _ : state) {
    const CommandEntry* entry = dispatcher.find("rename_workspace");
    boost::asio::co_spawn(io, run_call(*entry, make_call(), app, nullptr),
                          [&](std::exception_ptr, vz::app::shell::CommandReply reply) {
                            text = vz::app::shell::encode_bridge_reply(reply);
                          });
    io.restart();
    io.run();
    benchmark::DoNotOptimize(text);
  }
  if (text.find("\"ok\"") == std::string::npos) state.SkipWithError("the call failed");
}
BENCHMARK(DispatchOnTheCallingThread);

void DispatchThroughTheRuntime(benchmark::State& state) {
  vz::app::AppStateOptions options;
  options.blocking_threads = 1;
  vz::app::AppState app(std::move(options));
  Dispatcher dispatcher(app, {.catalog = kCatalog});
  std::atomic<bool> answered{false};
  std::string text;
  for (auto _ : state) {
    answered.store(false, std::memory_order_relaxed);
    dispatcher.handle(make_call(), [&](vz::app::shell::CommandReply reply) {
      text = vz::app::shell::encode_bridge_reply(reply);
      answered.store(true, std::memory_order_release);
    });
    while (!answered.load(std::memory_order_acquire)) {
    }
  }
  if (text.find("\"ok\"") == std::string::npos) state.SkipWithError("the call failed");
  app.stop_runtime();
}
BENCHMARK(DispatchThroughTheRuntime)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
