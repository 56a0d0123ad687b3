/*
 * Exercises enrolment and root resolution against a real database file and real folders in a
 * temporary directory. Most tests call the blocking functions directly, and a few drive the
 * coroutines to completion on an io_context to cover the service path. Rows are often altered with
 * plain SQL between two calls, so that a later read shows whether the second call wrote. The tests
 * on refusals also count rows or read stored values to show that nothing was left behind.
 */
#include "persistence/workspaces/workspace_enrolment.hpp"

#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

namespace fs = std::filesystem;
namespace store = workspace_store;
using domain::AppErrorKind;
using vz::testing::run_to_completion;

class Enrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_);
    ASSERT_TRUE(opened.has_value());
    service_.emplace(std::move(*opened));
    fs::create_directories(dir_ / "home/ann/Documents/app");
    fs::create_directories(dir_ / "home/ann/Documents/other");
    // Roots are stored in canonical form, so home_ is made canonical as well. Otherwise a
    // temporary directory reached through a link would break the path comparisons below.
    home_ = fs::canonical(dir_ / "home/ann");
  }

  const Database& database() const { return service_->database(); }

  // The default id is drawn anew on each call, so a repeated add offers a different id and only
  // the look-up can bring back the first. The empty XdgHomes keeps the machine's environment out
  // of the result.
  std::expected<EnrolledWorkspace, WorkspaceEnrollmentError> add(const fs::path& folder,
                                                                 core::Uuid id = core::Uuid::v4()) {
    return add_workspace(database(), id, folder, home_, {});
  }

  DbResult<fs::path> resolve(const core::Uuid& id) { return resolve_workspace_root(database(), id, home_, {}); }

  // Takes the writer for one statement. Tests that already hold a guard call testing::scalar with
  // their own connection instead of locking a second time.
  std::int64_t scalar(std::string_view sql) {
    auto guard = database().lock().value();
    return testing::scalar(*guard, sql);
  }
  void exec(std::string_view sql) {
    auto guard = database().lock().value();
    testing::exec(*guard, sql);
  }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  // Declared after the directory and the pool, and so destroyed before them: the service is gone
  // before its threads and its database file are.
  std::optional<PersistenceService> service_;
  fs::path home_;
};

TEST_F(Enrolment, AddingAFolderAgainReturnsTheSameWorkspaceTouched) {
  const core::Uuid id = core::Uuid::v4();
  auto first = add(home_ / "Documents/app", id);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->inserted);
  EXPECT_EQ(first->summary.id, id);
  EXPECT_EQ(first->summary.display_name, "app");
  EXPECT_TRUE(first->summary.available);
  EXPECT_EQ(first->summary.created_at_unix_ms, first->summary.last_opened_at_unix_ms);

  // An old time makes the touch visible even if both calls fall within the same millisecond.
  exec("UPDATE workspaces SET last_opened_at_unix_ms = 5");
  // The link has another path but the same canonical root, so it must lead to the existing row and
  // not to a second one.
  fs::create_symlink(home_ / "Documents/app", home_ / "app-link");
  auto again = add(home_ / "app-link");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->inserted);
  EXPECT_EQ(again->summary.id, id);
  EXPECT_GT(again->summary.last_opened_at_unix_ms, 5);
  EXPECT_EQ(scalar("SELECT count(*) FROM workspaces"), 1);
  EXPECT_EQ(scalar("SELECT last_opened_at_unix_ms FROM workspaces"), again->summary.last_opened_at_unix_ms);
}

TEST_F(Enrolment, AddingAHiddenFolderShowsItAgainUnpinnedUnplacedWithItsName) {
  auto first = add(home_ / "Documents/app").value();
  {
    auto guard = database().lock().value();
    ASSERT_TRUE(store::rename(*guard, first.summary.id, "Shop").has_value());
    ASSERT_TRUE(store::set_pinned(*guard, first.summary.id, true).has_value());
    ASSERT_TRUE(store::move_to(*guard, first.summary.id, 0).has_value());
    ASSERT_TRUE(store::hide_from_list(*guard, first.summary.id).has_value());
  }
  auto again = add(home_ / "Documents/app").value();
  EXPECT_EQ(again.summary.display_name, "Shop");
  // existing_row reads the pin before its update and never changes it, so false here shows that
  // the pin was already cleared before the folder was added again.
  EXPECT_FALSE(again.summary.pinned);
  EXPECT_EQ(scalar("SELECT count(*) FROM workspaces WHERE hidden_from_list = 0 AND rail_order IS NULL"), 1);
}

