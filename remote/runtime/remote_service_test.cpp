/*
 * Drives the service's loading on one `io_context` against a fake credential vault, whose count of
 * retrievals shows when the vault is read. The cases cover the failures that leave the state
 * empty, two overlapping callers, `stop` after a load, and the sessions a loaded state gives.
 */
#include "remote/runtime/remote_service.hpp"

#include <future>

#include <gtest/gtest.h>

#include "account/hosted_service/hosted_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "remote/storage/remote_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote {
namespace {

using vz::testing::error_of;

class RemoteServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<const account::HostedService> hosted(std::string origin = "https://relay.example/") {
    return account::open_hosted_service({.api_origin = std::move(origin), .web_origin = "https://velmora.example/"},
                                        pool_, "0.3.4");
  }
  std::expected<void, RemoteError> initialize(RemoteService& service) {
    return testing::run(io_, service.initialize());
  }
  // Goes through the state lock, so after a failed `initialize` it also shows that the lock was
  // let go: a lock still held would keep this from finishing.
  bool loaded(RemoteService& service) {
    auto look = [](RemoteService& s) -> boost::asio::awaitable<bool> {
      auto locking = s.lock_state();
      auto lock = co_await std::move(locking);
      co_return lock.state().has_value();
    };
    return testing::run(io_, look(service));
  }

  core::BlockingPool pool_{1};
  boost::asio::io_context io_;
  std::shared_ptr<vz::testing::FakeCredentialVault> vault_ = std::make_shared<vz::testing::FakeCredentialVault>();
};

TEST_F(RemoteServiceTest, WithoutAHostedServiceOrAVaultNothingLoads) {
  RemoteService local({.vault = vault_, .hosted = nullptr});
  // Run twice because a failure must not be remembered; the second call takes the same steps to
  // the same error.
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(error_of(initialize(local)), RemoteError::SignedOut);
  // The relay client is made first, so the call ends before the vault is touched.
  EXPECT_EQ(vault_->retrieve_calls(), 0);
  RemoteService no_vault({.vault = nullptr, .hosted = hosted()});
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_of(initialize(no_vault)), RemoteError::StorageUnavailable);
  }
  EXPECT_FALSE(loaded(local));
  EXPECT_FALSE(loaded(no_vault));
}

TEST_F(RemoteServiceTest, ARecordOfAnotherOriginIsNotUsed) {
  testing::StoreFixture other;
  other.vault = vault_;
  // Leaves a record of the other origin in the shared vault, which the service's own open then
  // finds.
  ASSERT_TRUE(other.open("https://other.example/").has_value());
  RemoteService service({.vault = vault_, .hosted = hosted()});
  EXPECT_EQ(error_of(initialize(service)), RemoteError::StorageUnavailable);
  EXPECT_FALSE(loaded(service));
}

TEST_F(RemoteServiceTest, TwoCallersLoadTheStateOnce) {
  RemoteService service({.vault = vault_, .hosted = hosted()});
  // The hanging retrieval keeps one caller inside `initialize` with the state lock held while the
  // other queues for it.
  vault_->hang_next();
  auto first = vz::testing::start_future(io_.get_executor(), service.initialize());
  auto second = vz::testing::start_future(io_.get_executor(), service.initialize());
  io_.restart();
  while (vault_->hanging() == 0) io_.run_one();
  // Runs whatever else is ready. A count still at 1 shows that the second caller waits at the lock
  // and has not begun a load of its own.
  io_.poll();
  EXPECT_EQ(vault_->retrieve_calls(), 1);
  vault_->release();
  io_.restart();
  // The futures are only polled, since this thread must also run the context that completes them.
  // `run_one` returns 0 when the context has no work left, and the assertion then ends the test
  // instead of looping forever.
  while (first.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
         second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ASSERT_GT(io_.run_one(), 0u);
  }
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // The state item, its checkpoint, and the checkpoint again before the first save.
  EXPECT_EQ(vault_->retrieve_calls(), 3);
  EXPECT_TRUE(initialize(service).has_value());
  EXPECT_EQ(vault_->retrieve_calls(), 3);
  // Stopping revokes every authority and leaves the loaded state and the
  // record as they are.
  const auto authority = service.authorities().issue_until("link-a", {kit::RemoteScope::Read}, 1'900'000'000, false);
  service.stop();
  EXPECT_TRUE(authority->revoked());
  EXPECT_TRUE(loaded(service));
  EXPECT_TRUE(initialize(service).has_value());
  EXPECT_EQ(vault_->retrieve_calls(), 3);
}

TEST_F(RemoteServiceTest, TheLoadedStateStartsWithItsFlagsClearAndGivesSessions) {
  {
    testing::StoreFixture earlier;
    earlier.vault = vault_;
    Store store = earlier.open().value();
    store.record().enabled = true;
    ASSERT_TRUE(earlier.save(store).has_value());
  }
  RemoteService service({.vault = vault_, .hosted = hosted()});
  ASSERT_TRUE(initialize(service).has_value());
  auto check = [](RemoteService& s) -> boost::asio::awaitable<void> {
    auto locking = s.lock_state();
    auto lock = co_await std::move(locking);
    EXPECT_TRUE(lock->store.record().enabled);
    EXPECT_EQ(lock->store.record().origin, "https://relay.example/");
    EXPECT_FALSE(lock->last_error.has_value());
    EXPECT_FALSE(lock->ceremony.has_value());
    EXPECT_FALSE(lock->ready);
    EXPECT_FALSE(lock->reconnect);
    EXPECT_EQ(lock->generation, 0u);
    auto one = lock->session();
    auto two = lock->session();
    EXPECT_TRUE(one.has_value() && two.has_value());
    // `EXPECT_TRUE` does not leave the function, and the `ASSERT_` macros cannot be used here
    // because their plain `return` is not allowed in a coroutine.
    if (!one || !two) co_return;
    EXPECT_EQ(one->relay.client(), two->relay.client());
    EXPECT_EQ(one->generation, two->generation);
    EXPECT_EQ(one->identity.device_id(), lock->store.record().identity.device_id);
    // Changes the signing key of the loaded record after two good sessions. `session` rebuilds the
    // identity each time, so the very next call fails.
    lock->store.record().identity.signing = kit::SecretBytes(core::Bytes(32, 0));
    EXPECT_EQ(error_of(lock->session()), RemoteError::Unverified);
  };
  vz::testing::run_to_completion(io_, check(service));
}

}  // namespace
}  // namespace vz::remote
