// The notification centre's two hot paths: filing one run event into a full
// inbox of 100 records with the archive written to a real database file
// (the write alone measured beside it, to show its share), and the wake-up
// of 16 waiting long polls by one event (the archive there is a newer
// build's, so nothing is written and only the wake-up and the 16 replies
// count).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/bench_temp_dir.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/try.hpp"
#include "notifications/notification_service.hpp"
#include "persistence/connection.hpp"
#include "persistence/notifications/notification_store.hpp"
#include "persistence/persistence_service.hpp"

namespace {

namespace asio = boost::asio;
using namespace vz;

class CountingBell final : public platform::NotificationBell {
 public:
  void play() override { ++plays; }
  int plays = 0;
};

class QuietDesktop final : public platform::SystemNotifications {
 public:
  platform::NotificationAuthorization authorization() const override {
    return platform::NotificationAuthorization::NotDetermined;
  }
  asio::awaitable<std::expected<platform::NotificationAuthorization, core::PlatformError>> refresh() override {
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  asio::awaitable<std::expected<bool, core::PlatformError>> request_authorization() override {
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  asio::awaitable<std::expected<void, core::PlatformError>> schedule(platform::SystemNotificationRequest) override {
    co_return std::expected<void, core::PlatformError>{};
  }
  void remove(std::vector<std::string>) override {}
  bool open_system_settings() override { return false; }
};

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> operation) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
  io.restart();
  while (!out && io.run_one() > 0) {
  }
  return std::move(*out);
}

domain::AgentRunEvent finished(const core::Clock& clock) {
  return {.agent_name = "Mira",
          .run_id = core::Uuid::v4(),
          .occurred_at_ms = clock.now_unix_ms(),
          .kind = domain::AgentRunEvent::Settled{domain::AgentRunOutcome::Completed},
          .profile_id = std::nullopt,
          .routine_id = std::nullopt,
          .target = {domain::AgentRunSource::Task, core::Uuid::v4()}};
}

struct Centre {
  explicit Centre(const char* name) : dir(name) {
    persistence.emplace(*persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", pool));
    service = notifications::NotificationService::create({.persistence = *persistence,
                                                          .system = std::make_shared<QuietDesktop>(),
                                                          .bell = std::make_shared<CountingBell>(),
                                                          .clock = clock,
                                                          .executor = io.get_executor(),
                                                          .blocking = &pool});
  }
  ~Centre() {
    run(io, [](auto service) -> asio::awaitable<bool> {
      co_await service->stop();
      co_return true;
    }(service));
  }
  void fill() {
    for (std::size_t i = 0; i < domain::kMaxNotificationRecords; ++i) (void)run(io, service->ingest(finished(*clock)));
  }

  bench::BenchTempDir dir;
  core::BlockingPool pool{2};
  std::optional<persistence::PersistenceService> persistence;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  asio::io_context io;
  std::shared_ptr<notifications::NotificationService> service;
};

// One event into a full inbox: the ledger's decision, the oldest record
// pruned, and all 100 records written.
void IngestIntoAFullInbox(benchmark::State& state) {
  Centre centre("notification-ingest");
  centre.fill();
  for (auto _ : state) {
    auto filed = run(centre.io, centre.service->ingest(finished(*centre.clock)));
    if (!filed) state.SkipWithError("ingest failed");
  }
}
BENCHMARK(IngestIntoAFullInbox)->Unit(benchmark::kMillisecond)->UseRealTime();

// The archive write of the same 100 records alone, on the same pool.
void WriteTheArchiveOfAHundred(benchmark::State& state) {
  Centre centre("notification-write");
  centre.fill();
  auto view = run(centre.io, centre.service->snapshot());
  std::vector<domain::AppNotificationRecord> records;
  for (const auto& shown : view->records) {
    records.push_back({.id = shown.id,
                       .run_id = shown.run_id,
                       .target = shown.target,
                       .profile_id = shown.profile_id,
                       .routine_id = shown.routine_id,
                       .kind = domain::AppNotificationRecord::Settled{domain::AgentRunOutcome::Completed},
                       .resolution = shown.resolution,
                       .created_at_unix_ms = shown.created_at_unix_ms,
                       .is_read = shown.is_read});
  }
  for (auto _ : state) {
    auto written = run(centre.io, persistence::save_notification_archive(*centre.persistence, records));
    if (!written) state.SkipWithError("write failed");
  }
}
BENCHMARK(WriteTheArchiveOfAHundred)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sixteen polls wait on an unchanged revision; one event wakes them all.
// Timed: the event and the 16 replies (the polls' start is not).
void WakeSixteenPolls(benchmark::State& state) {
  Centre centre("notification-polls");
  // A newer build's archive: the centre shows it read-only and writes nothing.
  auto storing = centre.persistence->write([](persistence::Connection& connection) -> persistence::DbResult<void> {
    auto statement = VZ_TRY(connection.prepare(
        "INSERT OR REPLACE INTO documents(key, schema_version, document_json, updated_at_unix_ms) "
        "VALUES ('notification-archive', 4, '{\"schemaVersion\":4,\"records\":[]}', 0)"));
    VZ_TRY(statement.step());
    return {};
  });
  (void)run(centre.io, std::move(storing));
  constexpr int kPolls = 16;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t revision = run(centre.io, centre.service->snapshot())->revision;
    int answered = 0;
    for (int i = 0; i < kPolls; ++i) {
      asio::co_spawn(centre.io, centre.service->poll_wait(revision, std::chrono::milliseconds(1'000)),
                     [&](std::exception_ptr, notifications::SnapshotResult) { ++answered; });
    }
    centre.io.restart();
    while (centre.clock->pending_waits() < kPolls) centre.io.run_one();
    state.ResumeTiming();
    (void)run(centre.io, centre.service->ingest(finished(*centre.clock)));
    while (answered < kPolls) centre.io.run_one();
  }
  state.counters["per_reply"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPolls,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(WakeSixteenPolls)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
