/*
 * Runs RegistryStore against real SQLite files in a temporary data folder, mostly once for each
 * provider. A test opens a store, shapes the document through edit, begin_login or connected,
 * calls the method under test and then reads back what was kept. Results are checked through the
 * store's own read, through modes and links on disk, and through a second database connection that
 * sees committed data only. The providers' registries sit in separate folders under the same data
 * folder, so one test can hold both at once.
 */
#include "agents/provider_accounts/registry_store.hpp"

#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agents/process/bounded_command.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/connection.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::provider_accounts {
namespace {

namespace fs = std::filesystem;
using vz::testing::error_of;

// Tests loop over this pair for rules both stores share; where the stores differ, the loop body
// compares with the provider.
constexpr AccountProvider kTwins[] = {AccountProvider::ClaudeCode, AccountProvider::Codex};

// Uses lstat, so a link would show its own mode and not that of its target. The mask keeps the
// permission, set-id and sticky bits and drops the file type, so a folder equals 0700 only when no
// special bit is set either. A failed lstat is recorded and gives 0 from the zeroed struct.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The registry's row as another connection reads it, and SQLite's count of
// commits by other connections (it moves only when one wrote).
struct RowWatch {
  // The open must succeed, so a watch is built only after a store has made the database.
  explicit RowWatch(const fs::path& database) : connection(*persistence::Connection::open(database, {})) {}
  // An empty string means that the statement could not be prepared or that no row has id 1; a
  // comparison with an expected document then fails without ending the run.
  std::string row() {
    auto statement = connection.prepare("SELECT document FROM registry WHERE id=1");
    if (!statement || !*statement->step()) return {};
    return *statement->column_text(0);
  }
  // The number means something only when compared with an earlier one from this same connection; a
  // write made through this connection does not move it.
  std::int64_t data_version() {
    auto statement = connection.prepare_uncached("PRAGMA data_version");
    return *statement->single_int64();
  }
  persistence::Connection connection;
};

class RegistryStoreTest : public ::testing::Test {
 protected:
  // Links in the temp path are resolved first, so the only links below the tests' paths are the
  // ones they plant on purpose.
  void SetUp() override { data_ = fs::canonical(dir_.path()); }

  // A failure is recorded and answered with null, because ASSERT_TRUE cannot be used in a function
  // that returns a value. Callers must therefore assert the pointer before they use it.
  std::shared_ptr<RegistryStore> open(AccountProvider provider) {
    auto store = RegistryStore::open(provider, data_);
    EXPECT_TRUE(store) << "the registry opens";
    return store ? *store : nullptr;
  }
  fs::path root(AccountProvider provider) const { return data_ / registry_folder_name(provider); }

  // Accounts added as the sign-in start would.
  static void add(RegistryStore& store, const core::Uuid& id, bool connected, std::optional<std::string> email = {}) {
    // Writes the account straight into the document, so a test can have states that begin_login
    // does not give, such as a connected account without an email. A failed ASSERT_TRUE leaves
    // only this helper; the test that called it goes on.
    ASSERT_TRUE(store.edit([&](Document& document) -> std::expected<void, AccountError> {
      document.accounts.push_back(
          Account{.id = id, .name = "Work", .email = std::move(email), .plan = std::nullopt, .connected = connected});
      return {};
    }));
  }

  vz::testing::TempDir dir_;
  fs::path data_;
  // GoogleTest builds a new fixture for each test, so these ids differ between tests but are the
  // same for both providers within one loop.
  const core::Uuid a_ = core::Uuid::v4();
  const core::Uuid b_ = core::Uuid::v4();
};

TEST_F(RegistryStoreTest, TheFirstOpeningMakesPrivateFoldersAndStoresTheDefaultDocument) {
  for (AccountProvider provider : kTwins) {
    auto store = open(provider);
    ASSERT_TRUE(store);
    EXPECT_EQ(mode_of(root(provider)), 0700u);
    EXPECT_EQ(mode_of(root(provider) / "metadata.sqlite3"), 0600u);
    EXPECT_FALSE(fs::exists(root(provider) / "homes")) << "no home yet";
    // Read through a second connection, so the default document must have been committed by the
    // opening itself and not just held in memory. The text has to match the encoder's output
    // exactly.
    EXPECT_EQ(RowWatch(root(provider) / "metadata.sqlite3").row(), encode_document(Document{}));
    auto snapshot = store->snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*snapshot, Snapshot{});
  }
}

