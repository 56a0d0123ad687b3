#pragma once

// Accounts for tests that run launches and passes against real account
// registries. Header-only; tests only.

#include <gtest/gtest.h>

#include "agents/provider_accounts/provider_accounts.hpp"

namespace vz::agents::provider_accounts::testing {

// A new account, connected as a completed sign-in leaves it, with its
// program home; made the registry's default when asked. Blocking.
inline core::Uuid connect_new_account(ProviderAccounts& accounts, bool as_default = true) {
  const core::Uuid id = core::Uuid::v4();
  RegistryStore& store = *accounts.store();
  EXPECT_TRUE(store.import_legacy({id, "Work", std::nullopt}));
  EXPECT_TRUE(store.home(id, true));
  EXPECT_TRUE(store.connected(id, "w@example.com", std::nullopt));
  if (as_default) {
    EXPECT_TRUE(store.set_default(id));
  }
  return id;
}

}  // namespace vz::agents::provider_accounts::testing
