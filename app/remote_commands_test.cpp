// The Remote commands through the program's dispatcher over the program's
// own modules: only the main window is answered, a failure is its bare
// sentence, and a request that is not an action is the dispatcher's.

#include "app/workspaces/workspace_test_support.hpp"

namespace vz::app::remote_commands {
namespace {

using workspaces::testing::failure;

class RemoteCommandSurface : public workspaces::testing::WorkspaceCommandFixture {};

TEST_F(RemoteCommandSurface, OnlyTheMainWindowIsAnsweredAndFailuresAreBareSentences) {
  const shell::CommandReply refused = failure("invalid_request", "This request is not allowed from this surface.");
  EXPECT_EQ(call("remote_status", core::Json::object(), "browser-pane-1"), refused);
  EXPECT_EQ(call("remote_action", request({{"type", "disable"}}), "browser-pane-1"), refused);

  // This build runs without a relay to reach, so the link cannot load.
  const shell::CommandReply status = call("remote_status", core::Json::object());
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().is_string()) << status.error().dump();
  const shell::CommandReply armed = call("remote_action", request({{"type", "armApprovals"}}));
  ASSERT_FALSE(armed.has_value());
  EXPECT_TRUE(armed.error().is_string()) << armed.error().dump();

  const shell::CommandReply unreadable =
      call("remote_action", request({{"type", "approve"}, {"pairingId", "p"}, {"verificationCode", "1"}}));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().value("message", ""), "The request could not be read.");
}

}  // namespace
}  // namespace vz::app::remote_commands
