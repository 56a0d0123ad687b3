#include "account/vault/session_vault.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/vault/auth_record_test_support.hpp"
#include "libs/core/log.hpp"
#include "platform/vault/credential_vault_test_support.hpp"
#include "tests/support/secret_store_fixture.hpp"

namespace vz::account {
namespace {

class SessionStoreChoice : public platform::VaultFixture {
 protected:
  SessionStoreChoice() {
    core::set_log_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~SessionStoreChoice() override { core::set_log_sink({}); }

  std::size_t unavailable_lines() const {
    std::size_t count = 0;
    for (const std::string& line : lines_) count += line.find("event=credential_vault.unavailable") != std::string::npos;
    return count;
  }

  std::shared_ptr<AuthSessionStore> open(const std::filesystem::path& folder, std::string bus_address = {}) {
    return open_session_store(folder, clock_, pool_, nullptr, {.bus_address = std::move(bus_address)});
  }

  std::string fingerprint(AuthSessionStore& store) {
    auto made = run(boxed(store.create_or_store_installation_fingerprint()));
    return made && *made ? std::string((*made)->reveal()) : "<failed>";
  }

  std::vector<std::string> lines_;
};

TEST_F(SessionStoreChoice, AnOpenedVaultKeepsTheSessionAndLogsNothing) {
  auto store = open(dir_.path());
  EXPECT_NE(dynamic_cast<NativeAuthSessionStore*>(store.get()), nullptr);
  EXPECT_FALSE(store->session_only());
  EXPECT_EQ(unavailable_lines(), 0u);
}

TEST_F(SessionStoreChoice, AFolderThatCannotBeOpenedKeepsTheRunInMemoryWithOneLine) {
  struct Case {
    std::filesystem::path folder;
    std::string error;
  };
  const Case cases[] = {{dir_.path() / "missing", "error=unavailable"}, {"relative", "error=invalid_request"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    lines_.clear();
    auto store = open(c.folder);
    ASSERT_NE(dynamic_cast<EphemeralAuthSessionStore*>(store.get()), nullptr);
    ASSERT_EQ(unavailable_lines(), 1u);
    EXPECT_NE(lines_.front().find(c.error), std::string::npos) << lines_.front();
    EXPECT_NE(lines_.front().find("app will start signed-out without persistence"), std::string::npos);
    EXPECT_TRUE(store->session_only());
    EXPECT_TRUE(run(store->store_record(test_session())));
    auto loaded = run(store->load_record());
    EXPECT_TRUE(loaded && !*loaded);
    EXPECT_EQ(unavailable_lines(), 1u);
  }
}

TEST_F(SessionStoreChoice, TheSessionSurvivesARestartInTheDesktopKeyring) {
  vz::testing::TestKeyring keyring;
  if (const std::string why = keyring.start(dir_.path() / "keyring"); !why.empty()) GTEST_SKIP() << why;
  const std::filesystem::path data = dir_.path() / "data" / "com.velmora.zenth";
  std::filesystem::create_directories(data);

  std::string made;
  {
    auto first_run = open(data, keyring.address());
    auto nothing = run(first_run->load_record());
    ASSERT_TRUE(nothing && !*nothing);
    made = fingerprint(*first_run);
    ASSERT_TRUE(run(first_run->store_record(test_session({.fingerprint = made}))));
    EXPECT_FALSE(first_run->session_only());
  }
  auto second_run = open(data, keyring.address());
  auto loaded = run(second_run->load_record());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE(same_record(**loaded, test_session({.fingerprint = made})));
  EXPECT_EQ(fingerprint(*second_run), made);
  EXPECT_FALSE(second_run->session_only());
  EXPECT_EQ(unavailable_lines(), 0u);
}

}  // namespace
}  // namespace vz::account
