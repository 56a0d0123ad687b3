// The saved prompt library and the lifecycle record on the real main
// database in a temporary folder:
//
// ListOf500Prompts: `list_prompts` of a full library (500 prompts, each of
//   16,000 characters, so that the document stays under its 8 MiB cap; 500
//   prompts of 50,000 characters cannot be stored) with a query matching
//   one prompt near the end of each text: the reader's load, the parse and
//   checks, the lower-cased match of every title and content, and the sort.
//   Aim under 20 ms.
// TakeLifecycleRecord: `take_app_lifecycle` of a stored record, its write
//   before each take left out of the timing. Aim under 1 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "persistence/chat/saved_prompts.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/shell/app_lifecycle.hpp"

namespace {

using vz::bench::BenchTempDir;
using vz::bench::must;
namespace prompts = vz::persistence::prompts;
namespace lifecycle = vz::persistence::app_lifecycle;

template <typename T>
T wait(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  auto future = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

void ListOf500Prompts(benchmark::State& state) {
  BenchTempDir dir("saved-prompts");
  vz::core::BlockingPool pool(2);
  auto service = vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", pool);
  must(service.has_value(), "database");
  const std::string user = "bench-user";
  {
    prompts::PromptLibrary library;
    for (int i = 0; i < 500; ++i) {
      std::string content(16'000 - 16, 'x');
      content.append(i == 490 ? "needle-in-text" : "plain-ending--");
      library.prompts.push_back({.id = vz::core::Uuid::v4(),
                                 .title = "Prompt " + std::to_string(i),
                                 .content = std::move(content),
                                 .created_at_unix_ms = i,
                                 .updated_at_unix_ms = i});
    }
    auto writer = service->database().lock();
    must(writer.has_value() && prompts::write(**writer, prompts::owner_key(user).value(), library).has_value(),
         "library");
  }
  boost::asio::io_context io;
  for (auto _ : state) {
    auto listed = wait(io, prompts::list_prompts(*service, user, {.schema_version = 1, .query = "  NEEDLE "}));
    must(listed.has_value() && listed->prompts.size() == 1, "list");
  }
}

void TakeLifecycleRecord(benchmark::State& state) {
  BenchTempDir dir("app-lifecycle");
  vz::core::BlockingPool pool(2);
  auto service = vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", pool);
  must(service.has_value(), "database");
  const auto record = lifecycle::AppLifecycleRecord::make(true, vz::domain::AppExitIntent::Detach, "1.0.0", "boot");
  boost::asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    must(lifecycle::write_app_lifecycle_blocking(*service, record).has_value(), "write");
    state.ResumeTiming();
    auto taken = wait(io, lifecycle::take_app_lifecycle(*service));
    must(taken.has_value() && taken->has_value(), "take");
  }
}

}  // namespace

BENCHMARK(ListOf500Prompts)->Unit(benchmark::kMillisecond);
BENCHMARK(TakeLifecycleRecord)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
