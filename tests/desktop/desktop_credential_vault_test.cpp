// The credential vault that the desktop program opens at start-up for the
// sign-in session. The program hands the vault its data folder only after
// creating and canonicalising it, so the desktop's vault opens however the
// folder is written, and the stand-in that keeps nothing (with its one
// "credential_vault.unavailable" line) is never needed.

#include <csignal>

#include <gtest/gtest.h>

#include "tests/desktop/desktop_harness.hpp"

namespace vz::desktop_testing {
namespace {

class DesktopCredentialVault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = environment.unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  }
  DesktopEnvironment environment;
};

TEST_F(DesktopCredentialVault, OpensTheDesktopVaultHoweverTheDataFolderIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
  };
  // The same data folder, once written plainly and once through a ".."
  // component, which the vault itself refuses.
  const std::string data = environment.app_data().parent_path().string();
  const Case cases[] = {
      {"plain data folder", {}},
      {"data folder through ..", {"XDG_DATA_HOME=" + data + "/../data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = environment.start_ready({}, c.environment);
    ASSERT_TRUE(program->wait_for_output("event=startup.ready", 1s));
    EXPECT_EQ(program->count_output("event=credential_vault.unavailable"), 0u) << program->out_text();
    EXPECT_EQ(program->count_output("event=auth.local_session"), 1u) << program->out_text();
    program->kill(SIGTERM);
    EXPECT_TRUE(program->wait(30s).has_value());
  }
}

}  // namespace
}  // namespace vz::desktop_testing
