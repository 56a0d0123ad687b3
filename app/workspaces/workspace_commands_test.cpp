// Adding a workspace through the program's dispatcher, with a real main
// database and the folder picker and message dialog scripted.

#include "terminals/workspaces/workspace_commands.hpp"

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "app/workspaces/workspace_test_support.hpp"
#include "libs/core/clock.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "terminals/workspaces/workspaces_module.hpp"
#include "tests/support/async_test.hpp"

namespace vz::app::workspaces {
namespace {

using namespace testing;

// The smallest request the command accepts: the schema version is its one field, and 1 is a
// version it supports.
const core::Json kAdd = testing::request({{"supportedSchemaVersion", 1}});

// Adds a view of the stored list to the command fixture, so a test can compare what the command
// answered with what was written.
class AddWorkspace : public WorkspaceCommandFixture {
 protected:
  // The listed workspaces, as the first screen would show them.
  std::vector<domain::WorkspaceSummary> listed() {
    // Reads the list from persistence and not through a command, so the check does not rest on the
    // dispatcher. A failed read is recorded as a test failure before the empty list is returned;
    // otherwise it would pass for "nothing stored".
    auto list = vz::testing::run_to_completion(persistence::listed_workspaces(services_->persistence));
    EXPECT_TRUE(list.has_value());
    return list.value_or(std::vector<domain::WorkspaceSummary>{});
  }
};

TEST_F(AddWorkspace, EnrolsThePickedFolderOnceAndAnswersNullWhenCancelled) {
  const std::filesystem::path alpha = project("alpha");
  dialogs_.pick(Cancel{});
  // Cancelling is a success that carries null, not an error: comparing with a Json value holds
  // only when the reply has a value.
  EXPECT_EQ(call("add_workspace", kAdd), core::Json(nullptr));
  EXPECT_TRUE(listed().empty());

  dialogs_.pick(folder(alpha));
  auto added = call("add_workspace", kAdd);
  ASSERT_TRUE(added.has_value()) << added.error().dump();
  EXPECT_EQ((*added)["displayName"], "alpha");
  EXPECT_EQ((*added)["available"], true);
  EXPECT_EQ((*added)["pinned"], false);
  ASSERT_EQ(listed().size(), 1u);

  // The same folder again, through a file URI and a link: the same row.
  std::filesystem::create_directory_symlink(alpha, home_ / "alpha-link");
  // The link resolves to projects/alpha, so the folder's real location decides whether a workspace
  // is already listed, not the path as picked. The repeated add answers with the existing id and
  // is no error.
  dialogs_.pick(uri("file://" + (home_ / "alpha-link").string()));
  auto again = call("add_workspace", kAdd);
  ASSERT_TRUE(again.has_value()) << again.error().dump();
  EXPECT_EQ((*again)["id"], (*added)["id"]);
  EXPECT_EQ(listed().size(), 1u);

  // Three pickers for three calls: the cancelled one, the first add and the repeated add. An
  // ordinary project folder brings up no confirmation, and no shared holder of the gate is left
  // once the replies are in.
  const std::vector<shell::FileDialogOptions> pickers = dialogs_.pickers();
  ASSERT_EQ(pickers.size(), 3u);
  EXPECT_EQ(pickers[0].title, "Add Workspace");
  EXPECT_TRUE(dialogs_.confirmations().empty());
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u);
}

TEST_F(AddWorkspace, AnswersEachRefusalWithItsOwnCode) {
  const std::filesystem::path spaced = project("with space");
  // The folder has to exist, or the last case would be refused as missing instead of sensitive.
  // Picking keys and not .ssh itself shows that the refusal also reaches folders below it.
  std::filesystem::create_directories(home_ / ".ssh" / "keys");
  struct Case {
    PickerAnswer picked;
    shell::CommandReply reply;
  };
  // The cases cover a foreign scheme, a file URI naming another host, a picker that ends without
  // answering, a folder that was never created and a credential folder. Unlike Cancel, which
  // answers null, a picker without an answer is a failure.
  const Case cases[] = {
      {uri("smb://server/share/project"),
       failure("workspace_root_not_local",
               "Choose a folder on this computer rather than a network or cloud location.")},
      {uri("file://otherhost/srv/project"),
       failure("workspace_root_not_local",
               "Choose a folder on this computer rather than a network or cloud location.")},
      {EndWithoutAnswer{}, failure("workspace_picker_failed", "The workspace picker could not be completed.")},
      {folder(home_ / "projects" / "missing"),
       failure("workspace_folder_missing", "That folder could not be found. Choose one that still exists.")},
      {folder(home_ / ".ssh" / "keys"),
       failure("workspace_root_sensitive",
               "Choose a project folder \u2014 credential and app-data folders can't be workspaces.")},
  };
  for (const Case& c : cases) {
    dialogs_.pick(c.picked);
    EXPECT_EQ(call("add_workspace", kAdd), c.reply);
  }
  EXPECT_TRUE(listed().empty()) << "nothing is written on any refusal";

  // A good pick after five refusals shows that they leave the command usable. The name proves the
  // decoding: with%20space in the URI becomes the folder "with space" made at the top of the test.
  dialogs_.pick(uri("file://" + (home_ / "projects" / "with%20space").string()));
  auto added = call("add_workspace", kAdd);
  ASSERT_TRUE(added.has_value()) << added.error().dump();
  EXPECT_EQ((*added)["displayName"], "with space");
  (void)spaced;
}

TEST_F(AddWorkspace, RefusesANewerSchemaAndOtherSurfacesBeforeAnyPicker) {
  // No picker answer is scripted for these three requests, because the version, the calling
  // surface and the unknown field are each refused before a dialog is shown.
  EXPECT_EQ(call("add_workspace", request({{"supportedSchemaVersion", 2}})),
            failure("unsupported_schema", "This state was written by a newer Velmora build."));
  EXPECT_EQ(call("add_workspace", kAdd, "browser-pane"),
            failure("invalid_request", "This request is not allowed from this surface."));
  EXPECT_EQ(call("add_workspace", request({{"supportedSchemaVersion", 1}, {"extra", 1}})).error()["code"],
            "invalid_request");
  dialogs_.pick(Cancel{});
  // Fields may also come by position: the array [1] gives the first and only field,
  // supportedSchemaVersion, the value 1.
  EXPECT_EQ(call("add_workspace", core::Json{{"request", core::Json::array({1})}}), core::Json(nullptr))
      << "the array form reads";
  // The one picker belongs to the array request above, so the three refused requests opened none.
  EXPECT_EQ(dialogs_.pickers().size(), 1u);
}

TEST_F(AddWorkspace, TheUserFolderIsExplainedOnceWithOneMorePickerInsideIt) {
  const std::filesystem::path beta = project("beta");
  // Cancel at the explanation.
  dialogs_.pick(folder(home_));
  // Picker and confirmation answers are scripted before the call, in the order the command will
  // ask for them. Declining the explanation gives the same null reply as cancelling the picker.
  dialogs_.confirm_with(false);
  EXPECT_EQ(call("add_workspace", kAdd), core::Json(nullptr));
  // A dialog that ends without answering counts as Cancel.
  dialogs_.pick(folder(home_));
  dialogs_.confirm_with(EndWithoutAnswer{});
  EXPECT_EQ(call("add_workspace", kAdd), core::Json(nullptr));
  // OK, then the user folder again: the refusal, no second explanation.
  dialogs_.pick(folder(home_));
  dialogs_.confirm_with(true);
  dialogs_.pick(folder(home_));
  EXPECT_EQ(call("add_workspace", kAdd).error()["code"], "workspace_root_home");
  // OK, then a project folder: enrolled.
  dialogs_.pick(folder(dir_.path()));
  dialogs_.confirm_with(true);
  dialogs_.pick(folder(beta));
  auto added = call("add_workspace", kAdd);
  ASSERT_TRUE(added.has_value()) << added.error().dump();
  EXPECT_EQ((*added)["displayName"], "beta");

  const std::vector<shell::ConfirmRequest> shown = dialogs_.confirmations();
  // The four calls each explain once. The pickers number 1 + 1 + 2 + 2 = 6, because only the two
  // calls that were answered with OK open a second one.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].kind, shell::MessageKind::Info);
  EXPECT_EQ(shown[0].title, "Choose a project folder instead");
  EXPECT_EQ(shown[0].text,
            "Your user folder and the folders above it can't be workspaces. Agents can read and change everything "
            "in a workspace, and your user folder also holds your saved sign-ins, keys and app data.\n\nChoose or "
            "create a project folder inside your user folder instead, such as one in Documents.");
  EXPECT_EQ(shown[0].confirm_label, "Choose a project folder\u2026");
  EXPECT_EQ(shown[0].cancel_label, "Cancel");
  const std::vector<shell::FileDialogOptions> pickers = dialogs_.pickers();
  ASSERT_EQ(pickers.size(), 6u);
  // Index 3 is the second picker of the third call, after one picker in each of the first two
  // calls and the third call's own first. It has its own title and opens in the user folder.
  EXPECT_EQ(pickers[3].title, "Choose a project folder inside your user folder");
  EXPECT_EQ(pickers[3].starting_folder, home_);
}

TEST_F(AddWorkspace, OnlyOneWorkspaceDialogAtATimeAndNoEffectWhileItIsOpen) {
  // Leaves the picker open, so the command stays suspended in the middle while the test looks at
  // the locks and sends other commands.
  dialogs_.pick(KeepOpen{});
  auto first = start("add_workspace", kAdd);
  // Waits for the dialog to be really open; checking earlier could find the locks free only
  // because the command had not got that far.
  ASSERT_TRUE(dialogs_.wait_until_open());
  EXPECT_EQ(services_->account->authenticated_resources->gate().shared_holders(), 0u)
      << "no effect while the picker is open";
  EXPECT_TRUE(services_->workspaces->workspace_desk->list_lock.try_lock()) << "nor the list lock";
  EXPECT_EQ(call("add_workspace", kAdd),
            failure("workspace_picker_busy", "Finish the open workspace picker before trying again."));
  // A random id that matches no listed workspace. The busy answer therefore shows that the open
  // dialog is checked before the workspace is looked up. Adding and removing share the code
  // workspace_picker_busy but word the message differently.
  const std::string some_id = core::Uuid::v4().to_string();
  EXPECT_EQ(call("remove_workspace_from_list", request({{"workspaceId", some_id}, {"supportedSchemaVersion", 1}})),
            failure("workspace_picker_busy", "Finish the open workspace dialog before trying again."));
  dialogs_.answer_open_picker(folder(project("gamma")));
  // The wait is bounded so that a command that never finishes fails here instead of blocking for
  // good in get().
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  auto added = first.get();
  ASSERT_TRUE(added.has_value()) << added.error().dump();
  EXPECT_EQ((*added)["displayName"], "gamma");
  // The lock went with the answer.
  dialogs_.pick(Cancel{});
  EXPECT_EQ(call("add_workspace", kAdd), core::Json(nullptr));
}

// Over a database whose rows are stamped by a manual clock, so that "added
// last" does not depend on two enrolments landing in different milliseconds.
class AddWorkspaceStart : public AddWorkspace {
 protected:
  // Replaces the base set-up without calling it, because the database must be opened with the
  // manual clock from the start. The dialogs are scripted and home_ is read only after the new
  // services are published, since both belong to those services.
  void SetUp() override {
    persistence::DatabaseOpenOptions options;
    options.clock = clock_;
    auto database =
        persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool(), options);
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
    use_scripted_dialogs();
    home_ = services_->folders.home;
  }

