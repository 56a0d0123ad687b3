// The provider account commands as the window calls them, through the
// program's dispatcher over services built on real registry files.

#include <filesystem>

#include <gtest/gtest.h>

#include "agents/process/provider_spawn.hpp"
#include "agents/provider_accounts/fake_claude_support.hpp"
#include "agents/provider_accounts/provider_accounts_module.hpp"
#include "agents/provider_accounts/registry_store.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "app/test_support/test_services.hpp"
#include "persistence/connection.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

namespace fs = std::filesystem;

// Drives the account commands by name and compares each reply with the exact sentence or JSON
// expected. Tests prepare files under the data folder if they need to, then call start_services,
// then send commands through the dispatcher as a chosen window. Failures come in two shapes, which
// the tests use to tell who refused: a bare sentence from the account commands, or an object from
// the dispatcher's own argument check. The two sentences here are expected both as command
// failures and as the notices at bootstrap.
constexpr std::string_view kClaudeStorage = "Claude account settings are unavailable. Check local storage.";
constexpr std::string_view kCodexStorage = "Codex account settings are unavailable. Check local storage.";

class ProviderAccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist first, because canonical fails on a missing path; it also resolves
    // symbolic links, so later paths are built on the real location.
    fs::create_directories(dir_ / "data");
    data_ = fs::canonical(dir_ / "data");
  }
  // `claude`: Claude Code is the fake program, found on a search path of
  // its own.
  void start_services(bool claude = false) {
    // Left out of SetUp so that a test can first place registry files for the program to find at
    // start.
    auto database = persistence::PersistenceService::open(data_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    // The hook replaces the provider backend only when the fake is asked for; otherwise the
    // services stay as built.
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path(), [&](AppModules& services) {
      if (!claude) return;
      agents::provider_accounts::testing::write_fake_claude(
          dir_ / "path", vz::testing::fixture_path("fake_engines/auth_claude.py"), dir_ / "control");
      services.agent_runtime->provider_backend = std::make_shared<agents::NativeProviderProcessBackend>(
          agents::provider_accounts::testing::claude_on_path(dir_ / "path"),
          agents::ProviderProcessContext{state_.child_reaper().handle()}, state_.blocking_pool());
    });
    ASSERT_TRUE(services_) << "the program starts";
  }
  // By default a call comes from the main window with empty arguments; tests pass "secondary" to
  // call as another window.
  shell::CommandReply call(std::string command, std::string arguments = "{}", std::string label = "main") {
    return testing::call_command(dispatcher_, std::move(command), std::move(arguments), std::move(label));
  }
  // A failure answered as the bare sentence.
  static shell::CommandReply bare(std::string_view sentence) { return std::unexpected(core::Json(sentence)); }

  vz::testing::TempDir dir_;
  fs::path data_;
  AppState state_;
  // Declared after state_, which it is built from and which therefore outlives it.
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
};

TEST_F(ProviderAccountCommands, TheWindowListsEachProvidersAccountsAndSetsTheDefault) {
  start_services();
  // Both providers must behave alike: "claude" yields claude_accounts and
  // set_default_claude_account, and only the name in the sentences changes.
  for (const std::string provider : {"claude", "codex"}) {
    const std::string name = provider == "claude" ? "Claude" : "Codex";
    const std::string list = provider + "_accounts";
    const std::string set = "set_default_" + provider + "_account";
    EXPECT_EQ(call(list), shell::CommandReply(core::Json::parse(
                              R"({"schemaVersion":1,"accounts":[],"defaultAccountId":null})")));
    // Leaving out accountId names no account, which succeeds even while the list is empty.
    EXPECT_EQ(call(set, R"({"request":{"schemaVersion":1}})"), shell::CommandReply(core::Json(nullptr)));
    const std::string invalid = "The " + name + " account request is invalid.";
    const std::string unavailable =
        "The selected " + name + " account is unavailable. Choose a connected account in Settings → Agents.";
    EXPECT_EQ(call(list, "{}", "secondary"), bare("Sign in to Velmora before managing " + name + " accounts."));
    // The same request has just succeeded from the main window, so only the window can be the
    // reason here. Listing and setting answer this refusal with different sentences.
    EXPECT_EQ(call(set, R"({"request":{"schemaVersion":1}})", "secondary"), bare(invalid));
    EXPECT_EQ(call(set, R"({"request":{"schemaVersion":2}})"), bare(invalid));
    // The all-zero id is refused as an invalid request, while the random id below is accepted as
    // an id and then not found.
    EXPECT_EQ(call(set, R"({"request":{"schemaVersion":1,"accountId":"00000000-0000-0000-0000-000000000000"}})"),
              bare(invalid));
    EXPECT_EQ(call(set, R"({"request":{"schemaVersion":1,"accountId":")" + core::Uuid::v4().to_string() + R"("}})"),
              bare(unavailable));
    // An unknown field is caught while the arguments are read, hence the object and not a
    // sentence.
    auto extra = call(set, R"({"request":{"schemaVersion":1,"other":1}})");
    ASSERT_FALSE(extra.has_value());
    EXPECT_TRUE(extra.error().is_object()) << "the dispatcher refuses it before the body runs";
  }
}