TEST_F(Enrolment, AdoptingLeavesAnExistingRowAsItIs) {
  auto first = add(home_ / "Documents/app").value();
  {
    auto guard = database().lock().value();
    ASSERT_TRUE(store::hide_from_list(*guard, first.summary.id).has_value());
  }
  exec("UPDATE workspaces SET last_opened_at_unix_ms = 5");
  auto adopted = adopt_workspace(database(), core::Uuid::v4(), home_ / "Documents/app", home_, {});
  ASSERT_TRUE(adopted.has_value());
  EXPECT_FALSE(adopted->inserted);
  EXPECT_EQ(adopted->summary.id, first.summary.id);
  EXPECT_EQ(adopted->summary.last_opened_at_unix_ms, 5);
  // Packs two checks into one number: still hidden gives 10 and the unchanged time gives 1,
  // together 11. A touched row would give 0, and one that was only shown again would give 1.
  EXPECT_EQ(scalar("SELECT hidden_from_list * 10 + (last_opened_at_unix_ms = 5) FROM workspaces"), 11);

  const core::Uuid fresh = core::Uuid::v4();
  auto inserted = adopt_workspace(database(), fresh, home_ / "Documents/other", home_, {});
  ASSERT_TRUE(inserted.has_value());
  EXPECT_TRUE(inserted->inserted);
  EXPECT_EQ(inserted->summary.id, fresh);
}

TEST_F(Enrolment, ARefusedFolderWritesNothing) {
  // The home folder itself is refused while the path is being prepared, before any row could be
  // written.
  auto refused = add(home_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), WorkspaceEnrollmentErrorKind::RootHome);
  EXPECT_EQ(scalar("SELECT count(*) FROM workspaces"), 0);
}

TEST_F(Enrolment, TheServiceDrawsTheIdAndKeepsAnExistingOne) {
  auto first = run_to_completion(io_, add_workspace(*service_, home_ / "Documents/app", home_));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->inserted);
  auto second = run_to_completion(io_, add_workspace(*service_, home_ / "Documents/app", home_));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->summary.id, first->summary.id);
  auto refused = run_to_completion(io_, add_workspace(*service_, "", home_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_command_failure(refused.error()).error,
            (domain::CommandError{"invalid_request", "The selected folder is invalid."}));
}

// --- SSH --------------------------------------------------------------------

SshWorkspace remote(std::string folder, std::optional<fs::path> identity = std::nullopt) {
  // Host, user name and port are fixed, so in these tests the folder alone decides whether two
  // descriptions name the same workspace.
  return SshWorkspace{"build.example", "ann", std::move(folder), 22, std::move(identity), {}};
}

TEST_F(Enrolment, SshEnrolmentRefreshesTheMatchingRowEvenWhenHidden) {
  auto guard = database().lock().value();
  auto first = store::enroll_ssh(*guard, remote("/srv/app/"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->display_name, "app");
  EXPECT_TRUE(first->available);
  ASSERT_TRUE(store::rename(*guard, first->id, "Build box").has_value());
  ASSERT_TRUE(store::hide_from_list(*guard, first->id).has_value());
  testing::exec(*guard, "UPDATE workspaces SET last_opened_at_unix_ms = 5");

  // The identity file and the agents differ from the first call, but neither is part of the match.
  // The row must therefore keep its id while the stored record is replaced as a whole, which the
  // load_ssh comparison below confirms.
  SshWorkspace updated = remote("/srv/app/", "/home/ann/.ssh/id_ed25519");
  updated.agents = {"codex"};
  auto again = store::enroll_ssh(*guard, updated);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->display_name, "Build box");
  EXPECT_GT(again->last_opened_at_unix_ms, 5);
  EXPECT_EQ(again->created_at_unix_ms, first->created_at_unix_ms);
  EXPECT_EQ(again->ssh->agents, std::vector<std::string>{"codex"});
  EXPECT_EQ(load_ssh(*guard, first->id).value(), updated);
  EXPECT_EQ(testing::text_scalar(*guard, "SELECT canonical_root FROM workspaces"),
            "ssh-workspace:" + first->id.to_string());

  // Another spelling of the folder is another workspace.
  auto other = store::enroll_ssh(*guard, remote("/home/ann/app"));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->id, first->id);
}

