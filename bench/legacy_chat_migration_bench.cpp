// The Mac app migration's `chats` item over a staged chat archive.
//
// MigrateChats: 1,000 chats of 100 items each (about 120 bytes of text an
// item) in an archive of the older application, carried into a fresh main
// database: staging, listing, reading each row, converting it and storing
// it by the chat thread store's checked insert, with the journal
// checkpointed on the system clock. Manual time covers the item alone; the
// fresh database and service are made outside it. Aim: under 2 s.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "bench/bench_run.hpp"
#include "bench/bench_temp_dir.hpp"
#include "import/legacy_swift_migration/chat_items/chats_item.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"

namespace {

namespace migration = vz::import::legacy_swift_migration;
using vz::core::Json;

constexpr int kChats = 1'000;
constexpr int kItems = 100;

// A UUID in text form is 36 characters: the fixed prefix takes 24 and the zero-padded number 12,
// so chat 7 ends in 000000000007. The buffer's 37th byte is for the terminating null that snprintf
// writes.
std::string chat_id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "7e000000-0000-4000-8000-%012d", n);
  return text;
}

// Payloads differ between chats by id, title and provider (even numbers claude, odd codex). The
// items are the same in each chat, so the cost per chat stays even over the run.
std::string chat_payload(int n) {
  Json items = Json::array();
  for (int i = 0; i < kItems; ++i) {
    // Item ids start again at item-0 in each chat, so they are unique within a chat but not across
    // the archive.
    items.push_back(
        {{"id", "item-" + std::to_string(i)},
         {"kind", i % 2 == 0 ? "user" : "assistant"},
         {"text", "A line of the conversation, long enough to stand for a real turn of a chat " + std::to_string(i)},
         {"createdAt", "2025-01-01T10:00:00Z"}});
  }
  Json thread = {{"id", chat_id(n)},
                 {"provider", n % 2 == 0 ? "claude" : "codex"},
                 {"title", "Chat " + std::to_string(n)},
                 {"createdAt", "2025-01-01T10:00:00Z"},
                 {"updatedAt", "2025-01-02T10:00:00Z"},
                 {"mode", "acceptEdits"},
                 {"status", "idle"},
                 {"items", std::move(items)}};
  return vz::core::write_json(thread);
}

// Run once per benchmark call, before any timing. The schema_version row and the table layout are
// what mark the file as an archive, so they have to stay in step with what the migration reads.
void write_archive(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("archive open failed");
  // The BEGIN at the end leaves a transaction open across the insert loop, so the 1,000 rows are
  // committed together instead of one commit per row.
  sqlite3_exec(db,
               "CREATE TABLE archive_metadata(key TEXT PRIMARY KEY, value);"
               "INSERT INTO archive_metadata VALUES ('schema_version', '1');"
               "CREATE TABLE chat_threads(id TEXT PRIMARY KEY, updated_at INTEGER, payload BLOB);"
               "BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // Prepared after the tables exist, because SQLite compiles a statement against the current
  // schema. One statement then serves all rows.
  sqlite3_prepare_v2(db, "INSERT INTO chat_threads VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  for (int n = 0; n < kChats; ++n) {
    const std::string id = chat_id(n);
    const std::string payload = chat_payload(n);
    // SQLITE_TRANSIENT makes SQLite take its own copy. The bindings outlive this pass of the loop,
    // while `id` and `payload` are destroyed at its end.
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // The row number serves as the time, so the rows have distinct, rising updated_at values from
    // 0 to 999, although the updatedAt inside the payloads is the same for all.
    sqlite3_bind_int64(insert, 2, n);
    sqlite3_bind_blob(insert, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // A stepped statement must be reset before it can be bound again; without this the next row's
    // binds would be refused.
    sqlite3_reset(insert);
  }
  // Finalized before the close, since sqlite3_close refuses a connection that still has a live
  // statement.
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// A source that has nothing but the archive: the other getters answer nullopt, so the chats
// counted at the end can only come from the staged file.
class ArchiveSource final : public migration::chats::LegacyChatSources {
 public:
  explicit ArchiveSource(std::filesystem::path archive) : archive_(std::move(archive)) {}
  // Staging copies, so the archive itself is unchanged and the next iteration can stage it again.
  // copy_file throws if the target already exists, which a new data folder per iteration avoids.
  std::expected<bool, migration::MigrationReason> stage_archive(const std::filesystem::path& target) const override {
    std::filesystem::copy_file(archive_, target);
    return true;
  }
  std::optional<std::string> chat_document() const override { return std::nullopt; }
  std::optional<std::expected<std::vector<migration::chats::ThreadPaneSource>, migration::MigrationReason>>
  thread_panes() const override {
    return std::nullopt;
  }
  std::optional<std::vector<Json>> archived_chats() const override { return std::nullopt; }
  std::optional<migration::chats::ThreadGridSource> thread_grid() const override { return std::nullopt; }

 private:
  std::filesystem::path archive_;
};

// Takes the shared pointer by value, so the coroutine's frame keeps the service alive until stop()
// has finished.
boost::asio::awaitable<bool> stopped(std::shared_ptr<migration::LegacySwiftMigration> service) {
  co_await service->stop();
  co_return true;
}

void MigrateChats(benchmark::State& state) {
  vz::bench::BenchTempDir dir("chat-migration-bench");
  write_archive(dir.path() / "mac-chats.sqlite3");
  const auto sources = std::make_shared<ArchiveSource>(dir.path() / "mac-chats.sqlite3");
  // The pool and the io context are declared outside the loop, so they outlive the database,
  // service and context made in each iteration, which use them.
  vz::core::BlockingPool pool(2);
  boost::asio::io_context io;
  int round = 0;
  for (auto _ : state) {
    // The three iterations use data-0, data-1 and data-2. In a reused folder the second round
    // would meet the chats that the first had already stored.
    const std::filesystem::path data = dir.path() / ("data-" + std::to_string(round++));
    std::filesystem::create_directories(data);
    auto persistence = vz::persistence::PersistenceService::open(data / "velmora-zenth.sqlite3", pool);
    if (!persistence) throw std::runtime_error("database open failed");
    auto service = migration::LegacySwiftMigration::create({.app_data = data,
                                                            .enabled = true,
                                                            .source = data,
                                                            .executor = io.get_executor(),
                                                            .clock = std::make_shared<vz::core::SystemClock>(),
                                                            .preferences = {},
                                                            .arms = {},
                                                            .owner = {}});
    const auto context = std::make_shared<const migration::chats::ChatItemContext>(
        migration::chats::ChatItemContext{.persistence = *persistence,
                                          .pool = &pool,
                                          .home = std::nullopt,
                                          .sources = sources,
                                          .limits = vz::persistence::kChatThreadLimits});
    // A fresh journal as well as a fresh database, so no round sees the progress recorded by the
    // one before.
    migration::Journal journal = migration::Journal::fresh();
    const auto started = std::chrono::steady_clock::now();
    auto outcome = vz::bench::run(io, migration::chats::migrate_chats(service, context, journal));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Checked before the time is reported: a run that skipped chats would otherwise look fast.
    // With 999 carried, the benchmark throws.
    if (!outcome || outcome->migrated != kChats) throw std::runtime_error("the chats were not all carried");
    // Under UseManualTime this value, in seconds, is the iteration's result, and the setup and the
    // stop around it don't count.
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    // The service is stopped while its database and context are still in scope, and after the
    // elapsed time was taken.
    vz::bench::run(io, stopped(service));
  }
  state.counters["chats"] = kChats;
  state.counters["items_per_chat"] = kItems;
}

BENCHMARK(MigrateChats)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