// Codex's sign-in itself is tested with its own fakes; the window reaches it
// through the dispatcher, which refuses other windows and bad requests.
TEST_F(ProviderAccountCommands, TheWindowReachesTheCodexSignInOnlyWithAValidRequest) {
  start_services();
  const std::string add = R"({"request":{"schemaVersion":1}})";
  EXPECT_EQ(call("connect_codex_account", add, "secondary"),
            bare("Sign in to Velmora before managing Codex accounts."));
  EXPECT_EQ(call("connect_codex_account", R"({"request":{"schemaVersion":2}})"),
            bare("The Codex account request is invalid."));
  // A well-formed id that the empty registry does not hold, so the answer speaks of the account
  // and not of the request.
  EXPECT_EQ(call("connect_codex_account",
                 R"({"request":{"schemaVersion":1,"accountId":")" + core::Uuid::v4().to_string() + R"("}})"),
            bare("The selected Codex account is unavailable. Choose a connected account in Settings → Agents."));
  auto extra = call("connect_codex_account", R"({"request":{"schemaVersion":1,"email":"x@example.com"}})");
  ASSERT_FALSE(extra.has_value());
  EXPECT_TRUE(extra.error().is_object()) << "the dispatcher refuses it before the body runs";
}

TEST_F(ProviderAccountCommands, TheWindowAddsAClaudeAccountSignsItOutAndSignsItInAgain) {
  start_services(true);
  // Without an accountId, connect adds a new account; the request named one, further down, carries
  // the id and signs the existing account in again.
  const std::string add = R"({"request":{"schemaVersion":1}})";
  EXPECT_EQ(call("connect_claude_account", add, "secondary"),
            bare("Sign in to Velmora before managing Claude accounts."));
  // Success answers null and does not name the new account, so the test lists the accounts to
  // learn its id.
  ASSERT_EQ(call("connect_claude_account", add), shell::CommandReply(core::Json(nullptr)));
  auto listed = call("claude_accounts");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)["accounts"].size(), 1u);
  const core::Json account = (*listed)["accounts"][0];
  EXPECT_EQ(account["name"], "Claude 1");
  EXPECT_EQ(account["email"], "user@example.com");
  EXPECT_EQ(account["plan"], "max");
  EXPECT_EQ(account["connected"], true);

  const std::string id = account["id"].get<std::string>();
  const std::string one = R"({"request":{"schemaVersion":1,"accountId":")" + id + R"("}})";
  EXPECT_EQ(call("disconnect_claude_account", one, "secondary"), bare("The Claude account request is invalid."));
  // Disconnect needs an accountId: the request that connect accepted is invalid here.
  EXPECT_EQ(call("disconnect_claude_account", add), bare("The Claude account request is invalid."));
  auto extra = call("connect_claude_account", R"({"request":{"schemaVersion":1,"email":"x@example.com"}})");
  ASSERT_FALSE(extra.has_value());
  EXPECT_TRUE(extra.error().is_object()) << "the dispatcher refuses it before the body runs";
  ASSERT_EQ(call("disconnect_claude_account", one), shell::CommandReply(core::Json{{"schemaVersion", 1}, {"notice", nullptr}}));
  EXPECT_EQ(call("claude_sign_in_page"), shell::CommandReply(core::Json{{"schemaVersion", 1}, {"signingIn", false}, {"address", nullptr}}));
  EXPECT_EQ(call("claude_sign_in_page", "{}", "secondary"),
            bare("Sign in to Velmora before managing Claude accounts."));
  // Cancelling while no sign-in is running is not an error.
  EXPECT_EQ(call("cancel_claude_sign_in"), shell::CommandReply(core::Json(nullptr)));
  // Signing out keeps the account in the list and only marks it as not connected.
  EXPECT_EQ((*call("claude_accounts"))["accounts"][0]["connected"], false);
  // With the id given, the same entry becomes connected again.
  ASSERT_EQ(call("connect_claude_account", one), shell::CommandReply(core::Json(nullptr)));
  EXPECT_EQ((*call("claude_accounts"))["accounts"][0]["connected"], true);
}

