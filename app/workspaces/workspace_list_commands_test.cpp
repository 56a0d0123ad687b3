// Arranging the rail's workspace list through the program's dispatcher, over
// a real main database, with the removal confirmation scripted and a small
// program standing in for the file manager.

#include "terminals/workspaces/workspace_list_commands.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "app/workspaces/workspace_test_support.hpp"
#include "terminals/workspaces/workspaces_module.hpp"

namespace vz::app::workspaces {
namespace {

using namespace testing;

// Each test drives the commands by name through the fixture's call, or through start when it has
// to act while a command is still pending. The helpers below build the requests and flatten the
// replies, so a test reads as a series of edits with the list expected after each.
class WorkspaceList : public WorkspaceCommandFixture {
 protected:
  // Enrols a project folder through add_workspace; its id. Workspaces that
  // are not placed in their group keep the order they were made in, stamped
  // to the millisecond: the next one is made in a later millisecond.
  std::string add(std::string_view name) {
    // The picker's answer is scripted before the call, since the request carries only a schema
    // version and the folder comes from the dialog.
    dialogs_.pick(folder(project(name)));
    auto added = call("add_workspace", request({{"supportedSchemaVersion", 1}}));
    EXPECT_TRUE(added.has_value()) << added.error().dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The failed expectation above does not stop the test, so a refused add yields an empty id
    // instead of reading a missing reply.
    return added ? (*added)["id"].get<std::string>() : std::string();
  }

  // The request for a command that changes one thing: edit(c, "toIndex", 0) carries workspaceId c,
  // toIndex 0 and schema version 1.
  static core::Json edit(const std::string& id, const char* member, core::Json value) {
    return request({{"workspaceId", id}, {member, std::move(value)}, {"supportedSchemaVersion", 1}});
  }
  static core::Json about(const std::string& id) {
    return request({{"workspaceId", id}, {"supportedSchemaVersion", 1}});
  }

  // The names of a list reply, in order.
  static std::vector<std::string> names(const shell::CommandReply& reply) {
    std::vector<std::string> out;
    // A refused reply holds no list to walk. It is reported with its error, and the empty result
    // then fails the caller's comparison too.
    if (!reply) {
      ADD_FAILURE() << reply.error().dump();
      return out;
    }
    for (const auto& summary : *reply) out.push_back(summary["displayName"].get<std::string>());
    return out;
  }

  // A program that stands in for xdg-open: it records its arguments and
  // exits with `status`.
  std::string opener(int status) {
    // The status is part of the file name, so openers with different exit codes can coexist. Each
    // argument is written with a bar after it, which makes the count visible: one argument p gives
    // "p|", two give "p|q|". Every run overwrites the record of the one before.
    const std::filesystem::path script = dir_.write("opener-" + std::to_string(status),
                                                    "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + (dir_ / "opened").string() +
                                                        "\"\nexit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0700);
    return script.string();
  }
};

// The steps build on each other: each expected order starts from the one the previous call left,
// so they cannot be reordered or dropped singly.
TEST_F(WorkspaceList, MovesRenamesAndPinsWithinGroups) {
  const std::string a = add("a");
  const std::string b = add("b");
  const std::string c = add("c");
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(call("move_workspace", edit(c, "toIndex", 0))), (Names{"c", "a", "b"}));
  EXPECT_EQ(names(call("move_workspace", edit(c, "toIndex", 99))), (Names{"a", "b", "c"})) << "past the end is last";
  EXPECT_EQ(names(call("move_workspace", edit(c, "toIndex", 2))), (Names{"a", "b", "c"})) << "already there";

  EXPECT_EQ(names(call("set_workspace_pinned", edit(b, "pinned", true))), (Names{"b", "a", "c"}));
  EXPECT_EQ(names(call("set_workspace_pinned", edit(c, "pinned", true))), (Names{"b", "c", "a"}))
      << "a newly pinned workspace joins its group unplaced, after the placed ones";
  EXPECT_EQ(names(call("move_workspace", edit(c, "toIndex", 0))), (Names{"c", "b", "a"}))
      << "a pinned workspace moves only among the pinned";
  // The index counts within the workspace's own group. Here a is the only unpinned one, so index 0
  // is where it already stands, third in the whole list behind c and b.
  EXPECT_EQ(names(call("move_workspace", edit(a, "toIndex", 0))), (Names{"c", "b", "a"}));

