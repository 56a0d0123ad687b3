/*
 * Runs the managed accounts import over registry files that the tests write, then checks three
 * results together: the outcome's tallies, the accounts held by the two provider stores, and the
 * ids in the journal. The fixture owns the context, stores and journal, so a second `migrate()` in
 * one test meets what the first left behind. Chats must be stored or shelved before the run,
 * because a binding counts as a use only when its chat is found. Reasons are compared as whole
 * maps in most tests, so an unexpected extra reason fails them too.
 */
#include "import/legacy_swift_migration/profile_items/managed_accounts_import.hpp"

#include <sys/stat.h>

#include "import/legacy_swift_migration/profile_items/managed_accounts_test_support.hpp"

namespace vz::import::legacy_swift_migration::testing::managed_accounts_cases {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;
using agents::provider_accounts::Account;
using agents::provider_accounts::AccountProvider;

// The number is zero-padded to the twelve digits of a UUID's last group, so 1 ends in
// 000000000001. Accounts and chats have different first groups, so equal numbers never give equal
// ids.
std::string account_id(int n) { return fmt::format("ac000000-0000-4000-8000-{:012}", n); }
std::string chat_id(int n) { return fmt::format("c4000000-0000-4000-8000-{:012}", n); }
core::Uuid parsed_uuid(const std::string& text) { return core::Uuid::parse(text).value(); }

// Adds registry texts and a reader of stored accounts to the shared fixture; the mixed registries
// serve both the first import and the rerun, so a change to them shifts the expected counts of
// both tests.
class Accounts : public AccountsFixture {
 protected:
  // Gives name and email in the store's own order, which the tests compare with registry order. It
  // also checks on the way that no account counts as connected, since an import carries no
  // sign-in.
  std::vector<std::pair<std::string, std::optional<std::string>>> names(
      const agents::provider_accounts::ProviderAccounts& a) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const Account& account : stored(a).accounts) {
      EXPECT_FALSE(account.connected);
      out.emplace_back(account.name, account.email);
    }
    return out;
  }

  // A Claude Code registry of two accounts with emails.
  void write_two_accounts(const std::string& first, const std::string& second) {
    write_registry(AccountProvider::ClaudeCode,
                   fmt::format(R"({{"accounts": [{{"id": "{}", "email": "a@example.com"}},
                                                {{"id": "{}", "email": "b@example.com"}}]}})",
                               first, second));
  }

  // Claude Code accounts with and without names, emails and uses, and
  // Codex accounts among a registry's mistakes.
  void write_mixed_registries() {
    // Chats 1 and 2 are in the store and chat 3 on the shelf, while chat 9 is left out on purpose,
    // so its binding cannot make an account count as used.
    store_chat(parsed_uuid(chat_id(1)));
    store_chat(parsed_uuid(chat_id(2)));
    shelve_chat(parsed_uuid(chat_id(3)));
    // 245 letters and the 12 bytes of "@example.com" make 257, one byte over
    // `kMaxAccountEmailBytes`.
    const std::string email257 = std::string(245, 'a') + "@example.com";
    EXPECT_EQ(email257.size(), 257u);
    // By position: 1 has a padded email and name; 2 has only the overlong email and no use; 3 has
    // a tab in its email but is bound to chat 1; 4 and 5 are no usable accounts; 6 is the default
    // policy's choice; 7 has a 129-byte name, one over the limit; 8 is bound to the shelved chat
    // 3; 9 is bound through the program's own sign-in, which is no use; 10 is bound to the absent
    // chat 9.
    write_registry(AccountProvider::ClaudeCode,
                   fmt::format(R"({{
        "accounts": [
          {{"id": "{0}", "email": "  ada@example.com  ", "name": " Work "}},
          {{"id": "{1}", "email": "{10}"}},
          {{"id": "{2}", "email": "a\tb@example.com"}},
          "not an account",
          {{"id": "00000000-0000-0000-0000-000000000000", "email": "nil@example.com"}},
          {{"id": "{3}"}},
          {{"id": "{4}", "email": "bo@example.com", "name": "{11}"}},
          {{"id": "{5}"}},
          {{"id": "{6}"}},
          {{"id": "{7}"}}],
        "bindings": {{
          "{12}": {{"accountID": "{2}"}},
          "{13}": {{"accountID": "{5}"}},
          "{14}": {{"accountID": "{6}", "externalCheckpoint": true}},
          "{15}": {{"accountID": "{7}"}}}},
        "policies": {{"default": {{"primary": "{3}"}}}}}})",
                               account_id(1), account_id(2), account_id(3), account_id(4), account_id(5), account_id(6),
                               account_id(7), account_id(8), "", "", email257, std::string(129, 'n'), chat_id(1),
                               chat_id(3), chat_id(2), chat_id(9)));
    // The number 4 between the accounts is one invalid entry that still takes position 2. Bindings
    // and policies of the wrong type add no reason and do not stop the accounts from being
    // imported.
    write_registry(
        AccountProvider::Codex,
        fmt::format(
            R"({{"accounts": [{{"id": "{}", "email": "x@example.com"}}, 4, {{"id": "{}", "email": "y@example.com"}}],
                                   "bindings": [], "policies": 7}})",
            account_id(20), account_id(21)));
  }
};

