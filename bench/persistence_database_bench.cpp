// The main database on the start-up path: opening and migrating a fresh
// file, and the first-screen load of a well-used profile (1,000 workspaces,
// 10,000 chats, a few dozen Agents), directly and through the persistence
// service's blocking pool.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_checks.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/shell/bootstrap.hpp"
#include "persistence/transaction.hpp"

namespace {

using vz::bench::must;

using vz::persistence::Connection;
using vz::persistence::Database;

// A private folder under the system temporary folder, removed at exit.
class ScratchDir {
 public:
  // mkdtemp writes the unique name over the six X's in the buffer it is given, so the pattern has
  // to be a writable string and is copied to path_ only after the call.
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // The overload with an error code reports a failed removal instead of throwing. An exception
    // leaving a destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void OpenAndMigrateFreshDatabase(benchmark::State& state) {
  ScratchDir dir;
  int round = 0;
  for (auto _ : state) {
    // The counter gives fresh-0.sqlite3, then fresh-1.sqlite3 and so on, so no round opens a file
    // that an earlier one has migrated.
    const auto path = dir.path() / ("fresh-" + std::to_string(round++) + ".sqlite3");
    // Lives outside the inner block so that the database is still open when the timer pauses.
    // Closing it then stays out of the figure.
    std::optional<Database> database;
    {
      auto opened = Database::open(path);
      must(opened.has_value(), "open");
      database.emplace(std::move(*opened));
    }
    benchmark::DoNotOptimize(database);
    state.PauseTiming();
    database.reset();  // close before removing
    // The empty suffix is the database file itself. The other two are SQLite's write-ahead log and
    // shared-memory files, and remove returns false for one that does not exist.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    state.ResumeTiming();
  }
}
BENCHMARK(OpenAndMigrateFreshDatabase)->Unit(benchmark::kMillisecond);

// A chat payload shaped like the store's: a title, places and a transcript.
std::string chat_payload(int i) {
  // Eight items make up the transcript. The workspace label wraps at 1,000, so chat 2345 names
  // w-345 and ten of the 10,000 chats share each label.
  std::string items;
  for (int k = 0; k < 8; ++k) {
    if (k > 0) items += ',';
    items += R"({"id":"item-)" + std::to_string(k) +
             R"(","kind":"assistant","text":"Refactored the parser so that unknown events are skipped and logged.",)"
             R"("title":null,"detail":null,"toolName":null,"status":"done","streaming":false,"exitCode":null,)"
             R"("createdAtUnixMs":1718000000000,"attachments":[]})";
  }
  return R"({"id":"chat-)" + std::to_string(i) +
         R"(","profileId":null,"provider":"codex","places":["/home/ann/src/api"],)"
         R"("title":"Chat number )" +
         std::to_string(i) + R"(","items":[)" + items + R"(],"status":"idle","routineId":null,"workspaceId":"w-)" +
         std::to_string(i % 1000) + R"(","createdAtUnixMs":1718000000000,"updatedAtUnixMs":1718000000000})";
}

// Writes 1,000 workspaces, 40 agents and 10,000 chats in one transaction, so the 11,040 inserts
// share a single commit. The folders directory must already exist, because create_directory makes
// only the last level of a path.
void populate(Connection& writer, const std::filesystem::path& folders) {
  auto transaction = vz::persistence::Transaction::begin(writer, vz::persistence::TransactionKind::Immediate);
  must(transaction.has_value(), "begin");
  // ?4 stands in two columns, so one bind sets both the creation and the last-opened time.
  auto workspace = writer.prepare(
      "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms, pinned, "
      "rail_order) VALUES (?1, ?2, ?3, ?4, ?4, ?5, ?6)");
  for (int i = 0; i < 1000; ++i) {
    const auto folder = folders / ("project-" + std::to_string(i));
    // The folder is really made on disk, so the load's folder checks have something to find.
    std::filesystem::create_directory(folder);
    must(workspace->bind(1, vz::core::Uuid::v4()).has_value(), "bind");
    must(workspace->bind(2, "project-" + std::to_string(i)).has_value(), "bind");
    must(workspace->bind(3, folder.string()).has_value(), "bind");
    // Each row is one millisecond later than the one before, which keeps the times distinct.
    must(workspace->bind(4, std::int64_t{1'718'000'000'000} + i).has_value(), "bind");
    must(workspace->bind(5, i < 10).has_value(), "bind");
    // Every third workspace gets a rail order equal to its index (0, 3, up to 999), which is 334
    // rows. The other 666 hold NULL.
    must((i % 3 == 0 ? workspace->bind(6, std::int64_t{i}) : workspace->bind_null(6)).has_value(), "bind");
    must(workspace->run().has_value(), "workspace");
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before the next round's binds.
    workspace->reset();
  }
  auto agent = writer.prepare(
      "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json) "
      "VALUES (?1, ?2, '\"codex\"', 'Watches CI.', ?3, 1, ?4)");
  for (int i = 0; i < 40; ++i) {
    // Kept in a variable because the id column and the id inside the profile JSON must be the same
    // value.
    const auto id = vz::core::Uuid::v4();
    const std::string profile = R"({"id":")" + id.to_string() + R"(","name":"Agent )" + std::to_string(i) +
                                R"(","engine":"codex","brief":"Watches CI.","createdAtUnixMs":)" +
                                std::to_string(1'718'000'000'000 + i) +
                                R"(,"avatar":{"form":"hex","swatch":3,"eyes":"dot"},"places":[]})";
    must(agent->bind(1, id).has_value(), "bind");
    must(agent->bind(2, "Agent " + std::to_string(i)).has_value(), "bind");
    must(agent->bind(3, std::int64_t{1'718'000'000'000} + i).has_value(), "bind");
    must(agent->bind(4, profile).has_value(), "bind");
    must(agent->run().has_value(), "agent");
    agent->reset();
  }
  // With no column list the values go in by position, so this statement depends on chat_threads
  // having exactly these four columns in this order.
  auto chat = writer.prepare("INSERT INTO chat_threads VALUES (?1, NULL, 1718000000000, ?2)");
  for (int i = 0; i < 10'000; ++i) {
    must(chat->bind(1, "chat-" + std::to_string(i)).has_value(), "bind");
    must(chat->bind_blob(2, chat_payload(i)).has_value(), "bind");
    must(chat->run().has_value(), "chat");
    chat->reset();
  }
  must(transaction->commit().has_value(), "commit");
}