TEST_F(Enrolment, SshRefusalsWriteNothing) {
  auto guard = database().lock().value();
  struct Case {
    SshWorkspace workspace;
    std::string sentence;
  };
  SshWorkspace bad_port = remote("/srv/app");
  bad_port.port = 0;
  // The first two folders have no usable last segment, the third has one of 256 bytes, the first
  // length refused. The port case has a valid folder name, so its refusal comes from the
  // description itself.
  const Case cases[] = {
      {remote("/"), "Choose a project folder."},
      {remote("~/"), "Choose a project folder."},
      {remote("/srv/" + std::string(256, 'a')), "The folder name is too long."},
      {bad_port, "The SSH workspace is invalid."},
  };
  for (const Case& c : cases) {
    auto refused = store::enroll_ssh(*guard, c.workspace);
    ASSERT_FALSE(refused.has_value()) << c.workspace.folder;
    EXPECT_EQ(refused.error().sentence(), c.sentence) << c.workspace.folder;
  }
  // One byte under the limit is accepted. This is also the single row that the counts here and
  // after the oversized record refer to.
  EXPECT_TRUE(store::enroll_ssh(*guard, remote("/srv/" + std::string(255, 'a'))).has_value());
  EXPECT_EQ(testing::scalar(*guard, "SELECT count(*) FROM workspaces"), 1);

  // A record the table cannot hold surfaces as a database failure.
  auto oversized = store::enroll_ssh(*guard, remote("/srv/big", "/" + std::string(20'000, 'k')));
  // The identity path is 20,001 bytes long while the folder name is fine, so the name check passes
  // and the failure comes from the database. The uncommitted transaction leaves the count at 1.
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().kind(), AppErrorKind::Database);
  EXPECT_EQ(testing::scalar(*guard, "SELECT count(*) FROM workspaces"), 1);
}

TEST_F(Enrolment, NotSavedMeansNothingWasWritten) {
  auto guard = database().lock().value();
  auto first = store::enroll_ssh(*guard, remote("/srv/app")).value();
  testing::exec(*guard, "UPDATE workspaces SET last_opened_at_unix_ms = 5");
  // Something that hides every SSH row as soon as it is written, so the read
  // back cannot find it.
  testing::exec(*guard,
                "CREATE TEMP TRIGGER hide_inserted AFTER INSERT ON main.workspaces BEGIN "
                "UPDATE workspaces SET hidden_from_list = 1 WHERE id = NEW.id; END; "
                "CREATE TEMP TRIGGER hide_updated AFTER UPDATE OF ssh_json ON main.workspaces BEGIN "
                "UPDATE workspaces SET hidden_from_list = 1 WHERE id = NEW.id; END");
  // The two descriptions cover both branches of the upsert: "/srv/new" inserts, and "/srv/app"
  // with another identity matches the first row and updates it. Each trigger sets the hidden flag
  // after the upsert has cleared it, so the list read inside the transaction lacks the row. The
  // triggers' own update doesn't name ssh_json and so doesn't fire the second one again.
  for (const SshWorkspace& workspace : {remote("/srv/new"), remote("/srv/app", "/k")}) {
    auto refused = store::enroll_ssh(*guard, workspace);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().sentence(), "The SSH workspace was not saved.");
  }
  // The connection is used again after each refusal, so no transaction may stay open on it. The
  // count shows that the insert was undone; the time of 5 and the old record show the same for the
  // update.
  EXPECT_FALSE(guard->in_transaction());
  EXPECT_EQ(testing::scalar(*guard, "SELECT count(*) FROM workspaces"), 1);
  EXPECT_EQ(testing::scalar(*guard, "SELECT last_opened_at_unix_ms FROM workspaces"), 5);
  EXPECT_EQ(load_ssh(*guard, first.id).value(), remote("/srv/app"));
}

TEST_F(Enrolment, TheServiceAddsSshWorkspaces) {
  auto added = run_to_completion(io_, add_ssh_workspace(*service_, remote("~/project")));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->display_name, "project");
  // Reading the record back by id and finding the id by record must agree, both through the
  // service.
  auto resolved = run_to_completion(io_, resolve_ssh_workspace(*service_, added->id));
  EXPECT_EQ(resolved.value(), remote("~/project"));
  EXPECT_EQ(run_to_completion(io_, find_ssh_workspace(*service_, remote("~/project"))).value(), added->id);
}

// --- Root resolution --------------------------------------------------------

