// Workspace terminals when the terminal host holds them, over the host's
// in-memory stand-in: a start goes to the host, a session the host still
// holds is joined again, and a session that ended uncleanly shows its last
// screen first.

#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

// Adds the in-memory host to the command fixture, so each start_terminal call here runs through
// the real command and manager code and ends at host_, whose recorded requests the tests then
// read.
class WorkspaceHostTerminals : public TerminalCommandsTest {
 protected:
  void SetUp() override {
    TerminalCommandsTest::SetUp();
    // The base SetUp has to run first because this line reaches through services_. The backend is
    // set before a test issues its first call, so no session starts without it.
    services_->terminals->terminal_manager->set_persistent_backend(host_);
  }

  // The typed form of the owner that shell_owner() gives as JSON. Both must name the same
  // workspace, since the tag made from this one is what lets the later start join the held
  // session.
  domain::TerminalOwner owner() const {
    return domain::TerminalOwner{domain::TerminalOwner::Workspace{workspace_, {}}};
  }

  std::shared_ptr<vz::testing::FakePersistentTerminalBackend> host_ =
      std::make_shared<vz::testing::FakePersistentTerminalBackend>();
};

TEST_F(WorkspaceHostTerminals, AShellStartsInTheHostAndIsJoinedAgainAfterARestart) {
  const core::Uuid session = core::Uuid::v4();
  auto started = call("start_terminal", start_request(session, shell_owner()));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["attachedToExisting"], false);
  // The size is asserted before the element is read, so a start that bypassed the host fails here
  // instead of indexing an empty list.
  ASSERT_EQ(host_->requests().size(), 1u);
  EXPECT_EQ(host_->requests()[0].session_id, session);
  EXPECT_EQ(host_->requests()[0].launch.working_directory, std::filesystem::canonical(project_).string());

  // A session the host holds from an earlier run of the program.
  const core::Uuid held = core::Uuid::v4();
  // Spawning straight on the host leaves the manager without any record of this session, as after
  // a restart. The spawn is itself recorded as a request.
  ASSERT_TRUE(vz::testing::run_to_completion(host_->spawn_with_fallback(pty::CreateArgs{
                                                 .session_id = held,
                                                 .owner_tag = *terminals::host_owner_tag(owner(), std::nullopt),
                                                 .launch = pty::testing::shell_launch("true"),
                                                 .fallback = {},
                                                 .hook_secret = {}}))
                  .has_value());
  auto joined = call("start_terminal", start_request(held, shell_owner()));
  ASSERT_TRUE(joined.has_value()) << joined.error().dump();
  EXPECT_EQ((*joined)["attachedToExisting"], true);
  EXPECT_EQ((*joined)["restore"], (core::Json{{"kind", "reattached"}}));
  // The two requests are the first start and the direct spawn above; a join adds none.
  EXPECT_EQ(host_->requests().size(), 2u) << "nothing new was started for it";
}

TEST_F(WorkspaceHostTerminals, ASessionThatEndedUncleanlyShowsItsLastScreenFirst) {
  const core::Uuid session = core::Uuid::v4();
  // Only a saved screen is set for this id, not a running session, so the start below has nothing
  // to join.
  host_->set_unclean_screen(session, core::to_bytes("last screen"));
  auto started = call("start_terminal", start_request(session, shell_owner()));
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  // The old process is gone, so the reply reports a new shell even though old text is shown.
  EXPECT_EQ((*started)["restore"], (core::Json{{"kind", "newShell"}}));
  auto first =
      call("read_terminal_output", request(core::Json{{"sessionId", session.to_string()}, {"owner", shell_owner()}}));
  ASSERT_TRUE(first.has_value()) << first.error().dump();
  EXPECT_EQ((*first)["replay"], true);
  // Output travels as base64. Only the beginning is compared, because the new shell may already
  // have written its prompt after the saved screen.
  const std::string shown = core::to_string(*core::base64_decode((*first)["bytesBase64"].get<std::string>()));
  EXPECT_TRUE(shown.starts_with("last screen")) << shown;
}

TEST_F(WorkspaceHostTerminals, AnUnansweredHostLeavesTheSessionThere) {
  // A failed attach does not prove that the session is gone. Starting a shell anyway could leave
  // two under one id, so the call must fail with no spawn requested.
  host_->attach_failure = core::PlatformError::OperationFailed;
  EXPECT_EQ(call("start_terminal", start_request(core::Uuid::v4(), shell_owner())),
            std::unexpected(error("terminal_host_unreachable",
                                  "The terminal host isn't responding, so this session was left running there. Try "
                                  "again in a moment.")));
  EXPECT_TRUE(host_->requests().empty());
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