  // Surrounding spaces are trimmed from the name, and renaming leaves the order alone.
  EXPECT_EQ(names(call("rename_workspace", edit(a, "name", "  Alpha  "))), (Names{"c", "b", "Alpha"}));
  EXPECT_EQ(names(call("rename_workspace", edit(a, "name", "   "))), (Names{"c", "b", "a"})) << "blank clears";
  // Pinning twice is accepted: b, second in the list behind c, is still pinned afterwards.
  auto pinned = call("set_workspace_pinned", edit(b, "pinned", true));
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ((*pinned)[1]["pinned"], true);
  // The gate is shared by the commands, so a hold that any call above failed to release would show
  // here as a count over zero.
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u);
}

TEST_F(WorkspaceList, RefusesBadRequestsBeforeTheStore) {
  const std::string a = add("a");
  // Two kinds of bad id: the nil one is refused as invalid, while a random one is well formed but
  // matches no workspace, and each has its own message.
  const std::string nil = core::Uuid{}.to_string();
  const std::string unknown = core::Uuid::v4().to_string();
  const auto too_long = failure("invalid_request", "Use a workspace name of 255 characters or fewer.");
  struct Case {
    const char* command;
    core::Json arguments;
    shell::CommandReply reply;
  };
  // The rows with 256 letters and with 1,085 spaces share one answer. Since a short blank name
  // clears the custom one, the spaces show that length is also checked before trimming.
  const Case cases[] = {
      {"move_workspace", request({{"workspaceId", a}, {"toIndex", 0}, {"supportedSchemaVersion", 2}}),
       failure("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"move_workspace", edit(nil, "toIndex", 0), failure("invalid_request", "The workspace identifier is invalid.")},
      {"move_workspace", edit(unknown, "toIndex", 0), failure("invalid_request", "The workspace is not in the list.")},
      {"set_workspace_pinned", edit(unknown, "pinned", true),
       failure("invalid_request", "The workspace is not in the list.")},
      {"rename_workspace", edit(a, "name", std::string(256, 'x')), too_long},
      {"rename_workspace", edit(a, "name", std::string(1'085, ' ')), too_long},
      {"rename_workspace", edit(a, "name", "two\nlines"),
       failure("invalid_request", "Use a workspace name without line breaks or control characters.")},
      {"reveal_workspace", about(nil), failure("invalid_request", "The workspace identifier is invalid.")},
      {"reveal_workspace", about(unknown), failure("invalid_request", "The workspace is not in the list.")},
      {"remove_workspace_from_list", about(unknown), failure("invalid_request", "The workspace is not in the list.")},
      {"copy_workspace_path", about(unknown), failure("invalid_request", "The workspace is not in the list.")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.arguments), c.reply) << c.command << c.arguments.dump();
  // The longest name accepted, one character under the refused 256.
  EXPECT_EQ(names(call("rename_workspace", edit(a, "name", std::string(255, 'y')))),
            (std::vector<std::string>{std::string(255, 'y')}));
  // Arguments may also come by position: id, name, then schema version.
  EXPECT_EQ(call("rename_workspace", request(core::Json::array({a, "z", 1}))).value()[0]["displayName"], "z")
      << "the array form";
  EXPECT_TRUE(dialogs_.confirmations().empty()) << "no dialog for an unknown workspace";
}

TEST_F(WorkspaceList, RemovalHidesOnlyAfterConfirmationAndKeepsTheRow) {
  const std::string a = add("a");
  const std::string b = add("b");
  // Cancelling is an ordinary answer, false, whereas a dialog that ends without one is an error.
  // Neither hides the workspace, or the third removal would be refused as not in the list.
  dialogs_.confirm_with(false);
  EXPECT_EQ(call("remove_workspace_from_list", about(a)), core::Json(false));
  dialogs_.confirm_with(EndWithoutAnswer{});
  EXPECT_EQ(call("remove_workspace_from_list", about(a)),
            failure("confirmation_failed", "Velmora could not complete the workspace confirmation."));
  dialogs_.confirm_with(true);
  EXPECT_EQ(call("remove_workspace_from_list", about(a)), core::Json(true));

  const std::vector<shell::ConfirmRequest> shown = dialogs_.confirmations();
  // Fatal, because the checks below index into the list.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Remove \"a\" from the list?");
  EXPECT_EQ(shown[0].kind, shell::MessageKind::Info);
  EXPECT_EQ(shown[0].confirm_label, "Remove from list");
  EXPECT_EQ(shown[0].cancel_label, "Cancel");
  EXPECT_EQ(shown[0].text,
            "Project files, saved sessions and chat history are kept. Running sessions continue. Add the same "
            "folder again to restore this entry; for SSH, reconnect with the same host, user, port and folder.");

  // Moving b to the place it already holds changes nothing and is used here to read the list.
  EXPECT_EQ(names(call("move_workspace", edit(b, "toIndex", 0))), (std::vector<std::string>{"b"}));
  EXPECT_EQ(call("remove_workspace_from_list", about(a)),
            failure("invalid_request", "The workspace is not in the list."))
      << "already hidden: refused before any dialog";
  EXPECT_EQ(dialogs_.confirmations().size(), 3u);
  // Getting the same id back shows that the kept row was restored and no second one made.
  EXPECT_EQ(add("a"), a) << "adding the folder again brings the same workspace back";
}

TEST_F(WorkspaceList, TheListStaysUsableWhileARemovalIsBeingConfirmed) {
  const std::string a = add("a");
  const std::string b = add("b");
  dialogs_.confirm_with(KeepOpen{});
  // Started without waiting for its reply, so that this thread can use the list while the dialog
  // is open.
  auto removal = start("remove_workspace_from_list", about(a));
  // Without this wait the checks below could run before the removal reaches its dialog, and would
  // prove nothing.
  ASSERT_TRUE(dialogs_.wait_until_open());
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u);
  // This call could not finish if the pending removal held the list lock. The unconfirmed a is
  // still listed.
  EXPECT_EQ(names(call("move_workspace", edit(b, "toIndex", 0))), (std::vector<std::string>{"b", "a"}));
  dialogs_.answer_open_confirmation(true);
  // The bound turns a stuck removal into a failure, where get alone would block forever.
  ASSERT_EQ(removal.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(removal.get(), core::Json(true));
}

TEST_F(WorkspaceList, RevealShowsTheCanonicalFolderInTheFileManager) {
  const std::string a = add("a");
  services_->workspaces->workspace_desk->folder_opener = opener(0);
  EXPECT_EQ(call("reveal_workspace", about(a)), core::Json(nullptr));
  // The single bar at the end shows that the opener got the folder as its only argument.
  EXPECT_EQ(vz::testing::read_file(dir_ / "opened"), (home_ / "projects" / "a").string() + "|");

  struct Case {
    std::string opener;
    shell::CommandReply reply;
  };
  // An opener that runs but exits with 3 and one that cannot be started are told apart by their
  // error codes.
  const Case cases[] = {
      {opener(3), failure("workspace_reveal_failed", "The file manager could not show this folder. Try again.")},
      {(dir_ / "no-such-opener").string(),
       failure("workspace_reveal_unavailable", "No file manager is available to show this folder.")},
  };
  for (const Case& c : cases) {
    services_->workspaces->workspace_desk->folder_opener = c.opener;
    EXPECT_EQ(call("reveal_workspace", about(a)), c.reply) << c.opener;
  }

  // The opener still names the missing program from the last case, so the answer about the folder
  // shows that the folder is checked before the opener is tried.
  std::filesystem::remove_all(home_ / "projects" / "a");
  EXPECT_EQ(call("reveal_workspace", about(a)),
            failure("workspace_folder_unavailable",
                    "This folder was moved, renamed or deleted, so it can't be shown. Add it again from its new "
                    "location."));
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u);
}

TEST_F(WorkspaceList, CopiesTheWorkspacesPath) {
  const std::string a = add("a");
  EXPECT_EQ(call("copy_workspace_path", about(a)), core::Json((home_ / "projects" / "a").string()));
}

}  // namespace
}  // namespace vz::app::workspaces