TEST_F(RegistryStoreTest, AWiderFolderIsNarrowedAndALinkedRegistryFolderIsRefused) {
  fs::create_directories(root(AccountProvider::Codex));
  // Starts from 0777 on a folder that exists already, so the opening has to tighten it and cannot
  // rely on the mode it gives to folders it makes.
  fs::permissions(root(AccountProvider::Codex), fs::perms::all);
  ASSERT_TRUE(open(AccountProvider::Codex));
  EXPECT_EQ(mode_of(root(AccountProvider::Codex)), 0700u);

  fs::create_directories(dir_ / "elsewhere");
  // The link leads to a real, writable folder. Creating files through it would work, so the error
  // has to come from noticing the link.
  fs::create_directory_symlink(dir_ / "elsewhere", root(AccountProvider::ClaudeCode));
  EXPECT_EQ(error_of(RegistryStore::open(AccountProvider::ClaudeCode, data_)),
            storage_error(AccountProvider::ClaudeCode));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere")) << "nothing is made through the link";
}

TEST_F(RegistryStoreTest, AnUndecodableStoredDocumentFailsTheOpeningAndIsLeftAsItWas) {
  for (AccountProvider provider : kTwins) {
    // This opening creates the database and its row; the store is dropped at once, so the later
    // opening has to read the row afresh.
    ASSERT_TRUE(open(provider));
    // Well-formed JSON, so the opening has to fail on what the document says and not on its
    // syntax.
    const std::string newer = R"({"schemaVersion":2,"accounts":[],"bindings":{}})";
    RowWatch watch(root(provider) / "metadata.sqlite3");
    ASSERT_TRUE(watch.connection.execute("UPDATE registry SET document='" + newer + "' WHERE id=1"));
    EXPECT_EQ(error_of(RegistryStore::open(provider, data_)), storage_error(provider));
    EXPECT_EQ(watch.row(), newer) << "never rewritten";
  }
}

TEST_F(RegistryStoreTest, AChangeThatChangesNothingWritesNothing) {
  auto store = open(AccountProvider::ClaudeCode);
  ASSERT_TRUE(store);
  add(*store, a_, true);
  RowWatch watch(root(AccountProvider::ClaudeCode) / "metadata.sqlite3");
  // Taken after the account was added, so from here on only the set_default calls can move the
  // number.
  const std::int64_t before = watch.data_version();
  ASSERT_TRUE(store->set_default(a_));
  const std::int64_t after_change = watch.data_version();
  // Shows that the counter does react to a write by the store; without this, the equality below
  // would also hold for a counter that never moved.
  EXPECT_NE(after_change, before);
  ASSERT_TRUE(store->set_default(a_));
  EXPECT_EQ(watch.data_version(), after_change) << "the same default again commits without a write";
}