  // Where the next "Add Workspace" picker opens (the user cancels it).
  std::optional<std::filesystem::path> next_start() {
    // Observes by running the command itself. The cancel keeps the list unchanged, so this can be
    // called between adds without affecting the next answer.
    dialogs_.pick(Cancel{});
    EXPECT_EQ(call("add_workspace", kAdd), core::Json(nullptr));
    const auto pickers = dialogs_.pickers();
    return pickers.empty() ? std::nullopt : pickers.back().starting_folder;
  }

  void add(const std::filesystem::path& folder) {
    // Moves the clock before enrolling, so each workspace added here gets a later stamp than the
    // one before.
    clock_->advance(1s);
    // The parameter hides the helper of the same name, hence the qualified call.
    dialogs_.pick(testing::folder(folder));
    auto added = call("add_workspace", kAdd);
    ASSERT_TRUE(added.has_value()) << added.error().dump();
  }

  // Shared with the database, so advancing it here changes the stamps of later rows. It is
  // initialised with the fixture object and so exists before SetUp hands it over.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
};

// The picker starts in the parent of the newest local workspace: projects after alpha, then work
// after beta.
TEST_F(AddWorkspaceStart, ThePickerOpensBesideTheWorkspaceAddedLastElseInTheUserFolder) {
  EXPECT_EQ(next_start(), home_) << "no workspace yet";

  add(project("alpha"));
  EXPECT_EQ(next_start(), home_ / "projects");

  std::filesystem::create_directories(home_ / "work" / "beta");
  add(home_ / "work" / "beta");
  EXPECT_EQ(next_start(), home_ / "work");

  // A remote workspace has no folder on this computer to start beside, even
  // when a local folder of the same name exists.
  std::filesystem::create_directories(dir_ / "remote" / "project");
  // Makes the remote row the newest of all. The start staying at work then shows that remote rows
  // are passed over, not merely that this one is older.
  clock_->advance(1s);
  auto remote = vz::testing::run_to_completion(persistence::add_ssh_workspace(
      services_->persistence, persistence::SshWorkspace{.host = "build.example",
                                                        .username = {},
                                                        .folder = (dir_ / "remote" / "project").string(),
                                                        .port = 22,
                                                        .identity_file = {},
                                                        .agents = {}}));
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(next_start(), home_ / "work");

  // The folder beside it is gone: the user folder.
  std::filesystem::remove_all(home_ / "work");
  // Beta is still the local workspace added last, but its parent is gone. The start falls back to
  // the user folder and not to projects, the parent of the older alpha.
  EXPECT_EQ(next_start(), home_);
}

