// The connection store: reading an owner's records once the document is
// loaded (served from memory), and replacing a record of a 60 KiB document
// through a real gnome-keyring-daemon on a private bus, beside the vault's
// own store of the same text (its share of the write).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "bench/keyring_bench_support.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "platform/vault/credential_vault_linux.hpp"
#include "plugins/store/connection_store.hpp"
#include "tests/support/async_test.hpp"

namespace {

using vz::plugins::ConnectionStore;
using vz::plugins::Credential;
using vz::plugins::PluginId;
using vz::plugins::Record;
using vz::plugins::VaultSecret;

Record key_record(std::size_t secret_bytes) {
  return Record{vz::core::Uuid::v4(), "octocat", false,
                Credential{Credential::Key{VaultSecret(std::string(secret_bytes, 's'))}}};
}

// Stores the record whatever is there now (a repetition finds the last
// one's records).
bool put(boost::asio::io_context& io, ConnectionStore& store, const std::string& owner, PluginId plugin,
         Record record) {
  auto records = vz::testing::run_to_completion(io, store.records(owner));
  if (!records) return false;
  std::optional<vz::core::Uuid> expected;
  if (auto at = records->find(plugin); at != records->end()) expected = at->second.revision;
  return vz::testing::run_to_completion(io, store.replace(owner, plugin, std::move(record), expected)).has_value();
}

// 26 records of one owner, loaded once; every read is a copy from memory.
// (The owner is its own, so the 60 KiB benchmark's document stays apart.)
void StoreRecordsAfterLoad(benchmark::State& state) {
  vz::bench::Vault k;
  if (!k.open(state)) return;
  ConnectionStore store(k.vault);
  auto& io = k.io;
  for (std::size_t i = 0; i < vz::plugins::kMaxRecordsPerOwner; ++i) {
    if (!put(io, store, "records", PluginId::ALL[i], key_record(64))) {
      state.SkipWithError("a record was not stored");
      return;
    }
  }
  for (auto _ : state) {
    auto records = vz::testing::run_to_completion(io, store.records("records"));
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(StoreRecordsAfterLoad)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Four records of 14,000-byte keys beside the 26 small ones above: a
// document of about 60 KiB.
void StoreReplace60KiB(benchmark::State& state) {
  vz::bench::Vault k;
  if (!k.open(state)) return;
  ConnectionStore store(k.vault);
  for (PluginId plugin : {PluginId::GitHub, PluginId::Linear, PluginId::Stripe}) {
    if (!put(k.io, store, "local", plugin, key_record(14000))) {
      state.SkipWithError("a record was not stored");
      return;
    }
  }
  Record current = key_record(14000);
  if (!put(k.io, store, "local", PluginId::Resend, current)) {
    state.SkipWithError("the record was not stored");
    return;
  }
  for (auto _ : state) {
    Record next = key_record(14000);
    const vz::core::Uuid revision = next.revision;
    auto replaced = vz::testing::run_to_completion(
        k.io, store.replace("local", PluginId::Resend, std::move(next), current.revision));
    if (!replaced) {
      state.SkipWithError("a replace failed");
      return;
    }
    current.revision = revision;
  }
}
BENCHMARK(StoreReplace60KiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The vault's own store of a 60 KiB text: its share of a replace.
void VaultStore60KiB(benchmark::State& state) {
  vz::bench::Vault k;
  if (!k.open(state)) return;
  const std::string text(61'500, 'd');
  for (auto _ : state) {
    auto stored =
        vz::testing::run_to_completion(k.io, k.vault->store(vz::platform::CredentialItem::PluginConnections,
                                                            vz::platform::SecretBytes(std::string_view(text))));
    if (!stored) {
      state.SkipWithError("the vault did not store");
      return;
    }
  }
}
BENCHMARK(VaultStore60KiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
