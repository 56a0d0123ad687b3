/*
 * Opens registry stores in a temporary folder and checks which account a launch session gets, what
 * is recorded for it, and how older accounts, policies, bindings and homes are imported. The
 * fixture supplies the folder, two account ids and a chat session key; a test seeds accounts with
 * add, calls the store, then looks at the answer and often at the stored document. Sessions and
 * accounts are created afresh for each test, but the steps inside one test build on each other, so
 * their order matters.
 */
#include <string>

#include <gtest/gtest.h>

#include "agents/provider_accounts/account_bindings.hpp"
#include "agents/provider_accounts/registry_store.hpp"
#include "persistence/connection.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::provider_accounts {
namespace {

namespace fs = std::filesystem;
using Kind = AccountErrorKind;

// The loops over these reuse the same ids, session key and data folder for both providers. That
// works because each provider keeps its own registry folder, so the second pass starts from an
// empty registry.
constexpr AccountProvider kResolvingTwins[] = {AccountProvider::ClaudeCode, AccountProvider::Codex};

// Counts commits by other connections: it moves only when one wrote.
std::int64_t data_version(persistence::Connection& connection) {
  // SQLite leaves this value alone for commits made on the asking connection, so the watcher must
  // be a different connection from the store's. Two values compare only when both came from the
  // same connection.
  auto statement = connection.prepare_uncached("PRAGMA data_version");
  return *statement->single_int64();
}

class RegistryResolutionTest : public ::testing::Test {
 protected:
  // The store expects a canonical folder, and the tests compare paths built from its root; a
  // temporary folder reached through a link would otherwise spoil both.
  void SetUp() override { data_ = fs::canonical(dir_.path()); }

  std::shared_ptr<RegistryStore> open(AccountProvider provider) {
    // An ASSERT cannot be used here because it needs a function returning void, so a failed open
    // is reported and answered with null.
    auto store = RegistryStore::open(provider, data_);
    EXPECT_TRUE(store);
    return store ? *store : nullptr;
  }
  // An account as a completed sign-in leaves it, with its home unless told.
  static void add(RegistryStore& store, const core::Uuid& id, bool connected, bool with_home = true) {
    // The edit writes the account straight into the document, which lets a test choose a signed-in
    // or signed-out state without passing the checks of connected().
    ASSERT_TRUE(store.edit([&](Document& document) -> std::expected<void, AccountError> {
      document.accounts.push_back(Account{.id = id, .name = "Work", .email = "w@example.com", .connected = connected});
      return {};
    }));
    // The account must be in the document first: the Claude Code store refuses a home for an
    // account it does not know.
    if (with_home) ASSERT_TRUE(store.home(id, true));
  }
  // This goes through the store's own read, so it shows the committed row, including bindings a
  // call should not have left behind.
  static std::vector<Binding> bindings(RegistryStore& store) { return (*store.read())->bindings; }

  vz::testing::TempDir dir_;
  fs::path data_;
  const core::Uuid a_ = core::Uuid::v4();
  const core::Uuid b_ = core::Uuid::v4();
  const std::string chat_ = session_key("chat", core::Uuid::v4());
};

TEST_F(RegistryResolutionTest, AFirstResolutionBindsTheSessionAndASecondWritesNothing) {
  for (AccountProvider provider : kResolvingTwins) {
    auto store = open(provider);
    add(*store, a_, true);
    ASSERT_TRUE(store->set_default(a_));
    // A second connection to the same database file serves as the watcher for writes made by the
    // store.
    auto watch = *persistence::Connection::open(store->root() / "metadata.sqlite3", {});
    auto first = store->resolve_account(chat_, true, {});
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->account, a_);
    EXPECT_EQ((*first)->home.path(), store->root() / "homes" / a_.to_string());
    EXPECT_EQ(bindings(*store), (std::vector<Binding>{{chat_, a_}}));
    // Taken after the first resolution has committed its binding, so that a later difference could
    // come only from the second call.
    const auto written = data_version(watch);
    ASSERT_TRUE(store->resolve_account(chat_, true, {}));
    EXPECT_EQ(data_version(watch), written) << "resolving again writes nothing";
    // The default moves on; the bound session stays.
    add(*store, b_, true);
    // The default is now b_, yet the same session must still answer a_, which shows that the
    // recorded binding wins over the current default.
    ASSERT_TRUE(store->set_default(b_));
    EXPECT_EQ((*store->resolve_account(chat_, true, {}))->account, a_);
  }
}