TEST_F(RegistryStoreTest, SetDefaultNeedsAConnectedAccountAndPrunesScopesOfUnconnectedOnes) {
  for (AccountProvider provider : kTwins) {
    fs::remove_all(root(provider));
    auto store = open(provider);
    ASSERT_TRUE(store);
    add(*store, a_, true);
    // Known but not connected, which together with the random id below covers both ways an account
    // can be unusable. Both give the same error.
    add(*store, b_, false);
    ASSERT_TRUE(store->set_default(a_));
    EXPECT_EQ(error_of(store->set_default(b_)), unavailable_error(provider)) << "signed out";
    EXPECT_EQ(error_of(store->set_default(core::Uuid::v4())), unavailable_error(provider)) << "unknown";
    EXPECT_EQ((*store->read())->default_account_id, a_) << "the previous default stays";

    const std::string keep = "agent:" + core::Uuid::v4().to_string();
    const std::string pruned = "workspace:" + core::Uuid::v4().to_string();
    const std::string null_scope = "agent:" + core::Uuid::v4().to_string();
    ASSERT_TRUE(store->edit([&](Document& document) -> std::expected<void, AccountError> {
      // One scope for each case: an account that is connected, one that is not, and no account at
      // all. The set_default call below must drop only the second, so three scopes go in and two
      // come out.
      document.carried.scopes = {{keep, a_}, {pruned, b_}, {null_scope, std::nullopt}};
      document.carried.pending_default = b_;
      return {};
    }));
    // Clearing the default needs no account, yet it still prunes the scopes and drops the pending
    // default that names the unconnected account.
    ASSERT_TRUE(store->set_default(std::nullopt));
    // The first dereference opens the result, the second follows the pointer inside it. Copying
    // the document here keeps it valid after the temporary result is gone.
    const Document document = **store->read();
    EXPECT_FALSE(document.default_account_id);
    EXPECT_FALSE(document.carried.pending_default);
    EXPECT_EQ(document.carried.scopes,
              (std::map<std::string, std::optional<core::Uuid>>{{keep, a_}, {null_scope, std::nullopt}}));
  }
}

TEST_F(RegistryStoreTest, ConnectedComparesTheKeptEmailInAsciiCaseAndTakesThePendingDefault) {
  for (AccountProvider provider : kTwins) {
    fs::remove_all(root(provider));
    auto store = open(provider);
    ASSERT_TRUE(store);
    // Kept in mixed case, so the sign-in further down can match it only when case is ignored.
    add(*store, a_, false, "Someone@Example.com");
    EXPECT_EQ(error_of(store->connected(a_, "other@example.com", std::nullopt)),
              (AccountError{provider, AccountErrorKind::DifferentAccount}));
    EXPECT_FALSE((*store->read())->accounts[0].connected) << "nothing written";
    // One byte over the limit of 256. This address also differs from the kept one, yet the answer
    // is SignInFailed and not DifferentAccount, so the size is judged before the match. The empty
    // address below shows the same for the lower end.
    EXPECT_EQ(error_of(store->connected(a_, std::string(257, 'e'), std::nullopt)),
              (AccountError{provider, AccountErrorKind::SignInFailed}));
    EXPECT_EQ(error_of(store->connected(a_, "", std::nullopt)), (AccountError{provider, AccountErrorKind::SignInFailed}));
    EXPECT_EQ(error_of(store->connected(core::Uuid::v4(), "x@y", std::nullopt)), unavailable_error(provider));

    // The account is still unconnected here, so it can wait as the pending default but could not
    // be set through set_default.
    ASSERT_TRUE(store->edit([&](Document& document) -> std::expected<void, AccountError> {
      document.carried.pending_default = a_;
      return {};
    }));
    ASSERT_TRUE(store->connected(a_, "someone@EXAMPLE.com", "pro"));
    Document document = **store->read();
    EXPECT_TRUE(document.accounts[0].connected);
    // The new spelling replaces the kept one, although the two count as equal.
    EXPECT_EQ(document.accounts[0].email, "someone@EXAMPLE.com");
    EXPECT_EQ(document.default_account_id, a_) << "the pending default became the default";
    EXPECT_FALSE(document.carried.pending_default);

    // Has no kept email, so there is nothing for the address below to differ from.
    add(*store, b_, false);
    ASSERT_TRUE(store->edit([&](Document& changed) -> std::expected<void, AccountError> {
      changed.carried.pending_default = b_;
      return {};
    }));
    ASSERT_TRUE(store->connected(b_, "b@example.com", std::nullopt));
    document = **store->read();
    EXPECT_EQ(document.default_account_id, a_) << "a default set already stays";
    // The pending default is used up by the connection even when it does not become the default.
    EXPECT_FALSE(document.carried.pending_default);
  }
}