TEST_F(Enrolment, ResolutionGivesTheCanonicalRootOfLocalWorkspacesOnly) {
  auto local = add(home_ / "Documents/app").value();
  EXPECT_EQ(resolve(local.summary.id).value(), home_ / "Documents/app");
  {
    auto guard = database().lock().value();
    ASSERT_TRUE(store::hide_from_list(*guard, local.summary.id).has_value());
  }
  EXPECT_EQ(resolve(local.summary.id).value(), home_ / "Documents/app");  // hidden ones too

  auto ssh = run_to_completion(io_, add_ssh_workspace(*service_, remote("~/project"))).value();
  // One id belongs to an SSH row and the other to no row at all. Both get the same sentence,
  // because the query accepts local rows only.
  for (const core::Uuid& id : {ssh.id, core::Uuid::v4()}) {
    auto refused = resolve(id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().sentence(), "The workspace does not exist.");
  }
  // Unlike the fixture's helper, this overload reads the XDG folders from the process environment.
  auto through_service = run_to_completion(io_, resolve_workspace_root(*service_, local.summary.id, home_));
  EXPECT_EQ(through_service.value(), home_ / "Documents/app");
}

// Three ways to lose a root. The deleted folder fails when its path is made canonical. The other
// two still lead to existing folders, through links, and are caught only by the comparison with
// the stored root. "app" and "App" are enrolled side by side, so the test needs a file system that
// tells letter case apart.
TEST_F(Enrolment, AFolderThatIsGoneOrElsewhereIsMissing) {
  auto deleted = add(home_ / "Documents/app").value();
  auto swapped = add(home_ / "Documents/other").value();
  fs::create_directories(home_ / "Documents/App");
  auto case_link = add(home_ / "Documents/App").value();

  fs::remove(home_ / "Documents/app");
  // The folder replaced by a link to another folder.
  fs::create_directories(home_ / "Documents/elsewhere");
  fs::remove(home_ / "Documents/other");
  fs::create_symlink(home_ / "Documents/elsewhere", home_ / "Documents/other");
  // A link whose name differs from its target only in letter case: another
  // folder on this system, not the same one.
  fs::remove(home_ / "Documents/App");
  fs::create_directories(home_ / "Documents/APP");
  fs::create_symlink(home_ / "Documents/APP", home_ / "Documents/App");

  for (const auto& enrolled : {deleted, swapped, case_link}) {
    auto refused = resolve(enrolled.summary.id);
    ASSERT_FALSE(refused.has_value()) << enrolled.summary.display_name;
    EXPECT_EQ(refused.error().kind(), AppErrorKind::WorkspaceMissing) << enrolled.summary.display_name;
  }
}

TEST_F(Enrolment, AFolderWhosePathLostItsSearchPermissionIsMissing) {
  // Permission bits don't stop root from searching a folder, so the refusal could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root traverses every folder";
  auto enrolled = add(home_ / "Documents/app").value();
  // Without search permission on the parent, making the path canonical fails with EACCES although
  // the folder still exists.
  fs::permissions(home_ / "Documents", fs::perms::none);
  auto refused = resolve(enrolled.summary.id);
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // a folder that the clean-up of the temporary directory can't enter.
  fs::permissions(home_ / "Documents", fs::perms::owner_all);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppErrorKind::WorkspaceMissing);
}

TEST_F(Enrolment, ARootThatBecameForbiddenIsRefusedWithTheRulesSentence) {
  auto enrolled = add(home_ / "Documents/app").value();
  // The same folder judged for a user whose home lies inside it.
  fs::create_directories(home_ / "Documents/app/inner-home");
  // Nothing on disk has moved, so the path checks pass and only the rules can refuse. The root is
  // now an ancestor of the home passed in.
  auto refused = resolve_workspace_root(database(), enrolled.summary.id, home_ / "Documents/app/inner-home", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AppErrorKind::InvalidRequest);
  EXPECT_EQ(refused.error().sentence(),
            WorkspaceEnrollmentError::plain(WorkspaceEnrollmentErrorKind::RootHome).message());

  // Here the home is the usual one, and the enrolled folder lies inside the data folder instead.
  // The refusal shows that the XDG folders given to this call are judged too.
  const XdgHomes data_here{.config = std::nullopt, .data = home_ / "Documents", .state = std::nullopt};
  auto sensitive = resolve_workspace_root(database(), enrolled.summary.id, home_, data_here);
  ASSERT_FALSE(sensitive.has_value());
  EXPECT_EQ(sensitive.error().sentence(),
            "Choose a project folder \u2014 credential and app-data folders can't be workspaces.");
}

}  // namespace
}  // namespace vz::persistence
