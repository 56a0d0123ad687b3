// The Unity path of an upstream session: the reference MCP server from npm
// behind ~/.local/bin/unity in a home of the test's own, as the relay.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "platform/network/name_resolver.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/upstream/upstream.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::plugins {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Members are destroyed in reverse order, so declaration order matters: relay_ is built from
// reaper_, runtime_ and clock_ and must come after them, and context_, which points at relay_ and
// is built from *http_, goes first.
class UpstreamUnityTest : public ::testing::Test {
 protected:
  UpstreamUnityTest() {
    auto made = PluginHttp::create_for_tests(runtime_.blocking(), clock_, {});
    if (made) http_ = std::move(*made);
    // Emplaced in the body, not initialised with the other members, because it needs *http_, which
    // is set only once create_for_tests has returned.
    context_.emplace(
        UpstreamContext{.http = *http_, .clock = clock_, .unity = &relay_, .rest = {.http = *http_, .clock = clock_}});
  }

  // Puts a shell script where the relay is looked up under the home. Its exec replaces the shell,
  // so the process that was started becomes `program` itself and no shell is left between the
  // session and the relay.
  void install_relay(const std::string& program) {
    home_.write(".local/bin/unity", "#!/bin/sh\nexec " + program + "\n");
    // Without the execute bit the script could not be started as a program.
    fs::permissions(home_.path() / ".local/bin/unity", fs::perms::owner_all);
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return testing::run_on(runtime_.executor(), std::move(operation));
  }

  testing::TempDir home_;
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  UnityRelayContext relay_{.process = {.reaper = reaper_.handle()},
                           .blocking = runtime_.blocking(),
                           .clock = clock_,
                           .environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}}};
  std::unique_ptr<PluginHttp> http_;
  std::optional<UpstreamContext> context_;
};

TEST_F(UpstreamUnityTest, OpensCallsAndClosesTheRelay) {
  install_relay(std::string(VZ_NODE_PROGRAM) + " " + VZ_EVERYTHING_SERVER + " stdio");
  auto opened = run(Upstream::open(*context_, PluginId::Unity, Credential{Credential::Local{}}, home_.path()));
  ASSERT_TRUE(opened) << code(opened.error());
  EXPECT_EQ(opened->session.kind(), UpstreamKind::Unity);
  bool has_echo = false;
  for (const Tool& tool : opened->tools) has_echo = has_echo || tool.name == "echo";
  EXPECT_TRUE(has_echo);
  auto echoed = run(opened->session.call("echo", Json{{"message", "hi"}}));
  ASSERT_TRUE(echoed) << code(echoed.error());
  // Searches for the message inside the reply's text, so any words the server puts around it do
  // not matter.
  EXPECT_NE(echoed->at("content").at(0).at("text").get<std::string>().find("hi"), std::string::npos);
  // Has to come before close(), so that the refresh acts on a session that is still open.
  opened->session.refresh_credential(Credential{Credential::Local{}});
  run(opened->session.close());
  // The relay is gone: a call now fails instead of hanging.
  EXPECT_FALSE(run(opened->session.call("echo", Json{{"message", "again"}})));
}

// install_relay is not called, so the fresh home has no .local/bin/unity, and open has to report
// that as an error value.
TEST_F(UpstreamUnityTest, NoRelayProgramIsASetupFailure) {
  auto opened = run(Upstream::open(*context_, PluginId::Unity, Credential{Credential::Local{}}, home_.path()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), PluginError::SetupUnavailable);
}

}  // namespace
}  // namespace vz::plugins