TEST_F(RegistryStoreTest, HomesArePrivateAndTheClaudeStoreNeedsTheAccount) {
  auto claude = open(AccountProvider::ClaudeCode);
  ASSERT_TRUE(claude);
  add(*claude, a_, false);
  // The account exists, but the second argument is false and no home has been made yet, so the
  // call must fail and not create one.
  EXPECT_EQ(error_of(claude->home(a_, false)), unavailable_error(AccountProvider::ClaudeCode)) << "never created";
  EXPECT_EQ(error_of(claude->home(b_, true)), unavailable_error(AccountProvider::ClaudeCode)) << "no such account";
  auto home = claude->home(a_, true);
  ASSERT_TRUE(home);
  const fs::path expected = root(AccountProvider::ClaudeCode) / "homes" / a_.to_string();
  EXPECT_EQ(home->path(), expected);
  // The "homes" folder is made on the way to the first home and has to be as private as the home
  // itself.
  EXPECT_EQ(mode_of(expected.parent_path()), 0700u);
  EXPECT_EQ(mode_of(expected), 0700u);

  auto codex = open(AccountProvider::Codex);
  ASSERT_TRUE(codex);
  // The account is not in this registry yet, which the Claude store refused above.
  ASSERT_TRUE(codex->home(b_, true)) << "the Codex store looks at the path only";
  // The home made above is not enough: connected_home also wants a connected account, which the
  // next step adds.
  EXPECT_EQ(error_of(codex->connected_home(b_)), unavailable_error(AccountProvider::Codex));
  add(*codex, b_, true);
  ASSERT_TRUE(codex->connected_home(b_));
  auto homes = codex->program_homes();
  ASSERT_TRUE(homes);
  EXPECT_EQ(*homes, (std::vector<ProgramHome>{{AccountProvider::Codex, b_,
                                                root(AccountProvider::Codex) / "homes" / b_.to_string()}}));
}

TEST_F(RegistryStoreTest, HomeCreationNeverGoesThroughALink) {
  for (AccountProvider provider : kTwins) {
    auto store = open(provider);
    ASSERT_TRUE(store);
    add(*store, a_, false);
    const fs::path outside = dir_ / ("outside-" + std::string(registry_folder_name(provider)));
    fs::create_directories(outside);
    // First case: "homes" itself is the link, so making the account's folder below it would land
    // outside the registry.
    fs::create_directory_symlink(outside, root(provider) / "homes");
    EXPECT_EQ(error_of(store->home(a_, true)), storage_error(provider));
    EXPECT_TRUE(fs::is_empty(outside));
    // Removes the link and not the folder it points at. A real "homes" then takes its place, so
    // that in the second case only the account's own folder is a link.
    fs::remove(root(provider) / "homes");
    fs::create_directories(root(provider) / "homes");
    fs::create_directory_symlink(outside, root(provider) / "homes" / a_.to_string());
    EXPECT_EQ(error_of(store->home(a_, true)), storage_error(provider));
  }
}

TEST_F(RegistryStoreTest, RemoveUnconnectedKeepsWhatIsReferredToAndDeletesHomesWithoutFollowingLinks) {
  auto store = open(AccountProvider::ClaudeCode);
  ASSERT_TRUE(store);
  add(*store, a_, false);
  ASSERT_TRUE(store->home(a_, true));
  ASSERT_TRUE(store->edit([&](Document& document) -> std::expected<void, AccountError> {
    // The account is unconnected and has no email, so this binding alone is what keeps it from
    // being removed.
    document.bindings.emplace_back("chat:1", a_);
    return {};
  }));
  EXPECT_EQ(error_of(store->remove_unconnected(a_)), unavailable_error(AccountProvider::ClaudeCode));
  EXPECT_TRUE(fs::exists(root(AccountProvider::ClaudeCode) / "homes" / a_.to_string())) << "the home stays";

  // A home with links inside it: the links go, what they point at stays.
  const fs::path keep = dir_ / "keep";
  fs::create_directories(keep / "deep");
  std::ofstream(keep / "deep" / "file") << "kept";
  // This id was never added to the registry, so the call below can only concern the folder.
  const fs::path home = root(AccountProvider::ClaudeCode) / "homes" / b_.to_string();
  fs::create_directories(home / "projects" / "x");
  fs::create_directory_symlink(keep, home / "projects" / "x" / "link");
  fs::create_symlink(keep / "deep" / "file", home / "file-link");
  ASSERT_TRUE(store->remove_unconnected(b_)) << "no such account: only its home goes";
  // Plain exists would follow a link and answer for its target; symlink_status looks at the entry
  // itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home)));
  EXPECT_TRUE(fs::exists(keep / "deep" / "file"));

  // A home that is itself a link, and a "homes" that is one.
  fs::create_directory_symlink(keep, home);
  ASSERT_TRUE(store->remove_unconnected(b_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home)));
  EXPECT_TRUE(fs::exists(keep / "deep" / "file"));
  fs::remove_all(root(AccountProvider::ClaudeCode) / "homes");
  // Gives the link's target a folder with the account's name, so a removal that went through the
  // linked "homes" would find something to delete and be noticed.
  fs::create_directories(keep / b_.to_string());
  fs::create_directory_symlink(keep, root(AccountProvider::ClaudeCode) / "homes");
  ASSERT_TRUE(store->remove_unconnected(b_)) << "a home that cannot go is only logged";
  EXPECT_TRUE(fs::exists(keep / b_.to_string()));
}