TEST_F(RegistryResolutionTest, AConnectedAccountWithoutItsHomeIsUnavailableAndRecordsNothing) {
  for (AccountProvider provider : kResolvingTwins) {
    auto store = open(provider);
    // The last argument leaves the home folder out, while the account itself is connected and
    // becomes the default below.
    add(*store, a_, true, false);
    ASSERT_TRUE(store->set_default(a_));
    auto resolved = store->resolve_account(chat_, true, {});
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind, Kind::AccountUnavailable);
    EXPECT_TRUE(bindings(*store).empty()) << "the session is not pinned to a launch that always fails";
    // Creating the home is the only repair made; the same call then succeeds, so the failed
    // attempt left nothing in the way.
    ASSERT_TRUE(store->home(a_, true));
    EXPECT_EQ((*store->resolve_account(chat_, true, {}))->account, a_) << "once the home is back it resolves";
  }
}

TEST_F(RegistryResolutionTest, ASessionBoundToASignedOutAccountFailsDespiteAConnectedDefault) {
  auto store = open(AccountProvider::ClaudeCode);
  add(*store, a_, false);
  add(*store, b_, true);
  ASSERT_TRUE(store->set_default(b_));
  // The import sets up a binding to a signed-out account. The connected default b_ must not stand
  // in for it, neither when resolving nor when only selecting.
  ASSERT_EQ(store->import_legacy_binding(chat_, a_), true);
  EXPECT_EQ(store->resolve_account(chat_, true, {}).error().kind, Kind::AccountUnavailable);
  EXPECT_EQ(store->selected_account(chat_, true, {}).error().kind, Kind::AccountUnavailable);
  // Unbound, without defaults: bound to none from then on.
  const std::string terminal = session_key("terminal", core::Uuid::v4());
  // Defaults are switched off here, so the session gets no account and that answer is recorded.
  // The next call allows defaults and b_ is a connected default, but the recorded none still
  // holds.
  EXPECT_EQ(*store->resolve_account(terminal, false, {}), std::nullopt);
  EXPECT_EQ(*store->resolve_account(terminal, true, {}), std::nullopt);
  // The chat binding was imported earlier, so the terminal's binding is the last entry.
  EXPECT_EQ(bindings(*store).back(), Binding(terminal, std::nullopt));
}

TEST_F(RegistryResolutionTest, TheSelectedAccountIsTheChoiceWithoutABinding) {
  auto store = open(AccountProvider::Codex);
  add(*store, a_, true);
  add(*store, b_, true);
  ASSERT_TRUE(store->set_default(a_));
  const core::Uuid agent = core::Uuid::v4();
  // The agent's policy names b_ while the default is a_, so the answer b_ can come only from the
  // scope.
  ASSERT_EQ(store->import_legacy_policy("agent:" + agent.to_string(), b_), true);
  auto selected = store->selected_account(chat_, true, scope_keys(agent, std::nullopt));
  ASSERT_TRUE(selected && *selected);
  EXPECT_EQ((*selected)->id, b_);
  // Selecting reads the same choice as resolving but must leave the session unbound.
  EXPECT_TRUE(bindings(*store).empty());
}

TEST_F(RegistryResolutionTest, TheConnectedAccountOfAHomeIgnoresTrailingSeparators) {
  auto store = open(AccountProvider::ClaudeCode);
  add(*store, a_, false);
  add(*store, b_, true);
  const fs::path home = store->root() / "homes" / b_.to_string();
  // The spellings are the plain path, one with a trailing slash and one with a doubled slash
  // before the id; they have the same path components.
  for (const std::string& spelled : {home.string(), home.string() + "/", home.parent_path().string() + "//" +
                                                                             b_.to_string()}) {
    auto owner = store->connected_account_for_home(spelled);
    ASSERT_TRUE(owner) << spelled;
    EXPECT_EQ(*owner, b_);
  }
  // The home of a_ does exist, since add created it, so the refusal comes from the account being
  // signed out.
  EXPECT_EQ(store->connected_account_for_home(store->root() / "homes" / a_.to_string()).error().kind,
            Kind::AccountUnavailable)
      << "a signed-out account owns no home";
}

