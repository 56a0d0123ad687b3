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

#include "libs/core/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "platform/credential_vault_linux.hpp"
#include "platform/secret_transfer.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/secret_store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using vz::platform::CredentialItem;

// One keyring for the whole program, in a folder of its own.
struct Keyring {
  fs::path folder;
  vz::testing::TestKeyring keyring;
  std::string why_not;

  Keyring() {
    std::string pattern = (fs::temp_directory_path() / "vz-vault-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      why_not = "no temporary folder";
      return;
    }
    folder = pattern;
    why_not = keyring.start(folder / "keyring");
    fs::create_directories(folder / "data");
  }
  ~Keyring() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Keyring& keyring() {
  static Keyring shared;
  return shared;
}

struct Vault {
  boost::asio::io_context io;
  vz::core::BlockingPool pool{2};
  std::shared_ptr<vz::platform::NativeCredentialVault> vault;

  // Opens a vault on the shared keyring; false (the benchmark skipped) when
  // there is none.
  bool open(benchmark::State& state) {
    Keyring& store = keyring();
    if (!store.why_not.empty()) {
      state.SkipWithError(store.why_not.c_str());
      return false;
    }
    auto opened = vz::platform::NativeCredentialVault::open(
        store.folder / "data", std::make_shared<vz::core::SystemClock>(), pool, {.bus_address = store.keyring.address()});
    if (!opened) {
      state.SkipWithError("the vault did not open");
      return false;
    }
    vault = *opened;
    return true;
  }
};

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
      v.io, v.vault->store(CredentialItem::InstallationFingerprint, vz::platform::SecretBytes(std::string_view(kSecret))));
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