TEST_F(RegistryStoreTest, OnlyTheClaudeStoreKeepsAnUnconnectedAccountThatHoldsAnEmail) {
  for (AccountProvider provider : kTwins) {
    auto store = open(provider);
    ASSERT_TRUE(store);
    add(*store, a_, false, "kept@example.com");
    // The account is unconnected and nothing refers to it, so the email is the only possible
    // reason to keep it. The Claude store fails and still has one account, while the Codex store
    // succeeds and has none.
    const bool removed = store->remove_unconnected(a_).has_value();
    EXPECT_EQ(removed, provider == AccountProvider::Codex);
    EXPECT_EQ((*store->read())->accounts.size(), removed ? 0u : 1u);
  }
}

// A sign-in that never finished leaves an unconnected account without an
// email; the next new sign-in takes it instead of adding another, so
// abandoned attempts cannot fill the registry.
TEST_F(RegistryStoreTest, BeginLoginNumbersNewAccountsReusesAnAbandonedOneAndStopsAtSixtyFour) {
  for (AccountProvider provider : kTwins) {
    const std::string prefix = provider == AccountProvider::ClaudeCode ? "Claude " : "Codex ";
    auto store = open(provider);
    ASSERT_TRUE(store);
    auto first = store->begin_login(std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, prefix + "1");
    EXPECT_FALSE(first->connected);
    EXPECT_EQ(first->email, std::nullopt);
    // The first account is still unconnected and without an email, so it comes back and no second
    // one is made.
    auto again = store->begin_login(std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id) << "the abandoned account is reused";
    EXPECT_EQ((*store->read())->accounts.size(), 1u);

    // Connecting the first account takes it out of reuse, so the next call has to make number 2.
    ASSERT_TRUE(store->connected(first->id, "one@example.com", std::nullopt));
    auto second = store->begin_login(std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->name, prefix + "2");
    // Naming an account asks for that one, so it is neither replaced nor renumbered.
    EXPECT_EQ(store->begin_login(second->id)->id, second->id) << "an unconnected account signs in again";
    EXPECT_EQ(error_of(store->begin_login(first->id)), unavailable_error(provider)) << "connected";
    EXPECT_EQ(error_of(store->begin_login(core::Uuid::v4())), unavailable_error(provider)) << "unknown";

    ASSERT_TRUE(store->connected(second->id, "two@example.com", std::nullopt));
    // Two accounts exist already, so the loop adds 62 more to reach 64. Each must be connected
    // before the next turn, or begin_login would hand the same one out again and the count would
    // stop growing.
    for (std::size_t n = 3; n <= kMaxAccounts; ++n) {
      auto added = store->begin_login(std::nullopt);
      ASSERT_TRUE(added) << n;
      ASSERT_TRUE(store->connected(added->id, "n" + std::to_string(n) + "@example.com", std::nullopt));
    }
    EXPECT_EQ((*store->read())->accounts.back().name, prefix + "64");
    // With all 64 connected there is no abandoned account to take, so the call would need a 65th
    // and is refused without changing the list.
    EXPECT_EQ(error_of(store->begin_login(std::nullopt)), (AccountError{provider, AccountErrorKind::InvalidRequest}));
    EXPECT_EQ((*store->read())->accounts.size(), kMaxAccounts);
  }
}

