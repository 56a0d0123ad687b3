// The plugin list as the window asks for it, from memory: the connection
// store loaded with 26 records of the local account, 4 attempts running
// and a status for every one of the 29 plugins.

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "account/session/local_session.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "persistence/persistence_service.hpp"
#include "plugins/service/plugin_commands.hpp"
#include "plugins/service/plugin_service.hpp"
#include "tests/support/async_test.hpp"

namespace {

namespace asio = boost::asio;
using vz::plugins::PluginId;

// The vault as memory: the list reads the loaded document only.
class MemoryVault final : public vz::platform::CredentialVault {
 public:
  asio::awaitable<vz::platform::VaultResult> store(vz::platform::CredentialItem item,
                                                   vz::platform::SecretBytes bytes) override {
    // Nothing is awaited while this lock is held, here or in the other two methods, so the mutex
    // is never kept across a suspension.
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(item, std::move(bytes));
    co_return vz::platform::VaultResult{};
  }
  asio::awaitable<std::expected<std::optional<vz::platform::SecretBytes>, vz::core::PlatformError>> retrieve(
      vz::platform::CredentialItem item) override {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(item);
    // An item that was never stored is a success with an empty optional, not an error.
    if (found == items_.end()) co_return std::optional<vz::platform::SecretBytes>{};
    // The bytes are copied, so the caller owns its secret and the stored one stays in the map.
    const auto view = found->second.view();
    co_return std::optional<vz::platform::SecretBytes>(vz::platform::SecretBytes(vz::core::Bytes(view.begin(), view.end())));
  }
  asio::awaitable<vz::platform::VaultResult> remove(vz::platform::CredentialItem item) override {
    std::lock_guard lock(mutex_);
    items_.erase(item);
    co_return vz::platform::VaultResult{};
  }

 private:
  std::mutex mutex_;
  std::map<vz::platform::CredentialItem, vz::platform::SecretBytes> items_;
};

// Prepares the state that the list is read from. The service is taken by value so that the
// coroutine keeps it alive across its suspensions.
asio::awaitable<void> fill(std::shared_ptr<vz::plugins::PluginService> service) {
  std::size_t records = 0;
  for (const PluginId plugin : PluginId::ALL) {
    // The old count is compared, so 0 to 25 pass and 26 records are written. The remaining plugins
    // have no record.
    if (records++ == 26) break;
    vz::plugins::Record record{.revision = vz::core::Uuid::v4(),
                               .account = std::string(plugin.name()) + " · 12 tools",
                               .disabled = false,
                               .credential = {vz::plugins::Credential::Key{vz::plugins::VaultSecret("key-0123456789")}}};
    (void)co_await service->store().replace("local", plugin, std::move(record), std::nullopt);
  }
  // This lock is held to the end of the coroutine, so the statuses lock is taken inside it. Code
  // that needs both must keep this order, or two coroutines could wait for each other.
  auto attempts = co_await service->attempts_lock().lock();
  for (const PluginId plugin : {PluginId::GitHub, PluginId::Linear, PluginId::Stripe, PluginId::Notion}) {
    service->attempts().emplace(vz::plugins::ConnectionKey{"local", plugin},
                                vz::plugins::Attempt{.id = vz::core::Uuid::v4(), .abort = {}});
  }
  auto statuses = co_await service->statuses_lock().lock();
  // Covers plugins without a record too, and alternates needs_sign_in by index so that both values
  // occur in the list.
  for (const PluginId plugin : PluginId::ALL) {
    service->statuses()[{"local", plugin}] = {.message = "Connection failed. The plugin could not be reached.",
                                              .needs_sign_in = plugin.index() % 2 == 0};
  }
}

// The order of the locals matters: the folder is declared first and so removed last, after the
// service that uses the database in it, and the context outlives the service that holds its
// executor.
void PluginConnectionsFromMemory(benchmark::State& state) {
  vz::bench::BenchTempDir dir("plugin-connections");
  vz::core::BlockingPool pool(1);
  auto database = vz::persistence::PersistenceService::open(dir.path() / "main.sqlite3", pool);
  // SkipWithError only marks the run as failed. The return keeps the empty result from being
  // dereferenced below.
  if (!database) {
    state.SkipWithError("no database");
    return;
  }
  asio::io_context io;
  auto service = vz::plugins::PluginService::create({.sign_in = vz::account::LocalSession::create(),
                                                     .persistence = std::move(*database),
                                                     .dialogs = nullptr,
                                                     .vault = std::make_shared<MemoryVault>(),
                                                     .home = dir.path(),
                                                     .executor = io.get_executor()});
  // Runs to its end before the loop, so the database writes are not timed.
  vz::testing::run_to_completion(io, fill(service));
  for (auto _ : state) {
    auto listed = vz::testing::run_to_completion(
        io, vz::plugins::ipc::plugin_connections_body(vz::domain::CommandCaller{"main"}, service));
    // The list must hold one entry for each plugin, connected or not. A shorter list would make
    // the figure look better than it is.
    if (!listed || listed->size() != PluginId::kCount) state.SkipWithError("the list failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(PluginConnectionsFromMemory)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
