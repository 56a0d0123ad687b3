#include "app/startup/startup_wiring.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/state/app_state.hpp"
#include "app/telemetry/release.hpp"
#include "app/telemetry/telemetry_commands.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using testing::FakeAppHandle;

class CrashTelemetryStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // CI runners announce themselves; this test is about the user's choices.
    ::unsetenv("GITHUB_ACTIONS");
    ::unsetenv("VZEN_TELEMETRY_DISABLED");
  }
  shell::PathEnvironment environment() const {
    return {.xdg_data_home = (dir.path() / "data").string(), .home = (dir.path() / "home").string()};
  }
  vz::testing::TempDir dir;
};

TEST_F(CrashTelemetryStart, RegistersTheChoicesStoredInTheShellsDataFolder) {
  dir.write("data/com.velmora.zenth/telemetry-preferences.json", "[true,false]");
  FakeAppHandle app(environment());
  AppState app_state;
  start_crash_telemetry(app, app_state);
  auto state = app_state.registered<telemetry::TelemetryState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(app_state.telemetry_hub().client(), state->client()) << "bound to the state's own hub";
  EXPECT_EQ(state->preferences_path(), dir.path() / "data" / "com.velmora.zenth" / "telemetry-preferences.json");
  const auto choices = telemetry::telemetry_preferences({"main"}, state);
  ASSERT_TRUE(choices);
  EXPECT_TRUE(choices->diagnostics);
  EXPECT_FALSE(choices->analytics);
}

TEST_F(CrashTelemetryStart, WithoutADataFolderNothingIsRegistered) {
  FakeAppHandle app;  // no home, no XDG data folder
  AppState app_state;
  start_crash_telemetry(app, app_state);
  EXPECT_EQ(app_state.registered<telemetry::TelemetryState>(), nullptr);
}

// Crash reports and telemetry releases name the build the shell context
// describes; a version bumped in one place only would mislabel every report.
TEST(ApplicationIdentity, CrashReportsAndTheShellNameTheSameBuild) {
  const auto context = web::build_shell_context(web::embedded_frontend(), web::embedded_window_icon());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->version, telemetry::kAppVersion);
  EXPECT_EQ(context->package.package_name, telemetry::kPackageName);
}

}  // namespace
}  // namespace vz::app
