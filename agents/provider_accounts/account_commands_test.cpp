/*
 * Runs the list and set-default commands of the Claude and Codex account managers against real
 * registries in a temporary folder. Each test builds both managers over the same data folder,
 * drives a command coroutine to its end on the fixture's io context and compares the result.
 * Failures are compared as the JSON text a client would get, so a changed sentence or an added
 * error code breaks a test. The tests differ in what they prepare first: accounts written into the
 * store, a session that grants no lease, or registry files altered on disk.
 */
#include "agents/provider_accounts/account_commands.hpp"

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "account/session/signed_in_session.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"
#include "libs/core/log.hpp"
#include "persistence/connection.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::provider_accounts {
namespace {

namespace fs = std::filesystem;

// Refuses each lease request with AuthenticationRequired, which puts a command on its signed-out
// path while the account managers themselves stay healthy.
class NobodySignedIn final : public account::SessionLeases {
 public:
  std::expected<account::SessionLease, domain::AuthServiceError> issue_lease() const override {
    return std::unexpected(domain::AuthServiceError::AuthenticationRequired);
  }
  bool revalidate_lease(const account::SessionLease&) const override { return false; }
  void revoke_lease(std::uint64_t) const override {}
};

// Every log line, for the duration of a test.
class LogLines {
 public:
  // The sink captures this object, so the destructor has to replace it; otherwise a later log line
  // would write into a destroyed vector.
  LogLines() {
    core::set_log_sink([this](std::string_view line) {
      // A line can be logged from another thread than the one that counts, so both sides take the
      // lock.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { core::set_log_sink({}); }
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::size_t found = 0;
    // Counts lines, not occurrences: a line that holds the text twice still adds one.
    for (const auto& line : lines_) found += line.find(text) != std::string::npos ? 1 : 0;
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A failure that is a bare sentence dumps as a quoted JSON string, which is why the expected texts
// are raw literals with the quotation marks inside.
std::string answer_text(const domain::CommandFailure& failure) { return domain::to_json(failure).dump(); }

class AccountCommands : public ::testing::Test {
 protected:
  // Resolves links in the temporary path, so the managers get an absolute path without a symbolic
  // link in it.
  void SetUp() override { data_ = fs::canonical(dir_.path()); }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  // The first failure text of a command's answer, or "ok".
  template <typename T>
  std::string outcome(boost::asio::awaitable<std::expected<T, domain::CommandFailure>> operation) {
    auto result = run(std::move(operation));
    // The value of a successful answer is dropped here; tests that need it call run directly.
    return result ? std::string("ok") : answer_text(result.error());
  }
  // An account added as a sign-in would leave it.
  void add(ProviderAccounts& accounts, const core::Uuid& id, bool connected) {
    // A failed ASSERT in a helper returns from the helper only, so the calling test would go on
    // without the account.
    ASSERT_TRUE(accounts.store()->edit([&](Document& document) -> std::expected<void, AccountError> {
      // Goes straight into the stored document, past any sign-in, and does not look for an account
      // that already has this id.
      document.accounts.push_back(
          Account{.id = id, .name = "Work", .email = "w@example.com", .plan = std::nullopt, .connected = connected});
      return {};
    }));
  }

  // Declared first and so destroyed last, after the pool and the io context that work on files
  // below it.
  vz::testing::TempDir dir_;
  fs::path data_;
  boost::asio::io_context io_;
  core::BlockingPool blocking_{2};
  std::shared_ptr<account::SignedInSession> session_ = std::make_shared<account::SignedInSession>(
      account::SignedInSession{account::LocalSession::create(), std::make_shared<account::AuthenticatedResources>()});
};

TEST_F(AccountCommands, AnEmptyRegistryListsNoAccountsAndNoDefault) {
  auto claude = std::make_shared<ClaudeAccounts>(data_, blocking_);
  auto codex = std::make_shared<CodexAccounts>(data_, blocking_);
  ASSERT_FALSE(claude->failed());
  ASSERT_FALSE(codex->failed());
  const AccountListView empty{.schema_version = 1, .accounts = {}, .default_account_id = std::nullopt};
  // An expected equals a plain value only when it holds one, so this also checks that the command
  // succeeded.
  EXPECT_EQ(run(claude_accounts_body(session_, claude)), empty);
  EXPECT_EQ(run(codex_accounts_body(session_, codex)), empty);
}

TEST_F(AccountCommands, SetDefaultChecksTheRequestAndTheAccountAndAnswersBareSentences) {
  auto claude = std::make_shared<ClaudeAccounts>(data_, blocking_);
  auto codex = std::make_shared<CodexAccounts>(data_, blocking_);
  const core::Uuid connected = core::Uuid::v4();
  const core::Uuid signed_out = core::Uuid::v4();
  add(*claude, connected, true);
  add(*claude, signed_out, false);
  // The signed-out id is in the Claude registry only. For Codex the same table row therefore asks
  // for an unknown id, and both situations must give the unavailable sentence.
  add(*codex, connected, true);

  struct Case {
    std::string_view name;
    AccountDefaultRequest request;
    std::string claude;
    std::string codex;
  };
  // The rows run in order on the same registries. The first names a connected account, so only its
  // schema version 2 can be the reason for refusal; the last clears the default that the row
  // before it set.
  const std::vector<Case> cases = {
      {"schemaVersion 2", {2, connected}, R"("The Claude account request is invalid.")",
       R"("The Codex account request is invalid.")"},
      {"the nil account", {1, core::Uuid()}, R"("The Claude account request is invalid.")",
       R"("The Codex account request is invalid.")"},
      {"a signed-out account", {1, signed_out},
       R"("The selected Claude account is unavailable. Choose a connected account in Settings → Agents.")",
       R"("The selected Codex account is unavailable. Choose a connected account in Settings → Agents.")"},
      {"a connected account", {1, connected}, "ok", "ok"},
      {"no account clears", {1, std::nullopt}, "ok", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(set_default_claude_account_body(session_, claude, c.request)), c.claude) << c.name;
    EXPECT_EQ(outcome(set_default_codex_account_body(session_, codex, c.request)), c.codex) << c.name;
  }
  // The table ended with the default cleared, so it is set again before the refused request;
  // otherwise there would be no earlier value to keep.
  ASSERT_TRUE(run(set_default_claude_account_body(session_, claude, {1, connected})));
  EXPECT_EQ(run(claude_accounts_body(session_, claude))->default_account_id, connected);
  ASSERT_FALSE(run(set_default_claude_account_body(session_, claude, {1, signed_out})));
  EXPECT_EQ(run(claude_accounts_body(session_, claude))->default_account_id, connected) << "the default stays";
}

// The requests are well formed and the managers are not failed, so the missing lease is the only
// reason for these answers.
TEST_F(AccountCommands, WithoutASignedInSessionEveryCommandAsksForTheSignIn) {
  auto signed_out = std::make_shared<account::SignedInSession>(
      account::SignedInSession{std::make_shared<NobodySignedIn>(), std::make_shared<account::AuthenticatedResources>()});
  auto claude = std::make_shared<ClaudeAccounts>(data_, blocking_);
  auto codex = std::make_shared<CodexAccounts>(data_, blocking_);
  const std::string claude_sign_in = R"("Sign in to Velmora before managing Claude accounts.")";
  const std::string codex_sign_in = R"("Sign in to Velmora before managing Codex accounts.")";
  EXPECT_EQ(outcome(claude_accounts_body(signed_out, claude)), claude_sign_in);
  EXPECT_EQ(outcome(set_default_claude_account_body(signed_out, claude, {1, std::nullopt})), claude_sign_in);
  EXPECT_EQ(outcome(codex_accounts_body(signed_out, codex)), codex_sign_in);
  EXPECT_EQ(outcome(set_default_codex_account_body(signed_out, codex, {1, std::nullopt})), codex_sign_in);
}

// A registry another build wrote (Claude) and a damaged database file
// (Codex): both managers are built failed, every command answers the
// storage sentence, and the files stay as they were.
TEST_F(AccountCommands, AnUnreadableRegistryLeavesItsManagerFailedAndItsFileUntouched) {
  {
    // Building each manager once creates its database file. Leaving the block destroys both before
    // the files are altered.
    ClaudeAccounts first(data_, blocking_);
    CodexAccounts second(data_, blocking_);
    ASSERT_FALSE(first.failed());
    ASSERT_FALSE(second.failed());
  }
  const fs::path claude_db = data_ / "ClaudeAccounts" / "metadata.sqlite3";
  {
    // The database stays valid SQLite and the document valid JSON; only schemaVersion 2 makes the
    // registry unreadable. The connection closes with this block, before the file is read for
    // comparison.
    auto connection = persistence::Connection::open(claude_db, {});
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(
        R"(UPDATE registry SET document='{"schemaVersion":2,"accounts":[],"bindings":{}}' WHERE id=1)"));
  }
  // Cut after its first page: the registry table's page is gone.
  const fs::path codex_db = data_ / "CodexAccounts" / "metadata.sqlite3";
  // Makes sure that the cut below really removes something.
  ASSERT_GT(fs::file_size(codex_db), 4096u);
  fs::resize_file(codex_db, 4096);
  const std::string damaged = vz::testing::read_file(codex_db);
  // Taken after the update, so it holds the altered registry that must survive, not the one first
  // created.
  const std::string claude_before = vz::testing::read_file(claude_db);

  // Installed only now, so the counts below cover just the two managers built on the altered
  // files.
  LogLines log;
  auto claude = std::make_shared<ClaudeAccounts>(data_, blocking_);
  auto codex = std::make_shared<CodexAccounts>(data_, blocking_);
  EXPECT_TRUE(claude->failed());
  EXPECT_TRUE(codex->failed());
  EXPECT_EQ(log.count("event=claude_accounts.registry_unavailable"), 1u);
  EXPECT_EQ(log.count("event=codex_accounts.registry_unavailable"), 1u);

  const std::string claude_storage = R"("Claude account settings are unavailable. Check local storage.")";
  const std::string codex_storage = R"("Codex account settings are unavailable. Check local storage.")";
  EXPECT_EQ(outcome(claude_accounts_body(session_, claude)), claude_storage);
  EXPECT_EQ(outcome(set_default_claude_account_body(session_, claude, {1, std::nullopt})), claude_storage);
  EXPECT_EQ(outcome(codex_accounts_body(session_, codex)), codex_storage);
  EXPECT_EQ(outcome(set_default_codex_account_body(session_, codex, {1, std::nullopt})), codex_storage);
  // Goes past the commands and checks that the manager itself returns the typed storage error.
  EXPECT_EQ(vz::testing::error_of(claude->program_homes()), storage_error(AccountProvider::ClaudeCode));
  EXPECT_EQ(vz::testing::read_file(claude_db), claude_before) << "never rewritten";
  EXPECT_EQ(vz::testing::read_file(codex_db), damaged);
}

}  // namespace
}  // namespace vz::agents::provider_accounts