TEST(PickedLocation, OnlyPathsAndFileUrisOfThisComputerAreLocal) {
  struct Case {
    shell::PickedLocation picked;
    std::optional<std::filesystem::path> local;
  };
  // The scheme is matched without regard to case, and localhost counts as this computer. Escapes
  // are decoded as bytes, so %E2%9C%93 becomes one UTF-8 character. An encoded NUL, a cut-off
  // escape (%4), non-hex digits (%zz) and a bare question mark are refused outright, while a plus
  // sign stays a plus and does not become a space.
  const Case cases[] = {
      {testing::folder("/srv/a"), "/srv/a"},
      {testing::uri("file:///srv/a%20b"), "/srv/a b"},
      {testing::uri("FILE://localhost/srv/x"), "/srv/x"},
      {testing::uri("file:///srv/%E2%9C%93"), "/srv/\u2713"},
      {testing::uri("file:///srv/%00x"), std::nullopt},
      {testing::uri("file:///srv/%4"), std::nullopt},
      {testing::uri("file:///srv/a%zzb"), std::nullopt},
      {testing::uri("file:///srv/a+b"), "/srv/a+b"},
      {testing::uri("file:///srv/a?b"), std::nullopt},
      {testing::uri("file://nas/srv"), std::nullopt},
      {testing::uri("sftp://host/srv"), std::nullopt},
      {testing::uri(""), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(terminals::workspaces::local_folder_of(c.picked), c.local) << c.picked.uri;
}

}  // namespace
}  // namespace vz::app::workspaces
