#include "account/session_vault.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "libs/core/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "platform/credential_vault_linux.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::account {
namespace {

class SessionVaultChoice : public ::testing::Test {
 protected:
  SessionVaultChoice() {
    core::set_log_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~SessionVaultChoice() override { core::set_log_sink({}); }

  std::size_t unavailable_lines() const {
    std::size_t count = 0;
    for (const std::string& line : lines_) count += line.find("event=credential_vault.unavailable") != std::string::npos;
    return count;
  }

  vz::testing::TempDir dir_;
  std::shared_ptr<const core::Clock> clock_ = std::make_shared<core::SystemClock>();
  core::BlockingPool pool_{1};
  std::vector<std::string> lines_;
};

TEST_F(SessionVaultChoice, AnOpenedVaultIsTheDesktopsAndLogsNothing) {
  auto vault = open_session_vault(dir_.path(), clock_, pool_);
  EXPECT_NE(dynamic_cast<platform::NativeCredentialVault*>(vault.get()), nullptr);
  EXPECT_EQ(unavailable_lines(), 0u);
}

TEST_F(SessionVaultChoice, AFolderThatCannotBeOpenedFallsBackToMemoryWithOneLine) {
  struct Case {
    std::filesystem::path folder;
    std::string error;
  };
  const Case cases[] = {{dir_.path() / "missing", "error=unavailable"}, {"relative", "error=invalid_request"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    lines_.clear();
    auto vault = open_session_vault(c.folder, clock_, pool_);
    ASSERT_NE(dynamic_cast<platform::FallbackCredentialVault*>(vault.get()), nullptr);
    ASSERT_EQ(unavailable_lines(), 1u);
    EXPECT_NE(lines_.front().find(c.error), std::string::npos) << lines_.front();
    EXPECT_NE(lines_.front().find("app will start signed-out without persistence"), std::string::npos);

    // Nothing is kept, nothing fails loudly on reading, and the secret of a
    // refused store is gone.
    auto read = vz::testing::run_to_completion(vault->retrieve(platform::CredentialItem::AuthSession));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->has_value());
    EXPECT_FALSE(vz::testing::run_to_completion(
        vault->store(platform::CredentialItem::AuthSession, platform::SecretBytes(std::string_view("s")))));
    EXPECT_EQ(unavailable_lines(), 1u);
  }
}

}  // namespace
}  // namespace vz::account
