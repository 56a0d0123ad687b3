/*
 * Gives tests of the account import a profile whose context holds live account registries sharing
 * the fixture's data folder and pool. A test seeds older registries and chats first, then calls
 * migrate, then reads back what was stored or how often waiting routines were resumed.
 */
#pragma once

// The profile fixture with the real Claude Code and Codex account
// registries in its data folder, chats in the chat store and on the
// archive shelf, and helpers to write the older registries.

#include <memory>
#include <string>

#include <fmt/format.h>

#include "agents/provider_accounts/provider_accounts.hpp"
#include "import/legacy_swift_migration/profile_items/managed_accounts_import.hpp"
#include "import/legacy_swift_migration/profile_test_support.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/import/document_adoption.hpp"

namespace vz::import::legacy_swift_migration::testing {

// The coroutine takes the pointer by value, so its frame keeps the counter alive until it has run.
inline boost::asio::awaitable<void> count_resume(std::shared_ptr<int> resumed) {
  ++*resumed;
  co_return;
}

class AccountsFixture : public ProfileFixture {
 protected:
  AccountsFixture() {
    context_->claude_accounts = claude_;
    context_->codex_accounts = codex_;
    // Captures the counter's shared pointer and not the fixture, so the callback stays valid even
    // if the context outlives the fixture.
    context_->resume_waiting_routines = [resumed = resumed_] { return count_resume(resumed); };
  }

  void store_chat(const core::Uuid& id) {
    const domain::ChatThread thread = persistence::chat_testing::general_thread(id);
    // An error and a plain false both fail here, but ASSERT leaves just this helper, and the
    // calling test runs on.
    ASSERT_TRUE(persistence::replace_chat_thread_checked(database(), id, std::nullopt, thread,
                                                         persistence::ArchivedThreads::Ignore)
                    .value_or(false));
  }
  void shelve_chat(const core::Uuid& id) {
    ASSERT_TRUE(persistence::shelve_legacy_chat(database(), persistence::chat_testing::general_thread(id), 5'000)
                    .value_or(false));
  }
  void write_registry(agents::provider_accounts::AccountProvider provider, const std::string& text) {
    write(std::string(homes::registry_file_name(provider)), text);
  }
  ItemOutcome migrate() { return run(homes::migrate_managed_accounts(service_, context_, journal_)); }
  agents::provider_accounts::Document stored(const agents::provider_accounts::ProviderAccounts& accounts) {
    // Both value calls throw when there is nothing to unwrap, so a test that expects no registry
    // cannot use this helper.
    return accounts.store()->read().value().value();
  }

  std::shared_ptr<agents::provider_accounts::ClaudeAccounts> claude_ =
      std::make_shared<agents::provider_accounts::ClaudeAccounts>(app_data_, pool_);
  std::shared_ptr<agents::provider_accounts::CodexAccounts> codex_ =
      std::make_shared<agents::provider_accounts::CodexAccounts>(app_data_, pool_);
  std::shared_ptr<int> resumed_ = std::make_shared<int>(0);
  Journal journal_ = Journal::fresh();
};

}  // namespace vz::import::legacy_swift_migration::testing