// The member order matters: members are destroyed in reverse, so the database closes before its
// folder is deleted.
struct Profile {
  ScratchDir dir;
  std::optional<Database> database;

  Profile() {
    std::filesystem::create_directory(dir.path() / "folders");
    auto opened = Database::open(dir.path() / "velmora-zenth.sqlite3");
    must(opened.has_value(), "open");
    database.emplace(std::move(*opened));
    // The writer is held only to the end of the constructor, and the benchmarks take their own
    // access afterwards.
    auto writer = database->lock();
    populate(**writer, dir.path() / "folders");
  }
};

// Built on the first call and then shared by the bootstrap benchmarks, so the costly filling
// happens once, and not at all when a filter leaves them out.
Profile& profile() {
  static Profile instance;
  return instance;
}

void BootstrapLoad(benchmark::State& state) {
  // Fetched before the loop, so that filling the profile is not timed.
  Profile& p = profile();
  std::size_t workspaces = 0;
  std::size_t agents = 0;
  for (auto _ : state) {
    auto loaded = vz::persistence::load_bootstrap(*p.database);
    must(loaded.has_value(), "bootstrap");
    workspaces = loaded->workspaces.size();
    agents = loaded->agents.size();
    benchmark::DoNotOptimize(loaded);
  }
  // The counts come from the last load and are reported next to the time, so a load that found too
  // few rows shows up.
  state.counters["workspaces"] = static_cast<double>(workspaces);
  state.counters["agents"] = static_cast<double>(agents);
}
BENCHMARK(BootstrapLoad)->Unit(benchmark::kMillisecond);

// The same load without the folder checks, to show what they cost.
void BootstrapLoadWithoutFolderChecks(benchmark::State& state) {
  Profile& p = profile();
  for (auto _ : state) {
    auto writer = p.database->lock();
    // A deferred transaction takes no lock until the first read. Both queries then see the same
    // snapshot of the database.
    auto transaction = vz::persistence::Transaction::begin(**writer, vz::persistence::TransactionKind::Deferred);
    auto sources = vz::persistence::default_bootstrap_sources();
    auto agents = sources.agents(**writer);
    auto rows = sources.workspace_rows(**writer);
    must(agents.has_value() && rows.has_value(), "rows");
    must(transaction->commit().has_value(), "commit");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BootstrapLoadWithoutFolderChecks)->Unit(benchmark::kMillisecond);

void BootstrapLoadThroughService(benchmark::State& state) {
  Profile& p = profile();
  vz::core::BlockingPool pool(2);
  vz::persistence::PersistenceService service(*p.database, pool);
  boost::asio::io_context io;
  // While the load waits on a pool thread, the context may have nothing queued. Without the guard
  // run_one would then stop the context and return at once, and the loop below would spin without
  // ever finishing the load.
  auto work = boost::asio::make_work_guard(io);
  for (auto _ : state) {
    // No other thread runs this context, so the coroutine advances only inside run_one. That is
    // why the future is polled with a zero wait: blocking on it here would never end.
    auto future = boost::asio::co_spawn(io, vz::persistence::load_bootstrap(service), boost::asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    auto loaded = future.get();
    must(loaded.has_value(), "bootstrap");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BootstrapLoadThroughService)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