TEST_F(RegistryResolutionTest, ImportedAccountsAreCheckedAndNeverOverwritten) {
  auto store = open(AccountProvider::ClaudeCode);
  const std::string name128(128, 'n');
  struct Case {
    const char* name;
    LegacyAccount account;
    // True means the account was added, false that its id was there already.
    std::optional<bool> imported;  // none: invalid request
  };
  // The cases share one store and run in order: the repeated id is refused only because the
  // 128-byte case stored a_ just before it.
  const Case cases[] = {
      {"spaces only", {core::Uuid::v4(), "   ", std::nullopt}, std::nullopt},
      {"129 bytes", {core::Uuid::v4(), name128 + "n", std::nullopt}, std::nullopt},
      {"an empty email", {core::Uuid::v4(), "Work", ""}, std::nullopt},
      {"a nil id", {core::Uuid(), "Work", std::nullopt}, std::nullopt},
      {"128 bytes", {a_, name128, std::nullopt}, true},
      {"the same id again", {a_, "Other", "o@example.com"}, false},
      {"leading spaces kept", {b_, "  Home", "h@example.com"}, true},
  };
  for (const Case& c : cases) {
    auto imported = store->import_legacy(c.account);
    if (!c.imported) {
      EXPECT_EQ(imported.error().kind, Kind::InvalidRequest) << c.name;
    } else {
      EXPECT_EQ(imported, *c.imported) << c.name;
    }
  }
  const Document document = **store->read();
  // Only the two cases expecting true may leave an account: a_ and b_, in that order. The name of
  // a_ is still the first one, not "Other".
  ASSERT_EQ(document.accounts.size(), 2u);
  EXPECT_EQ(document.accounts[0].name, name128);
  EXPECT_FALSE(document.accounts[0].connected);
  EXPECT_EQ(document.accounts[1].name, "  Home");
}

TEST_F(RegistryResolutionTest, ImportedPoliciesAndBindingsKeepWhatIsThere) {
  auto store = open(AccountProvider::Codex);
  add(*store, a_, false);
  add(*store, b_, true);
  EXPECT_EQ(store->import_legacy_policy(std::nullopt, a_), true);
  EXPECT_EQ((*store->read())->carried.pending_default, a_) << "a signed-out default waits";
  // The waiting a_ already counts as a default, so even the connected b_ does not replace it.
  EXPECT_EQ(store->import_legacy_policy(std::nullopt, b_), false);
  EXPECT_EQ(store->import_legacy_policy(std::nullopt, core::Uuid::v4()).error().kind, Kind::AccountUnavailable);
  std::string upper = "agent:" + b_.to_string();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Capitalising the whole key also changed its six-character prefix; putting that back leaves
  // only the id in capitals, so the refusal is about the id's spelling.
  upper.replace(0, 6, "agent:");
  EXPECT_EQ(store->import_legacy_policy(upper, b_).error().kind, Kind::InvalidRequest);

  EXPECT_EQ(store->import_legacy_binding(chat_, std::nullopt), true);
  EXPECT_EQ(store->import_legacy_binding(chat_, b_), false) << "a binding to none is kept";
  EXPECT_EQ(bindings(*store), (std::vector<Binding>{{chat_, std::nullopt}}));
  EXPECT_EQ(store->import_legacy_binding("", b_).error().kind, Kind::InvalidRequest);
  EXPECT_EQ(store->import_legacy_binding(std::string(257, 'k'), b_).error().kind, Kind::InvalidRequest);
}

TEST_F(RegistryResolutionTest, ACodexHomeIsActivatedOnlyWhereNoneExists) {
  auto store = open(AccountProvider::Codex);
  const fs::path staged = data_ / "staged";
  fs::create_directories(staged / "sessions");
  EXPECT_EQ(store->activate_legacy_home(a_, staged), true);
  EXPECT_TRUE(fs::is_directory(store->root() / "homes" / a_.to_string() / "sessions"));
  // The staged folder was made with ordinary creation rights, so the owner-only mode must come
  // from the activation. The mask keeps just the permission bits for the comparison.
  EXPECT_EQ(fs::status(store->root() / "homes" / a_.to_string()).permissions() & fs::perms::all, fs::perms::owner_all)
      << "a staged home is narrowed to this user like every other";
  // The first activation moved the folder away, so it is made again to show that a refused one
  // leaves it in place.
  fs::create_directories(staged);
  EXPECT_EQ(store->activate_legacy_home(a_, staged), false);
  EXPECT_TRUE(fs::is_directory(staged)) << "the staged folder stays";
  // The staged folder still exists at this point, so the Claude Code store refuses the request for
  // its provider and not for a missing source.
  EXPECT_EQ(open(AccountProvider::ClaudeCode)->activate_legacy_home(b_, staged).error().kind, Kind::InvalidRequest);
}

}  // namespace
}  // namespace vz::agents::provider_accounts