TEST_F(Accounts, ImportEachAccountWithItsNameEmailOrUse) {
  write_mixed_registries();
  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  // Five Claude Code and two Codex accounts make 7. The 6 skipped are three invalid entries (the
  // text, the nil UUID and the number 4) and three accounts with neither a usable email nor a use
  // (positions 2, 9 and 10). The one skipped binding is that of chat 9.
  EXPECT_EQ(outcome->migrated, 7u);
  EXPECT_EQ(outcome->skipped, 6u);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::SourceInvalid, 3}, {Reason::AccountNeverSignedIn, 3},
                                       {Reason::SignInRequired, 7}, {Reason::PolicyCarried, 1},
                                       {Reason::BindingSkipped, 1}}));
  // The counter rises once for the whole run, not once per provider or account.
  EXPECT_EQ(*resumed_, 1);
  using Named = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // A missing or overlong name is replaced by the provider's name and the account's position in
  // the registry, counted from 1 with skipped entries included. So the third entry is "Claude 3"
  // although the second was left behind.
  EXPECT_EQ(names(*claude_), (Named{{"Work", "ada@example.com"},
                                    {"Claude 3", std::nullopt},
                                    {"Claude 6", std::nullopt},
                                    {"Claude 7", "bo@example.com"},
                                    {"Claude 8", std::nullopt}}));
  EXPECT_EQ(names(*codex_), (Named{{"Codex 1", "x@example.com"}, {"Codex 3", "y@example.com"}}));
  EXPECT_EQ(journal_.imported_accounts.claude,
            (std::set<core::Uuid>{parsed_uuid(account_id(1)), parsed_uuid(account_id(3)), parsed_uuid(account_id(4)),
                                  parsed_uuid(account_id(5)), parsed_uuid(account_id(6))}));
  EXPECT_EQ(journal_.imported_accounts.codex,
            (std::set<core::Uuid>{parsed_uuid(account_id(20)), parsed_uuid(account_id(21))}));

  // The staging folder is private and empty; no home was copied.
  for (const auto* accounts : {static_cast<const agents::provider_accounts::ProviderAccounts*>(claude_.get()),
                               static_cast<const agents::provider_accounts::ProviderAccounts*>(codex_.get())}) {
    const auto staging = accounts->store()->root() / ".legacy-import";
    // `lstat` does not follow links, so a symbolic link standing in for the staging folder would
    // fail the directory check.
    struct stat seen {};
    ASSERT_EQ(::lstat(staging.c_str(), &seen), 0);
    EXPECT_TRUE(S_ISDIR(seen.st_mode));
    EXPECT_EQ(seen.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(staging));
  }
}

// Accounts already in the store count as migrated again and still need signing in, but their ids
// match, so neither the stores nor the journal's set grow. The 4 already present are the bindings
// of chats 1, 2 and 3 and the default policy; chat 2 is among them because its own sign-in binding
// is carried too.
TEST_F(Accounts, ImportNothingTwiceInARerun) {
  write_mixed_registries();
  ASSERT_TRUE(migrate().has_value());
  const ItemOutcome again = migrate();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->migrated, 7u);
  EXPECT_EQ(again->reasons.at(Reason::SignInRequired), 7u);
  EXPECT_EQ(again->reasons.at(Reason::AlreadyPresent), 4u) << "three chats and the default";
  EXPECT_EQ(stored(*claude_).accounts.size(), 5u);
  EXPECT_EQ(stored(*codex_).accounts.size(), 2u);
  EXPECT_EQ(journal_.imported_accounts.claude.size(), 5u);
}