TEST_F(ProviderAccountCommands, AnUnreadableRegistryLeavesTheRestOfTheProgramWorkingAndIsToldOnce) {
  {
    // One registry written by a newer build, one cut short.
    ASSERT_TRUE(
        agents::provider_accounts::RegistryStore::open(agents::provider_accounts::AccountProvider::Codex, data_));
    // The Claude registry is written directly as SQLite, because its document must claim schema
    // version 2.
    fs::create_directories(data_ / "ClaudeAccounts");
    auto connection = persistence::Connection::open(data_ / "ClaudeAccounts" / "metadata.sqlite3", {});
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(
        "CREATE TABLE registry (id INTEGER PRIMARY KEY CHECK(id=1), document TEXT NOT NULL);"
        R"(INSERT INTO registry VALUES (1, '{"schemaVersion":2,"accounts":[],"bindings":{}}');)"));
  }
  // Neither registry is open by now: the Codex store was a temporary of its own statement, and the
  // Claude connection ended with the block. The program therefore meets the files only as they lie
  // on disk.
  fs::resize_file(data_ / "CodexAccounts" / "metadata.sqlite3", 4096);
  // Capturing starts before the services do, because the events counted below are logged during
  // the start.
  testing::LogCapture log;
  start_services();
  EXPECT_TRUE(services_->provider_accounts->claude_accounts->failed());
  EXPECT_TRUE(services_->provider_accounts->codex_accounts->failed());
  EXPECT_EQ(log.count("event=claude_accounts.registry_unavailable"), 1u);
  EXPECT_EQ(log.count("event=codex_accounts.registry_unavailable"), 1u);

  // Reading and setting both answer the storage sentence, although the set request is one that
  // succeeds on a healthy registry.
  EXPECT_EQ(call("claude_accounts"), bare(kClaudeStorage));
  EXPECT_EQ(call("set_default_claude_account", R"({"request":{"schemaVersion":1}})"), bare(kClaudeStorage));
  EXPECT_EQ(call("codex_accounts"), bare(kCodexStorage));
  EXPECT_EQ(call("set_default_codex_account", R"({"request":{"schemaVersion":1}})"), bare(kCodexStorage));

  const std::string bootstrap = R"({"request":{"supportedSchemaVersion":1}})";
  auto first = call("bootstrap", bootstrap);
  ASSERT_TRUE(first.has_value()) << "the other commands work";
  // The array comparison fixes the order too: Codex first, then Claude.
  EXPECT_EQ((*first)["recoveryNotices"],
            core::Json::parse(R"([{"code":"codex_accounts_unavailable","message":")" + std::string(kCodexStorage) +
                              R"("},{"code":"claude_accounts_unavailable","message":")" +
                              std::string(kClaudeStorage) + R"("}])"));
  auto second = call("bootstrap", bootstrap);
  ASSERT_TRUE(second.has_value());
  // The first bootstrap used the notices up, although both registries are still unavailable.
  EXPECT_EQ((*second)["recoveryNotices"], core::Json::array()) << "told once";
}

}  // namespace
}  // namespace vz::app
