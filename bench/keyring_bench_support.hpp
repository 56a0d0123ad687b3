#pragma once

// What the secret-store benchmarks share: one real gnome-keyring-daemon on a
// private bus for the whole program, in a temporary folder of its own, and
// a desktop vault opened on it.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "platform/vault/credential_vault_linux.hpp"
#include "tests/support/secret_store_fixture.hpp"

namespace vz::bench {

struct Keyring {
  std::filesystem::path folder;
  vz::testing::TestKeyring keyring;
  std::string why_not;

  Keyring() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-vault-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      why_not = "no temporary folder";
      return;
    }
    folder = pattern;
    why_not = keyring.start(folder / "keyring");
    std::filesystem::create_directories(folder / "data");
  }
  ~Keyring() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  static Keyring& shared() {
    static Keyring one;
    return one;
  }
};

struct Vault {
  boost::asio::io_context io;
  vz::core::BlockingPool pool{2};
  std::shared_ptr<vz::platform::NativeCredentialVault> vault;

  // Opens a vault on the shared keyring; false (the benchmark skipped) when
  // there is none.
  bool open(benchmark::State& state) {
    Keyring& store = Keyring::shared();
    if (!store.why_not.empty()) {
      state.SkipWithError(store.why_not.c_str());
      return false;
    }
    auto opened =
        vz::platform::NativeCredentialVault::open(store.folder / "data", std::make_shared<vz::core::SystemClock>(),
                                                  pool, {.bus_address = store.keyring.address()});
    if (!opened) {
      state.SkipWithError("the vault did not open");
      return false;
    }
    vault = *opened;
    return true;
  }
};

}  // namespace vz::bench
