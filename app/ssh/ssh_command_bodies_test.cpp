// The two SSH workspace commands through the program's dispatcher, against a
// real OpenSSH server: what the window gets back, what is enrolled, and what
// is refused before anything connects.

#include "app/ssh/ssh_commands_test_fixture.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "terminals/workspaces/workspaces_module.hpp"

namespace vz::app::ssh::testing {
namespace {

// Reads the workspace store directly instead of through commands, so a test compares what a
// command answered with what was really enrolled.
class SshWorkspaceDispatch : public SshCommandsTest {
 protected:
  // Counts every listed workspace, including the local one the fixture sets up, so a test that
  // enrols nothing expects 1, not 0.
  std::size_t listed_count() {
    return vz::testing::run_to_completion(persistence::listed_workspaces(services_->persistence)).value().size();
  }
  std::optional<persistence::SshWorkspace> stored(core::Uuid id) {
    return vz::testing::run_to_completion(persistence::resolve_ssh_workspace(services_->persistence, id)).value();
  }
  core::Json reconnect_request(core::Uuid id) const { return request(core::Json{{"workspaceId", id.to_string()}}); }
};

// Compared as a whole object, so both the code and the exact message are held fixed.
const core::Json kNotThisSurface{{"code", "invalid_request"},
                                 {"message", "This request is not allowed from this surface."}};

TEST_F(SshWorkspaceDispatch, ConnectEnrolsTheConfirmedFolderAndReconnectProbesItAgain) {
  // Taken before the first command so that the checks below are about the difference: connecting
  // adds one row, and both ways of reconnecting add none.
  const std::size_t before = listed_count();
  const core::Json summary = connect_remote_project();
  // A refused connection comes back from connect_remote_project as null, which has no "ssh" or
  // "id" to index, so the test has to stop here.
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary["ssh"]["host"], "127.0.0.1");
  EXPECT_EQ(summary["ssh"]["folder"], remote_project_.string());
  // Comparing the whole list shows that one connection opens exactly one dialog.
  EXPECT_EQ(dialogs_->titles(), std::vector<std::string>{"Choose SSH key"});
  const core::Uuid id = id_of(summary);
  ASSERT_TRUE(stored(id).has_value());
  // The row keeps the path of the key picked in the dialog.
  EXPECT_EQ(stored(id)->identity_file, server_.user_key());
  EXPECT_EQ(listed_count(), before + 1);

  // Codex appears on the machine; reconnecting finds it and keeps the row.
  server_.dir().write("home/.local/bin/codex", "#!/bin/sh\n");
  fs::permissions(server_.home() / ".local/bin/codex", fs::perms::owner_all);
  auto reconnected = call("reconnect_ssh_workspace", reconnect_request(id));
  ASSERT_TRUE(reconnected.has_value()) << reconnected.error().dump();
  EXPECT_EQ((*reconnected)["id"], summary["id"]);
  // Compared as a whole array, so codex must be the only agent the new probe reports.
  EXPECT_EQ((*reconnected)["ssh"]["agents"], core::Json::array({"codex"}));
  // The request may also be the id alone in an array.
  auto positional = call("reconnect_ssh_workspace", core::Json{{"request", core::Json::array({id.to_string()})}});
  ASSERT_TRUE(positional.has_value()) << positional.error().dump();
  EXPECT_EQ(listed_count(), before + 1);

