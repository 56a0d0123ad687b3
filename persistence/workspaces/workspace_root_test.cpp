/*
 * Exercises the checks that decide whether a folder may become a workspace, the replies built from
 * their errors, and the path comparison beneath them. The fixture builds a throw-away home with
 * credential folders, projects and links, and its tests pass paths through prepare_enrollment,
 * which resolves them on disk. System folders go to validate_workspace_root as text instead, so
 * they need not exist on the machine. Both kinds of result are flattened to one string by
 * enrollment_outcome, which lets a table row hold just an input and the answer it expects.
 */
#include "persistence/workspaces/workspace_root.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/other_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

namespace fs = std::filesystem;
using Kind = WorkspaceEnrollmentErrorKind;

// What a check answered, as one comparable word: "ok", a plain kind's code,
// or the sentence/kind of an App error.
std::string enrollment_outcome(const std::expected<PreparedEnrollment, WorkspaceEnrollmentError>& result) {
  if (result) return "ok";
  const WorkspaceEnrollmentError& error = result.error();
  // An App error has no code of its own worth comparing here, so an invalid request answers with
  // its sentence. Other App errors get the "app:" prefix, which matches no expected value in the
  // tables, so a stray file system failure shows its text in the failed assertion.
  if (error.kind() == Kind::App) {
    if (error.app_error()->kind() == domain::AppErrorKind::InvalidRequest) {
      return std::string(error.app_error()->sentence());
    }
    return "app:" + error.app_error()->to_string();
  }
  return std::string(error.code());
}

// For validate_workspace_root, which yields no prepared data. There is no App branch here, so an
// App error would show as its code and not as its sentence.
std::string enrollment_outcome(const std::expected<void, WorkspaceEnrollmentError>& result) {
  if (result) return "ok";
  return std::string(result.error().code());
}

// A private tree standing in for a user's disk: <tmp>/home/ann is the home
// folder, with the usual credential folders and some projects.
class WorkspaceRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // create_directories also makes the parents, so rows such as home/ann/.config or
    // home/ann/Library exist without being listed. The names made of spaces, or with spaces around
    // them, are deliberate and must not be trimmed.
    for (const char* folder : {"home/ann/Documents/app",
                               "home/ann/.ssh/keys",
                               "home/ann/.gnupg",
                               "home/ann/.aws",
                               "home/ann/.azure",
                               "home/ann/.kube",
                               "home/ann/AppData/Roaming",
                               "home/ann/Library/Mobile Documents/projects/app",
                               "home/ann/Library/CloudStorage/Drive/app",
                               "home/ann/.sshkeys",
                               "home/ann/.config/gh",
                               "home/ann/.local/share/velmora-zenth/ClaudeAccounts",
                               "home/ann/.local/state",
                               "home/ann/.local/bin-tools",
                               "home/ann/.docker",
                               "home/ann/.password-store",
                               "home/ann/.claude",
                               "home/ann/.codex",
                               "home/ann/   ",
                               "home/ann/ app ",
                               "xdg/config/app",
                               "xdg/data",
                               "elsewhere/project"}) {
      fs::create_directories(tmp_ / folder);
    }
    tmp_.write("home/ann/notes.txt", "notes");
    fs::create_symlink(tmp_ / "home/ann/notes.txt", tmp_ / "home/ann/link-to-file");
    // Leads out of the tree to a real system folder, so it is refused only if the target is judged
    // and not the link's own place under home.
    fs::create_symlink("/etc", tmp_ / "home/ann/etc-link");
    fs::create_symlink(tmp_ / "home/ann/Documents/app", tmp_ / "home/ann/app-link");
    // Each link points at the other, so resolving either one never ends and the system reports
    // ELOOP. Creating a link does not need its target, which is why loop-a can come before loop-b.
    fs::create_symlink(tmp_ / "home/ann/loop-b", tmp_ / "home/ann/loop-a");
    fs::create_symlink(tmp_ / "home/ann/loop-a", tmp_ / "home/ann/loop-b");
    // Has to follow the creation above, because canonical fails on a path that does not exist.
    // Expected roots are built from this resolved form, so they still match when the temporary
    // folder is itself reached through a link.
    home_ = fs::canonical(tmp_ / "home/ann");
  }

  // Leaving out xdg means no configured folders, so only the default locations under home are
  // protected.
  std::expected<PreparedEnrollment, WorkspaceEnrollmentError> prepare(const fs::path& selected,
                                                                      const XdgHomes& xdg = {}) const {
    return prepare_enrollment(selected, home_, xdg);
  }

  vz::testing::TempDir tmp_;
  fs::path home_;
};