TEST_F(Accounts, ConvertAtMost64AccountsByPosition) {
  std::string accounts;
  for (int n = 0; n < 70; ++n) {
    // Entry 10 is a literal empty JSON object, not a format string. It has no id, yet it uses up
    // one of the 64 positions.
    accounts += n == 10 ? "{}," : fmt::format(R"({{"id": "{}", "email": "u{}@example.com"}},)", account_id(100 + n), n);
  }
  // Drops the comma after the last element, which JSON does not allow.
  accounts.pop_back();
  write_registry(AccountProvider::Codex, R"({"accounts": [)" + accounts + "]}");
  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  // Positions 0 to 63 are considered and one of them is the empty object, which leaves 63. The
  // limit turns away positions 64 to 69, so 6 + 1 = 7 are skipped; no later account moves up into
  // the invalid entry's place.
  EXPECT_EQ(outcome->migrated, 63u);
  EXPECT_EQ(outcome->skipped, 7u);
  EXPECT_EQ(outcome->reasons,
            (Reasons{{Reason::SourceInvalid, 1}, {Reason::AccountLimit, 6}, {Reason::SignInRequired, 63}}));
  EXPECT_EQ(stored(*codex_).accounts.size(), 63u);
  EXPECT_EQ(outcome->status(), ItemStatus::Partial);
}

TEST_F(Accounts, CountAnAccountTheFullStoreRefuses) {
  // Fills the store to its limit with ids 200 to 263, so the registry's first account is already
  // there and its second, id 1, finds no room. This limit is the store's own: two entries are far
  // below the limit by position.
  for (int n = 0; n < 64; ++n) {
    ASSERT_TRUE(claude_->store()->import_legacy(
        {.id = parsed_uuid(account_id(200 + n)), .name = "Here", .email = std::nullopt}));
  }
  write_two_accounts(account_id(200), account_id(1));
  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->migrated, 1u) << "the account already there counts as imported";
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::AccountLimit, 1}, {Reason::SignInRequired, 1}}));
}

TEST_F(Accounts, StageNothingWhereAHomeExistsAndClearWhatAnEarlierRunLeft) {
  const auto root = claude_->store()->root();
  // Account 1 already has a home, and account 2 has a staged folder with something in it, as an
  // interrupted run could leave. The import must keep the first, remove the second with its
  // contents, and create no home for account 2.
  std::filesystem::create_directories(root / "homes" / account_id(1));
  std::filesystem::create_directories(root / ".legacy-import" / account_id(2) / "left");
  write_two_accounts(account_id(1), account_id(2));
  const ItemOutcome outcome = migrate();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->migrated, 2u);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::SignInRequired, 2}}));
  EXPECT_FALSE(std::filesystem::exists(root / ".legacy-import" / account_id(2)));
  EXPECT_TRUE(std::filesystem::is_directory(root / "homes" / account_id(1)));
  EXPECT_FALSE(std::filesystem::exists(root / "homes" / account_id(2)));
}

TEST_F(Accounts, FindNothingWithoutARegistryAndRefuseAnUnreadableOne) {
  const ItemOutcome missing = migrate();
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status(), ItemStatus::NotPresent);
  EXPECT_EQ(*resumed_, 0);
  // With no registry for either provider the run leaves the disk alone: even the staging root is
  // not made.
  EXPECT_FALSE(std::filesystem::exists(claude_->store()->root() / ".legacy-import"));

  // Valid JSON that is no object is `SourceInvalid`, whereas a symbolic link is `SourceUnreadable`
  // even though its target is a readable object. One provider's failure does not hide the other's,
  // so both reasons appear.
  write_registry(AccountProvider::ClaudeCode, "[1, 2]");
  write("elsewhere.json", "{}");
  std::filesystem::create_symlink(mac_ / "elsewhere.json", mac_ / "codex-accounts.json");
  const ItemOutcome refused = migrate();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->reasons, (Reasons{{Reason::SourceInvalid, 1}, {Reason::SourceUnreadable, 1}}));
  EXPECT_EQ(refused->status(), ItemStatus::Partial);
}

// Both places are tried separately, since a chat found in either one is enough; chat 3 is in
// neither.
TEST_F(Accounts, CountAChatAsCarriedInTheStoreOrOnTheShelf) {
  store_chat(parsed_uuid(chat_id(1)));
  shelve_chat(parsed_uuid(chat_id(2)));
  EXPECT_TRUE(run(homes::chat_carried(context_, parsed_uuid(chat_id(1)))));
  EXPECT_TRUE(run(homes::chat_carried(context_, parsed_uuid(chat_id(2)))));
  EXPECT_FALSE(run(homes::chat_carried(context_, parsed_uuid(chat_id(3)))));
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::managed_accounts_cases