  // A folder the machine no longer has: refused, the row stays as it was.
  fs::remove_all(remote_project_);
  EXPECT_EQ(call("reconnect_ssh_workspace", reconnect_request(id)),
            std::unexpected(error("ssh_folder_unavailable",
                                  "The remote project folder could not be opened. Check that it exists and your SSH "
                                  "account can access it.")));
  EXPECT_EQ(stored(id)->agents, std::vector<std::string>{"codex"});
}

// The scripted answers are used up in the order they are queued, one per dialog, so these calls
// cannot be reordered without changing what each of them receives.
TEST_F(SshWorkspaceDispatch, TheKeyDialogsAnswerDecidesTheConnection) {
  const std::string folder = remote_project_.string();
  const auto connection_failed = std::unexpected(error(
      "ssh_connection_failed",
      "Could not connect. Check your SSH key, machine identity and folder. Remote machines must run Linux or macOS."));
  // Without a key the server turns the login down.
  EXPECT_EQ(failure_code(call("connect_ssh_workspace", connect_request(folder, false))), "ssh_auth_denied");
  // Cancelled: null, nothing enrolled.
  dialogs_->answer({});
  // Cancel is an empty list of paths. It counts as an answered call with a null result, not as an
  // error.
  EXPECT_EQ(call("connect_ssh_workspace", connect_request(folder, true)), core::Json(nullptr));
  dialogs_->answer({server_.dir().path() / "user_key.PUB"});
  EXPECT_EQ(failure_code(call("connect_ssh_workspace", connect_request(folder, true))), "ssh_key_unusable");
  // A location without a local path, and a dialog that ends unanswered.
  dialogs_->answer({fs::path()});
  // A list holding one empty path is not the same as Cancel's empty list: it ends in a connection
  // error where Cancel gives null.
  EXPECT_EQ(call("connect_ssh_workspace", connect_request(folder, true)), connection_failed);
  // The queue is empty by now, so pick_files drops its callback without calling it. The command
  // must notice that and fail instead of waiting for ever.
  EXPECT_EQ(call("connect_ssh_workspace", connect_request(folder, true)), connection_failed);
  // The four are Cancel, the .PUB file, the empty path and the unanswered dialog. The first call
  // had chooseKey false and opened none.
  EXPECT_EQ(dialogs_->titles().size(), 4u);
  EXPECT_EQ(listed_count(), 1u) << "only the local workspace of the fixture";
}

TEST_F(SshWorkspaceDispatch, RefusalsComeBeforeAnyDialogOrConnection) {
  const core::Uuid id = core::Uuid::v4();
  const core::Json unreadable{{"code", "invalid_request"}, {"message", "The request could not be read."}};
  // Each bad request starts from a well-formed one and changes a single thing, so the refusal can
  // have no other cause.
  core::Json extra = connect_request("~/app", true);
  extra["request"]["identityFile"] = "/etc/shadow";
  core::Json missing = connect_request("~/app", true);
  missing["request"].erase("chooseKey");
  core::Json wide_port = connect_request("~/app", true);
  // One above 65535, the highest port a 16-bit number can hold.
  wide_port["request"]["port"] = 65536;
  const std::vector<std::pair<std::string, core::Json>> unreadable_cases = {
      {"connect_ssh_workspace", extra},
      {"connect_ssh_workspace", missing},
      {"connect_ssh_workspace", wide_port},
      {"reconnect_ssh_workspace", request(core::Json{{"workspaceId", "not-a-uuid"}})},
      {"reconnect_ssh_workspace", request(core::Json{{"workspaceId", id.to_string()}, {"folder", "/"}})},
  };
  for (const auto& [command, arguments] : unreadable_cases) {
    EXPECT_EQ(call(command, arguments), std::unexpected(unreadable)) << command << " " << arguments.dump();
  }

  // The host is a well-formed string, so the request is read and then refused by the check of its
  // values, with a different message from the cases above. ssh would take a host that starts with
  // "-" as an option, and ProxyCommand names a local command to run.
  core::Json hostile = connect_request("~/app", true);
  hostile["request"]["host"] = "-oProxyCommand=touch /tmp/pwned";
  EXPECT_EQ(call("connect_ssh_workspace", hostile),
            std::unexpected(
                error("invalid_request", "Enter a valid machine, username, port and absolute folder (or ~/folder).")));
  EXPECT_EQ(call("connect_ssh_workspace", connect_request("~/app", true), "browser-pane"),
            std::unexpected(kNotThisSurface));
  // The id was made up for this test and belongs to no workspace, yet the answer is about the
  // surface, so that is checked before the workspace is looked up.
  EXPECT_EQ(call("reconnect_ssh_workspace", reconnect_request(id), "browser-pane"), std::unexpected(kNotThisSurface));

  // One connection, folder picker or removal confirmation at a time.
  auto held = services_->workspaces->workspace_desk->dialog_lock.try_lock();
  ASSERT_TRUE(held.has_value());
  const auto open = std::unexpected(error("invalid_request", "Finish the open workspace connection first."));
  // Both requests are otherwise acceptable, so the held lock alone decides the answer, and they
  // are refused at once instead of queueing behind it.
  EXPECT_EQ(call("connect_ssh_workspace", connect_request("~/app", true)), open);
  EXPECT_EQ(call("reconnect_ssh_workspace", reconnect_request(id)), open);
  held.reset();

  // No answer was scripted, but pick_files records a title even then, so an empty list proves that
  // no dialog was opened.
  EXPECT_TRUE(dialogs_->titles().empty());
  EXPECT_EQ(listed_count(), 1u);
}

}  // namespace
}  // namespace vz::app::ssh::testing