TEST_F(WorkspaceRoot, RefusalMatrixOverATree) {
  struct Case {
    std::string relative;  // under the temporary folder
    std::string expected;
  };
  // An empty relative path yields the temporary folder itself, two levels above home/ann, so it
  // falls under the home rule just as home does. Library shows that depth matters: the folder,
  // Mobile Documents and CloudStorage are refused, while a project further down in either of the
  // two is accepted. notes.txt/inside passes through a file and so counts as not a folder, whereas
  // missing has a real parent and counts as missing. The name of 300 bytes is longer than the 255
  // that common file systems allow for one component.
  const std::vector<Case> cases = {
      {"home/ann/Documents/app", "ok"},
      {"home/ann/app-link", "ok"},  // judged by where it leads
      {"home/ann/ app ", "ok"},
      {"home/ann/.sshkeys", "ok"},  // component-wise: not ~/.ssh
      {"home/ann/Library/Mobile Documents/projects/app", "ok"},
      {"home/ann/Library/CloudStorage/Drive/app", "ok"},
      {"home/ann/.local/bin-tools", "ok"},  // beside the data folders, not above them
      {"elsewhere/project", "ok"},
      {"home/ann", "workspace_root_home"},
      {"home", "workspace_root_home"},
      {"", "workspace_root_home"},
      {"home/ann/.ssh", "workspace_root_sensitive"},
      {"home/ann/.ssh/keys", "workspace_root_sensitive"},
      {"home/ann/.gnupg", "workspace_root_sensitive"},
      {"home/ann/.aws", "workspace_root_sensitive"},
      {"home/ann/.azure", "workspace_root_sensitive"},
      {"home/ann/.kube", "workspace_root_sensitive"},
      {"home/ann/AppData/Roaming", "workspace_root_sensitive"},
      {"home/ann/Library", "workspace_root_sensitive"},
      {"home/ann/Library/Mobile Documents", "workspace_root_sensitive"},
      {"home/ann/Library/CloudStorage", "workspace_root_sensitive"},
      {"home/ann/.docker", "workspace_root_sensitive"},
      {"home/ann/.password-store", "workspace_root_sensitive"},
      {"home/ann/.claude", "workspace_root_sensitive"},
      {"home/ann/.codex", "workspace_root_sensitive"},
      {"home/ann/.config", "workspace_root_sensitive"},
      {"home/ann/.config/gh", "workspace_root_sensitive"},
      {"home/ann/.local/share/velmora-zenth/ClaudeAccounts", "workspace_root_sensitive"},
      {"home/ann/.local/state", "workspace_root_sensitive"},
      {"home/ann/.local", "workspace_root_sensitive"},  // holds the data and state folders
      {"home/ann/etc-link", "workspace_root_sensitive"},
      {"home/ann/notes.txt", "workspace_root_not_folder"},
      {"home/ann/link-to-file", "workspace_root_not_folder"},
      {"home/ann/notes.txt/inside", "workspace_root_not_folder"},
      {"home/ann/missing", "workspace_folder_missing"},
      {"home/ann/loop-a", "workspace_folder_unresolvable"},
      {"home/ann/   ", "workspace_root_unsupported_name"},
      {"home/ann/" + std::string(300, 'n'), "workspace_root_unsupported_name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enrollment_outcome(prepare(tmp_.path() / c.relative)), c.expected) << c.relative;
  }
  // The root is also above home, so this answer shows that the check for a bare root comes before
  // the home rule.
  EXPECT_EQ(enrollment_outcome(prepare("/")), "workspace_root_not_folder");
}

TEST_F(WorkspaceRoot, APreparedEnrolmentIsCanonicalAndKeepsTheNameAsItIs) {
  // The dot drops out and Documents is entered and left again, so the path ends at " app "
  // directly under home. Both spaces must survive in the stored root and in the name shown.
  auto prepared = prepare(tmp_.path() / "home/ann/./Documents/../ app ");
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->canonical_root, (home_ / " app ").native());
  EXPECT_EQ(prepared->display_name, " app ");

  // Root and name both come from the link's target: the name is "app" and not "app-link".
  auto through_link = prepare(tmp_.path() / "home/ann/app-link");
  ASSERT_TRUE(through_link.has_value());
  EXPECT_EQ(through_link->canonical_root, (home_ / "Documents/app").native());
  EXPECT_EQ(through_link->display_name, "app");
}

