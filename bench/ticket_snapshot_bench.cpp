// `ticket_snapshot` as the board screen calls it, on the board of 10,000
// tasks of tickets_board.hpp: from the call until the reply text that the
// bridge hands the page (the command body on the blocking pool, then the
// bridge's reply writer), p50 and p99 in milliseconds and the reply's size.
//
// Unchanged: the same board read again, as a second visit of the screen
// does. AfterToolWrite: before each timed read another store of the folder
// (a tickets tool process) saves a task, so every read meets a file it has
// not seen. NewStoreWholeDocument, the reference: the reply as the command
// made it while it built a new store for each call, which decoded and
// checked the whole file every time and answered the whole document but its
// receipts, history included, copied into the reply's tree.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/shell/command_bridge.hpp"
#include "bench/bench_run.hpp"
#include "bench/tickets_board.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json.hpp"
#include "tasks/tickets/ticket_commands.hpp"

namespace {

using namespace vz::tickets::bench;
namespace tickets = vz::tasks::tickets;

struct SnapshotFixture {
  explicit SnapshotFixture(std::string_view name) : folder(fresh_folder(name)) {
    seed(folder);
    state = std::make_shared<tickets::TicketState>(folder, std::nullopt);
  }
  ~SnapshotFixture() { std::filesystem::remove_all(folder); }

  // The reply's text as the bridge writes it.
  std::string read() {
    auto answer = vz::bench::run(io, tickets::ticket_snapshot(vz::domain::CommandCaller{"main"}, state, pool));
    if (!answer) throw std::runtime_error("ticket_snapshot");
    return vz::app::shell::encode_bridge_reply(vz::app::shell::CommandReply(std::move(answer->json)));
  }

  // The reference's reply text, made on the same pool.
  std::string read_with_new_store() {
    auto whole_document = [folder = folder] {
      auto document = vz::tickets::TicketStore(folder).snapshot();
      if (!document) throw std::runtime_error("snapshot");
      document->erase("receipts");
      return vz::core::Json(std::move(*document));
    };
    auto tree = vz::bench::run(io, vz::core::run_blocking(*pool, whole_document));
    if (!tree) throw std::runtime_error("snapshot");
    return vz::app::shell::encode_bridge_reply(vz::app::shell::CommandReply(std::move(*tree)));
  }

  std::filesystem::path folder;
  boost::asio::io_context io;
  std::shared_ptr<vz::core::BlockingPool> pool = std::make_shared<vz::core::BlockingPool>(2);
  std::shared_ptr<tickets::TicketState> state;
};

void TicketSnapshotUnchanged(benchmark::State& state) {
  SnapshotFixture fixture("command-unchanged");
  std::size_t bytes = fixture.read().size();
  Percentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] { bytes = fixture.read().size(); });
  }
  percentiles.report_times(state);
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}

void TicketSnapshotAfterToolWrite(benchmark::State& state) {
  SnapshotFixture fixture("command-after-write");
  std::size_t bytes = fixture.read().size();
  vz::tickets::TicketStore tool(fixture.folder);
  std::uint64_t revision = 1;
  int round = 0;
  Percentiles percentiles;
  for (auto _ : state) {
    vz::tickets::Json arguments = vz::tickets::Json::object();
    arguments["idempotencyKey"] = "bench-" + std::to_string(round);
    arguments["id"] = "ZTH-5000";
    arguments["expectedRevision"] = revision;
    arguments["title"] = "Fix the sign-in flow, take " + std::to_string(round++);
    auto saved = tool.call("save_issue", arguments, vz::tickets::TicketActor::connection(kConnection));
    if (!saved) throw std::runtime_error("save_issue");
    revision = (*saved)["revision"].get<std::uint64_t>();
    percentiles.time(state, [&] { bytes = fixture.read().size(); });
  }
  percentiles.report_times(state);
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}

void TicketSnapshotNewStoreWholeDocument(benchmark::State& state) {
  SnapshotFixture fixture("command-new-store");
  std::size_t bytes = fixture.read_with_new_store().size();
  Percentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] { bytes = fixture.read_with_new_store().size(); });
  }
  percentiles.report_times(state);
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}

BENCHMARK(TicketSnapshotNewStoreWholeDocument)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(TicketSnapshotUnchanged)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(TicketSnapshotAfterToolWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
