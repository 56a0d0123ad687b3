// The built `velmora-tickets` program driven as an MCP client drives it: over
// pipes, one JSON line out and one line back. Measured:
//  - StartToInitialize: from spawning the program to the end of its
//    `initialize` answer, on a board of one connection (argument 0) and on the
//    10,000-task board (argument 1; `initialize` checks the connection, which
//    reads the document);
//  - ListIssuesRoundTrip: a `tools/call` of `list_issues` with filters on the
//    10,000-task board, from writing the line to reading the answer's end,
//    after a first call (not timed) that the program answers from the file;
//  - ListIssuesLibraryCall: the same call through `TicketStore::call` in this
//    process with one store, which the round trip should approach.
// Each benchmark reports p50 and p99 in milliseconds.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/tickets_board.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/files.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/workspace.hpp"
#include "tests/support/child_process.hpp"

namespace {

using namespace vz::tickets;
using namespace vz::tickets::bench;

// The reaper of every program the benchmarks start.
vz::pty::ReaperHandle reaper() {
  static vz::core::SystemClock clock;
  static vz::pty::ChildReaper reaper(clock);
  return reaper.handle();
}

// One running program with its standard input and output on pipes. The
// destructor closes its input, which ends it, and waits for it.
class ToolProcess {
 public:
  explicit ToolProcess(const std::filesystem::path& folder)
      : program_(vz::testing::ChildCommand{.program = VZ_TICKETS_PROGRAM,
                                           .arguments = {"mcp", "--directory", folder.string(), "--connection",
                                                         std::string(kConnection)},
                                           .errors = vz::testing::ChildCommand::Errors::Discarded},
                 reaper()) {
    if (!program_.started()) throw std::runtime_error("spawn " VZ_TICKETS_PROGRAM);
  }
  ~ToolProcess() {
    program_.close_input();
    program_.wait();
  }

  void send(std::string_view line) {
    if (!program_.write_line(line)) throw std::runtime_error("write");
  }

  // The next answer line, without its line feed.
  std::string receive() {
    auto line = program_.read_line();
    if (!line) throw std::runtime_error("the program ended");
    return std::move(*line);
  }

  void start_session() {
    send(kInitialize);
    check(receive(), "initialize");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  static void check(const std::string& answer, const char* what) {
    if (answer.find("\"result\"") == std::string::npos || answer.find("\"isError\":true") != std::string::npos) {
      throw std::runtime_error(std::string(what) + ": " + answer.substr(0, 200));
    }
  }

  static constexpr std::string_view kInitialize =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

 private:
  vz::testing::ChildProcess program_;
};

std::string list_issues_line(int id) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = "tools/call";
  message["params"] = Json::object({{"name", "list_issues"}, {"arguments", filters()}});
  return message.dump();
}

void seed_small(const std::filesystem::path& folder) {
  Json document = Workspace::create().value();
  document["connections"] = board()["connections"];
  if (!disk::write_file(folder, encode(document).value(), "workspace.json")) throw std::runtime_error("seed");
}

void StartToInitialize(benchmark::State& state) {
  auto folder = fresh_folder("start");
  state.range(0) != 0 ? seed(folder) : seed_small(folder);
  Percentiles percentiles;
  for (auto _ : state) {
    std::optional<ToolProcess> process;
    std::string answer;
    percentiles.time(state, [&] {
      process.emplace(folder);
      process->send(ToolProcess::kInitialize);
      answer = process->receive();
    });
    ToolProcess::check(answer, "initialize");
  }
  percentiles.report(state);
  std::filesystem::remove_all(folder);
}

void ListIssuesRoundTrip(benchmark::State& state) {
  auto folder = fresh_folder("round-trip");
  seed(folder);
  ToolProcess process(folder);
  process.start_session();
  int id = 1;
  process.send(list_issues_line(id++));
  ToolProcess::check(process.receive(), "list_issues");
  Percentiles percentiles;
  for (auto _ : state) {
    const std::string line = list_issues_line(id++);
    std::string answer;
    percentiles.time(state, [&] {
      process.send(line);
      answer = process.receive();
    });
    ToolProcess::check(answer, "list_issues");
  }
  percentiles.report(state);
  std::filesystem::remove_all(folder);
}

void ListIssuesLibraryCall(benchmark::State& state) {
  auto folder = fresh_folder("library");
  seed(folder);
  TicketStore store(folder);
  const auto actor = TicketActor::connection(kConnection);
  if (!store.call("list_issues", filters(), actor)) throw std::runtime_error("list_issues");
  Percentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] {
      auto page = store.call("list_issues", filters(), actor);
      if (!page) throw std::runtime_error("list_issues");
      benchmark::DoNotOptimize(page);
    });
  }
  percentiles.report(state);
  std::filesystem::remove_all(folder);
}

BENCHMARK(StartToInitialize)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(ListIssuesRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(ListIssuesLibraryCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