TEST_F(WorkspaceRoot, MalformedPathsAreRefusedBeforeTheFileSystem) {
  // The NUL is appended as a character because a literal holding it would be cut off there when
  // converted to a string. The result is 8 bytes long: 6, the NUL and 1.
  const std::string nul_path = std::string("/tmp/a") + '\0' + "b";
  for (const std::string& path : {std::string(), std::string(4'097, 'a'), nul_path}) {
    // The expected text is the sentence of an InvalidRequest error, not a code. The size is
    // printed because the paths themselves are empty, huge or hold a NUL; 0, 4097 and 8 tell the
    // three apart.
    EXPECT_EQ(enrollment_outcome(prepare(fs::path(path))), "The selected folder is invalid.") << path.size();
  }
  // 4,096 bytes is a path, just one that does not exist.
  EXPECT_EQ(enrollment_outcome(prepare(fs::path("/" + std::string(4'095, 'a')))), "workspace_root_unsupported_name");
}

TEST_F(WorkspaceRoot, AFolderThisAccountCannotTraverseIsUnreadable) {
  // The inner folder has to be made first, since nothing can be created below locked once its
  // permissions are gone.
  fs::create_directories(tmp_ / "locked/project");
  fs::permissions(tmp_ / "locked", fs::perms::none);
  // Gives back a bool instead of asserting, so the same check can run directly or be handed to
  // check_as_unprivileged.
  auto unreadable = [&] {
    return enrollment_outcome(prepare(tmp_ / "locked/project")) == "workspace_folder_unreadable";
  };
  // Permission bits do not hold root back, so under root the direct check would find the project
  // and fail the test. The chown lets the other account enter the temporary folder, while locked
  // stays with root and without permissions, so the refusal comes from locked alone.
  if (::geteuid() == 0) {
    // Root traverses every folder; ask as an account that cannot.
    ASSERT_EQ(::chown(tmp_.path().c_str(), vz::testing::kUnprivilegedId, vz::testing::kUnprivilegedId), 0);
    EXPECT_EQ(vz::testing::check_as_unprivileged(unreadable), true);
  } else {
    EXPECT_TRUE(unreadable());
  }
  // Without this an ordinary account could not remove the tree, because locked still holds a
  // folder it may not reach.
  fs::permissions(tmp_ / "locked", fs::perms::owner_all);
}

TEST_F(WorkspaceRoot, SystemFoldersByTheirText) {
  struct Case {
    const char* root;
    const char* expected;
  };
  // Three patterns are pinned here. /usr/lib and /usr/libexec are refused with all they hold,
  // while /usr/libx merely shares letters with them and passes. /usr, /etc, /opt and /srv are
  // refused themselves, yet the listed folders /usr/local, /etc/myapp, /opt/app and /srv/site
  // below them are accepted. /proc/1 and /boot/efi show folders refused below their top level.
  const Case cases[] = {
      {"/usr/lib", "workspace_root_sensitive"},
      {"/usr/lib/x", "workspace_root_sensitive"},
      {"/usr/libexec/y", "workspace_root_sensitive"},
      {"/usr/libx", "ok"},
      {"/lib/x", "ok"},
      {"/usr", "workspace_root_sensitive"},
      {"/usr/local", "ok"},
      {"/usr/local/src/app", "ok"},
      {"/etc", "workspace_root_sensitive"},
      {"/etc/myapp", "ok"},
      {"/proc/1", "workspace_root_sensitive"},
      {"/dev", "workspace_root_sensitive"},
      {"/boot/efi", "workspace_root_sensitive"},
      {"/opt/app", "ok"},
      {"/srv/site", "ok"},
      {"/mnt/data/project", "ok"},
      {"/tmp", "workspace_root_sensitive"},
      {"/Users", "workspace_root_sensitive"},
      {"/srv", "workspace_root_sensitive"},
      {"/opt", "workspace_root_sensitive"},
      {"/", "workspace_root_not_folder"},
  };
  for (const Case& c : cases) {
    // The test's home lies in the temporary folder (usually under /tmp); a
    // system folder above it is refused by the home rule, which comes first.
    const std::string expected =
        std::string_view(c.root) != "/" && path_within(home_, c.root) ? "workspace_root_home" : c.expected;
    // With a home such as /tmp/t/home/ann, the /tmp row expects workspace_root_home in place of
    // its table value. "/" keeps its own value because the bare root is judged before home. The
    // string_view makes that comparison one of text and not of pointers.
    EXPECT_EQ(enrollment_outcome(validate_workspace_root(c.root, home_, {})), expected) << c.root;
  }
}

TEST_F(WorkspaceRoot, ConfiguredXdgFoldersAndWhatHoldsThemAreRefused) {
  const XdgHomes xdg{.config = tmp_ / "xdg/config", .data = tmp_ / "xdg/data", .state = std::nullopt};
  // These rows cover the three relations to a configured folder: inside it, the folder itself, and
  // a parent that holds it. The next one lies beside them and passes.
  EXPECT_EQ(enrollment_outcome(prepare(tmp_ / "xdg/config/app", xdg)), "workspace_root_sensitive");
  EXPECT_EQ(enrollment_outcome(prepare(tmp_ / "xdg/data", xdg)), "workspace_root_sensitive");
  EXPECT_EQ(enrollment_outcome(prepare(tmp_ / "xdg", xdg)), "workspace_root_sensitive");
  EXPECT_EQ(enrollment_outcome(prepare(tmp_ / "elsewhere/project", xdg)), "ok");
  // A setting of home itself (or above) would refuse every folder; the home
  // rule already covers it, so it is not taken as a data folder.
  const XdgHomes at_home{.config = std::nullopt, .data = home_, .state = tmp_.path()};
  // Documents/app lies inside both home and the temporary folder, so it would be refused as
  // sensitive if either setting were taken at its word.
  EXPECT_EQ(enrollment_outcome(prepare(tmp_ / "home/ann/Documents/app", at_home)), "ok");
  // The defaults under home stay refused whatever the environment says.
  EXPECT_EQ(enrollment_outcome(prepare(tmp_ / "home/ann/.config/gh", xdg)), "workspace_root_sensitive");
}

TEST_F(WorkspaceRoot, AHomeThatCannotBeResolvedFailsEveryCheck) {
  // The selected folder passes in the matrix above, so the failure can only come from the missing
  // home. Without a resolved home the home rule cannot be applied, so the answer is an error and
  // not an acceptance.
  auto result = prepare_enrollment(tmp_ / "elsewhere/project", tmp_ / "no-such-home", {});
  ASSERT_FALSE(result.has_value());
  ASSERT_EQ(result.error().kind(), Kind::App);
  EXPECT_EQ(result.error().app_error()->kind(), domain::AppErrorKind::Filesystem);
  // The user gets a general sentence; neither the path nor the system's reason appears in the
  // reply.
  EXPECT_EQ(to_command_failure(result.error()).error,
            (domain::CommandError{"internal_error", "Velmora could not complete that operation."}));
}

TEST(WorkspaceEnrollmentErrorReply, EveryKindHasItsCodeAndOnlyDriveFailuresAreReported) {
  struct Case {
    WorkspaceEnrollmentError error;
    domain::CommandError reply;
  };
  const std::vector<Case> cases = {
      {WorkspaceEnrollmentError::plain(Kind::RootNotFolder),
       {"workspace_root_not_folder", "Choose a folder rather than a file or a drive root."}},
      {WorkspaceEnrollmentError::plain(Kind::RootHome),
       {"workspace_root_home",
        "Your user folder and the folders above it can't be workspaces, because agents there could reach your saved "
        "sign-ins, keys and app data. Choose or create a project folder inside your user folder instead, such as one "
        "in Documents."}},
      {WorkspaceEnrollmentError::plain(Kind::RootSensitive),
       {"workspace_root_sensitive",
        "Choose a project folder \u2014 credential and app-data folders can't be workspaces."}},
      {WorkspaceEnrollmentError::plain(Kind::RootUnsupportedName),
       {"workspace_root_unsupported_name",
        "That folder's name can't be used here. Choose a folder with a plain name."}},
      {WorkspaceEnrollmentError::plain(Kind::FolderMissing),
       {"workspace_folder_missing", "That folder could not be found. Choose one that still exists."}},
      {WorkspaceEnrollmentError::plain(Kind::FolderUnreadable),
       {"workspace_folder_unreadable", "That folder could not be opened. Check that this account can read it."}},
      {WorkspaceEnrollmentError::unresolvable(std::error_code(ELOOP, std::generic_category())),
       {"workspace_folder_unresolvable",
        "That folder's drive couldn't be read. If it's on a cloud, network or virtual drive, check that the drive is "
        "connected, or choose a folder on a local disk."}},
      {WorkspaceEnrollmentError::app(domain::AppError::invalid_request("The selected folder is invalid.")),
       {"invalid_request", "The selected folder is invalid."}},
  };
  // Gathers reports from all rows, so the comparison after the loop checks their number as well as
  // their content. A report from any row but the unresolvable one would make the list longer and
  // fail the test.
  std::vector<domain::FailureReport> reports;
  for (const Case& c : cases) {
    const domain::CommandFailure failure = to_command_failure(c.error);
    EXPECT_EQ(failure.error, c.reply) << c.reply.code;
    if (failure.report) reports.push_back(*failure.report);
  }
  EXPECT_EQ(reports, std::vector{domain::FailureReport::filesystem(std::error_code(ELOOP, std::generic_category()))});
}

// A path counts as within itself, and a trailing slash changes nothing. /a/bc is not within /a/b
// although the text starts the same, a parent is not within its child, and letter case matters.
TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/", "/a/b"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
  EXPECT_FALSE(path_within("/A/b", "/a/b"));
}

}  // namespace
}  // namespace vz::persistence
