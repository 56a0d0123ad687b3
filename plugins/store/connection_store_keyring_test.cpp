// The connection store through the desktop vault: a real
// gnome-keyring-daemon on a bus of the test's own, and libsecret's
// secret-tool as the other program that reads or damages the item.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/log.hpp"
#include "platform/vault/credential_vault_test_support.hpp"
#include "plugins/store/connection_store.hpp"
#include "tests/support/secret_store_fixture.hpp"

namespace vz::plugins {
namespace {

// The daemon has to run before the vault is opened, because the vault is pointed at the daemon's
// bus address. A test body here can therefore rely on `vault_` being set.
class KeyringStore : public platform::VaultFixture {
 protected:
  void SetUp() override {
    // A non-empty string is the reason the daemon could not start. The test is then skipped rather
    // than failed, and its body does not run with a null `vault_`.
    const std::string why = keyring_.start(dir_.path() / "keyring");
    if (!why.empty()) GTEST_SKIP() << why;
    std::filesystem::create_directories(data_);
    vault_ = open_connection_vault(data_, clock_, pool_, {.bus_address = keyring_.address()});
  }

  // secret-tool in the keyring's environment, with the item's attributes.
  // `input` (shell-quoted by the caller) goes to its standard input.
  std::string secret_tool(const std::string& arguments, const std::string& input = "''") const {
    // The exports happen in the shell that popen starts, so they reach secret-tool without
    // changing the environment of the test process.
    std::string line = "export";
    for (const std::string& variable : keyring_.environment()) line += " '" + variable + "'";
    // The cast is to a reference, so it throws std::bad_cast if the folder opened as the vault
    // that stores nothing.
    const auto& native = dynamic_cast<const platform::NativeCredentialVault&>(*vault_);
    // `printf '%s'` adds no line feed, so the item holds exactly the given bytes. Standard error
    // is merged into the output, which lets a caller look for error text.
    line += "; printf '%s' " + input + " | secret-tool " + arguments + " application '" + native.name_space() +
            "' xdg:schema com.velmora.zenth.Credential credential-key plugin-connections-v1 2>&1";
    std::string out;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  }

  std::filesystem::path data_ = dir_.path() / "data" / "com.velmora.zenth";
  vz::testing::TestKeyring keyring_;
  std::shared_ptr<platform::CredentialVault> vault_;
};

TEST_F(KeyringStore, RecordsSurviveInTheSecretServiceAndADamagedItemIsLeftAlone) {
  Record record{core::Uuid::v4(), "octocat", false, Credential{Credential::Key{VaultSecret("ghp_round_trip")}}};
  {
    // The scope ends this store and its memory, so the next one can only get the record from the
    // keyring.
    ConnectionStore store(vault_);
    ASSERT_TRUE(run(store.replace("local", PluginId::GitHub, record, std::nullopt)));
  }
  ConnectionStore reopened(vault_);
  auto records = run(reopened.records("local"));
  ASSERT_TRUE(records);
  EXPECT_EQ(std::get<Credential::Key>(records->at(PluginId::GitHub).credential.kind).secret, "ghp_round_trip");
  EXPECT_EQ(records->at(PluginId::GitHub).revision, record.revision);
  EXPECT_NE(secret_tool("lookup").find(R"("secret":"ghp_round_trip")"), std::string::npos);

  // Another program writes a damaged document under the same attributes.
  const std::string damaged = R"({"schemaVersion":1,"accounts":{"local":{"github":{"revision":1}}}})";
  // "rror" matches both "Error" and "error" in what the tool prints. The document is damaged
  // because its revision is a number and not UUID text.
  ASSERT_EQ(secret_tool("store --label=damaged", "'" + damaged + "'").find("rror"), std::string::npos);
  // `reopened` already holds the sound document in memory and would not notice the damage, so a
  // new store is needed.
  ConnectionStore fresh(vault_);
  EXPECT_EQ(run(fresh.records("local")).error(), PluginError::VaultFailed);
  EXPECT_EQ(run(fresh.replace("local", PluginId::GitHub, record, std::nullopt)).error(), PluginError::VaultFailed);
  EXPECT_EQ(secret_tool("lookup"), damaged);
}

TEST(ConnectionVault, AFolderThatCannotBeOpenedGivesAVaultThatStoresNothing) {
  std::vector<std::string> lines;
  core::set_log_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  core::BlockingPool pool(1);
  auto vault = open_connection_vault("relative/folder", std::make_shared<core::SystemClock>(), pool);
  // The sink refers to `lines`, so it is removed before an assertion can leave the test.
  core::set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("plugins.credential_vault_unavailable"), std::string::npos);
  EXPECT_NE(lines[0].find("error"), std::string::npos);
  EXPECT_NE(dynamic_cast<platform::FallbackCredentialVault*>(vault.get()), nullptr);
}

}  // namespace
}  // namespace vz::plugins
