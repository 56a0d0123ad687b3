// The stored record in a real gnome-keyring-daemon on a bus of the test's
// own, through the desktop vault.

#include <gtest/gtest.h>

#include "platform/vault/credential_vault_test_support.hpp"
#include "remote/storage/remote_store.hpp"
#include "remote/storage/remote_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/secret_store_fixture.hpp"

namespace vz::remote {
namespace {

class RemoteStoreKeyring : public platform::VaultFixture {
 protected:
  void SetUp() override {
    const std::string why = keyring_.start(dir_.path() / "keyring");
    if (!why.empty()) GTEST_SKIP() << why;
  }

  // A vault of its own over the one keyring, as a later run opens it.
  std::shared_ptr<platform::CredentialVault> vault() {
    return open_vault(dir_.path() / "data" / "com.velmora.zenth", keyring_.address());
  }

  std::expected<Store, RemoteError> open_store(std::shared_ptr<platform::CredentialVault> vault) {
    auto wrapped = [](std::shared_ptr<platform::CredentialVault> v)
        -> boost::asio::awaitable<std::optional<std::expected<Store, RemoteError>>> {
      co_return co_await Store::open(std::move(v), std::string(testing::kOrigin));
    };
    return std::move(*run(wrapped(std::move(vault))));
  }

  vz::testing::TestKeyring keyring_;
};

TEST_F(RemoteStoreKeyring, ARecordSavedInTheKeyringIsTrustedAtTheNextStart) {
  auto first_vault = vault();
  ASSERT_NE(first_vault, nullptr);
  Store first = open_store(first_vault).value();
  first.record().enabled = true;
  first.record().links.push_back(testing::signed_link(first.record(), testing::link_id(1)));
  ASSERT_TRUE(run(first.save_inner(Overwrite::No)).has_value());

  Store next = open_store(vault()).value();
  EXPECT_TRUE(next.usable());
  EXPECT_TRUE(next.record().enabled);
  EXPECT_EQ(next.record().identity, first.record().identity);
  EXPECT_EQ(next.record().links, first.record().links);
  EXPECT_EQ(next.checkpoint(), first.checkpoint());

  // Once the later store wrote a change, the earlier one finds the
  // checkpoint it knew replaced.
  next.record().name = "Desk";
  ASSERT_TRUE(run(next.save_inner(Overwrite::No)).has_value());
  EXPECT_EQ(vz::testing::error_of(run(first.save_inner(Overwrite::No))), RemoteError::StorageUnavailable);
}

}  // namespace
}  // namespace vz::remote
