// The credential vault against a real gnome-keyring-daemon on a private bus:
// one store, retrieve and remove, each paying its own connection, key
// agreement and unlock check, as every vault operation does. Beside it the
// key agreement alone (a fresh key pair and the shared key), the part of
// each operation that is pure computation.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "bench/keyring_bench_support.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "platform/vault/credential_vault_linux.hpp"
#include "platform/vault/secret_transfer.hpp"
#include "tests/support/async_test.hpp"

namespace {

using vz::platform::CredentialItem;

using vz::bench::Vault;

const std::string kSecret(2048, 's');  // about the size of a stored session record

void VaultStoreRetrieveRemove(benchmark::State& state) {
  Vault v;
  if (!v.open(state)) return;
  for (auto _ : state) {
    auto stored = vz::testing::run_to_completion(
        v.io, v.vault->store(CredentialItem::AuthSession, vz::platform::SecretBytes(std::string_view(kSecret))));
    auto read = vz::testing::run_to_completion(v.io, v.vault->retrieve(CredentialItem::AuthSession));
    auto removed = vz::testing::run_to_completion(v.io, v.vault->remove(CredentialItem::AuthSession));
    if (!stored || !read || !*read || !removed) {
      state.SkipWithError("a vault operation failed");
      return;
    }
  }
  // Three operations an iteration: items_per_second counts operations.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 3);
}
BENCHMARK(VaultStoreRetrieveRemove)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A read alone: the commonest operation (the session at every start).
void VaultRetrieve(benchmark::State& state) {
  Vault v;
  if (!v.open(state)) return;
  auto stored = vz::testing::run_to_completion(
      v.io,
      v.vault->store(CredentialItem::InstallationFingerprint, vz::platform::SecretBytes(std::string_view(kSecret))));
  if (!stored) {
    state.SkipWithError("the vault did not store");
    return;
  }
  for (auto _ : state) {
    auto read = vz::testing::run_to_completion(v.io, v.vault->retrieve(CredentialItem::InstallationFingerprint));
    if (!read || !*read) {
      state.SkipWithError("a read failed");
      return;
    }
  }
}
BENCHMARK(VaultRetrieve)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void TransferKeyAgreement(benchmark::State& state) {
  auto service = vz::platform::TransferKeyPair::generate();
  if (!service) {
    state.SkipWithError("no key pair");
    return;
  }
  for (auto _ : state) {
    auto ours = vz::platform::TransferKeyPair::generate();
    auto key = ours->agree(service->public_key());
    benchmark::DoNotOptimize(key->bytes().data());
  }
}
BENCHMARK(TransferKeyAgreement)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