TEST_F(RegistryStoreTest, DisconnectKeepsNameEmailBindingsAndHomeAndClearsPlanAndDefault) {
  auto store = open(AccountProvider::ClaudeCode);
  ASSERT_TRUE(store);
  auto pending = store->begin_login(std::nullopt);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(store->home(pending->id, true));
  // Sets a plan and, with the next call, a default, so that disconnect has something to clear.
  ASSERT_TRUE(store->connected(pending->id, "me@example.com", "max"));
  ASSERT_TRUE(store->set_default(pending->id));
  ASSERT_TRUE(store->edit([&](Document& document) -> std::expected<void, AccountError> {
    document.bindings.emplace_back("terminal:1", pending->id);
    return {};
  }));
  ASSERT_TRUE(store->disconnect(pending->id));
  const Document after = **store->read();
  // Comparing the whole account also catches a change to a field this test does not name by
  // itself.
  EXPECT_EQ(after.accounts[0], (Account{.id = pending->id,
                                        .name = "Claude 1",
                                        .email = "me@example.com",
                                        .plan = std::nullopt,
                                        .connected = false}));
  EXPECT_EQ(after.default_account_id, std::nullopt);
  EXPECT_EQ(after.bindings.size(), 1u);
  EXPECT_TRUE(fs::exists(root(AccountProvider::ClaudeCode) / "homes" / pending->id.to_string()));
  EXPECT_TRUE(store->disconnect(pending->id)) << "signed out again: nothing changes";
  EXPECT_EQ(error_of(store->disconnect(core::Uuid::v4())), unavailable_error(AccountProvider::ClaudeCode));
  // The account is unconnected again, but its kept email marks it as somebody's, so a new sign-in
  // gets another id.
  EXPECT_NE(store->begin_login(std::nullopt)->id, pending->id) << "an account with an email is not reused";
}

// Another process (the sqlite3 program) holds the database exclusively for
// a second: the change waits for it within the busy time-out and lands
// after the other process's commit.
TEST_F(RegistryStoreTest, AChangeWaitsForAnotherProcessHoldingTheDatabase) {
  auto store = open(AccountProvider::Codex);
  ASSERT_TRUE(store);
  add(*store, a_, true);
  const fs::path database = root(AccountProvider::Codex) / "metadata.sqlite3";
  const fs::path held = dir_ / "held";
  core::SystemClock clock;
  pty::ChildReaper reaper(clock);
  boost::asio::io_context io;
  std::optional<int> holder_exit;
  // The command runs on its own thread, because this one has to call the store while the database
  // is still held.
  std::thread holder([&] {
    BoundedCommandRequest request{.timeout = std::chrono::seconds(30),
                                  .program = "sqlite3",
                                  .arguments = {database.string(), "BEGIN EXCLUSIVE;", "CREATE TABLE other(a);",
                                                ".shell touch " + held.string(), ".shell sleep 1", "COMMIT;"},
                                  .working_directory = dir_.path(),
                                  .extra_environment_names = {}};
    auto ran = vz::testing::run_to_completion(io, run_bounded_command_forwarding(std::move(request), reaper.handle()));
    holder_exit = ran ? ran->exit_code : std::nullopt;
  });
  // Waits at most 2000 times 10 ms, about 20 seconds, which is less than the command's own limit
  // of 30 seconds.
  for (int i = 0; i < 2000 && !fs::exists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(held)) << "the other process holds the database";
  EXPECT_TRUE(store->set_default(a_));
  RowWatch watch(database);
  auto other = watch.connection.prepare_uncached("SELECT count(*) FROM sqlite_schema WHERE name='other'");
  // Another connection sees the table only once the holder has committed.
  EXPECT_EQ(*other->single_int64(), 1) << "the change came after the other process's commit";
  // The thread writes holder_exit without a lock, so it may be read only after the join.
  holder.join();
  EXPECT_EQ(holder_exit, 0);
  EXPECT_EQ((*store->read())->default_account_id, a_);
}

}  // namespace
}  // namespace vz::agents::provider_accounts
