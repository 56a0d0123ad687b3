#pragma once

// What the credential vault's tests share: the vault's operations run on a
// loop thread of the test, as they would on the task runtime, and the test
// waits for their results.

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "platform/vault/credential_vault_linux.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::PlatformError;

inline constexpr std::array kItems = {CredentialItem::AuthSession, CredentialItem::InstallationFingerprint,
                                      CredentialItem::RemoteState, CredentialItem::RemoteCheckpoint,
                                      CredentialItem::PluginConnections};

using Retrieved = std::expected<std::optional<SecretBytes>, PlatformError>;

inline std::string text_of(const Retrieved& retrieved) {
  if (!retrieved || !*retrieved) return "<none>";
  return std::string(core::as_text((*retrieved)->view()));
}

// The vault's operations run on a loop thread of the test, as on the task
// runtime; the test waits for their futures.
class VaultFixture : public ::testing::Test {
 protected:
  VaultFixture() : work_(io_.get_executor()), runner_([this] { io_.run(); }) {}
  ~VaultFixture() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }

  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> operation) {
    return vz::testing::start_future(io_.get_executor(), std::move(operation));
  }

  template <typename T>
  T finish(std::future<T> future) {
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the vault operation hangs");
    return future.get();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return finish(start(std::move(operation)));
  }

  std::shared_ptr<NativeCredentialVault> open_vault(const fs::path& folder, const std::string& address) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    auto vault = NativeCredentialVault::open(folder, clock_, pool_, {.bus_address = address});
    EXPECT_TRUE(vault);
    return vault ? *vault : nullptr;
  }

  VaultResult store(NativeCredentialVault& vault, CredentialItem item, std::string_view text) {
    return run(vault.store(item, SecretBytes(text)));
  }

  vz::testing::TempDir dir_;
  std::shared_ptr<const core::Clock> clock_ = std::make_shared<core::SystemClock>();
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread runner_;
};

}  // namespace vz::platform
