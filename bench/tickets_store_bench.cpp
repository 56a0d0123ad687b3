// The task board at the size the tool surface is built for (tickets_board.hpp).
// Measured: `list_issues` with filters, as the query alone and as a whole tool
// call (writer lock, read, then decode and checks or the kept board, query),
// and the whole board as its screen reads it, with a new store or one kept, and
// `save_issue` as a whole tool call including its two flushed file
// writes, with the share that flushing takes. Each benchmark reports p50 and
// p99 in milliseconds.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "bench/tickets_board.hpp"
#include "libs/core/files/files.hpp"
#include "libs/tickets/private_files.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "libs/tickets/workspace.hpp"

namespace {

using namespace vz::tickets;
using namespace vz::tickets::bench;

void ListIssuesQuery(benchmark::State& state) {
  auto workspace = Workspace::from_value(board());
  if (!workspace) throw std::runtime_error("board");
  Percentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] { benchmark::DoNotOptimize(workspace->query("list_issues", filters())); });
  }
  percentiles.report(state);
}

// The two steps every transaction starts with, measured apart: reading the
// document's text into a value, and checking it (records and relations).
// Freeing the value, which a call also pays for, is left out of both.
void DecodeDocument(benchmark::State& state) {
  Percentiles percentiles;
  for (auto _ : state) {
    vz::tickets::Result<Json> decoded;
    percentiles.time(state, [&] { decoded = vz::tickets::schema::decode(board_text(), vz::tickets::kFileLimit); });
    benchmark::DoNotOptimize(decoded);
  }
  percentiles.report(state);
}

void CheckDocument(benchmark::State& state) {
  const Json value = vz::tickets::schema::decode(board_text(), vz::tickets::kFileLimit).value();
  Percentiles percentiles;
  for (auto _ : state) {
    Json copy = value;
    vz::tickets::Result<Workspace> checked = std::unexpected(vz::tickets::Error::NotFound);
    percentiles.time(state, [&] { checked = Workspace::from_value(std::move(copy)); });
    benchmark::DoNotOptimize(checked);
  }
  percentiles.report(state);
}

// Argument 1: one store for the run, which keeps the board it decoded, as the
// tool process does. Argument 0: a new store for every call, so every call
// decodes and checks the whole document.
void ListIssuesToolCall(benchmark::State& state) {
  const bool one_store = state.range(0) != 0;
  auto folder = fresh_folder("list");
  seed(folder);
  TicketStore store(folder);
  // The first call of the run decodes the document in either case.
  if (!store.call("list_issues", filters(), TicketActor::local())) throw std::runtime_error("list_issues");
  Percentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] {
      auto page = (one_store ? store : TicketStore(folder)).call("list_issues", filters(), TicketActor::local());
      if (!page) throw std::runtime_error("list_issues");
      benchmark::DoNotOptimize(page);
    });
  }
  percentiles.report(state);
  std::filesystem::remove_all(folder);
}

// The whole board as the desktop's board screen reads it, with the same two
// arguments as above: the desktop keeps one store for the program's life.
void BoardSnapshot(benchmark::State& state) {
  const bool one_store = state.range(0) != 0;
  auto folder = fresh_folder("snapshot");
  seed(folder);
  TicketStore store(folder);
  if (!store.snapshot()) throw std::runtime_error("snapshot");
  Percentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] {
      auto board = (one_store ? store : TicketStore(folder)).snapshot();
      if (!board) throw std::runtime_error("snapshot");
      benchmark::DoNotOptimize(board);
    });
  }
  percentiles.report(state);
  std::filesystem::remove_all(folder);
}

void SaveIssueToolCall(benchmark::State& state) {
  auto folder = fresh_folder("save");
  seed(folder);
  TicketStore store(folder);
  Percentiles percentiles;
  std::uint64_t revision = 1;
  int round = 0;
  for (auto _ : state) {
    Json arguments = Json::object();
    arguments["idempotencyKey"] = "bench-" + std::to_string(round);
    arguments["id"] = "ZTH-5000";
    arguments["expectedRevision"] = revision;
    arguments["title"] = "Fix the sign-in flow, take " + std::to_string(round++);
    percentiles.time(state, [&] {
      auto saved = store.call("save_issue", arguments, TicketActor::local());
      if (!saved) throw std::runtime_error("save_issue");
      revision = (*saved)["revision"].get<std::uint64_t>();
    });
  }
  percentiles.report(state);
  std::filesystem::remove_all(folder);
}

// One document-sized file replaced as a save does it twice (the previous copy
// and the new document), with and without flushing: the difference is what
// the flushes cost.
void ReplaceDocumentFile(benchmark::State& state) {
  const bool flush = state.range(0) != 0;
  auto folder = fresh_folder("replace");
  Percentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] {
      if (flush) {
        if (!vz::tickets::disk::write_file(folder, board_text(), "workspace.json")) throw std::runtime_error("write");
        return;
      }
      auto temporary = folder / ".tmpbench";
      int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || !vz::core::write_all(fd, board_text())) throw std::runtime_error("write");
      ::close(fd);
      std::filesystem::rename(temporary, folder / "workspace.json");
    });
  }
  percentiles.report(state);
  std::filesystem::remove_all(folder);
}

BENCHMARK(DecodeDocument)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(CheckDocument)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(ListIssuesQuery)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(ListIssuesToolCall)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BoardSnapshot)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(SaveIssueToolCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(ReplaceDocumentFile)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
