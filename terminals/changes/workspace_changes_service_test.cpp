/*
 * Runs the changes service against real git repositories built in a sandbox, then feeds its record
 * parser, count parser and JSON writer literal input. Each fixture test shapes a repository with
 * git commands and file writes, asks the service for a view or a diff, and compares the answer
 * with values worked out by hand. The coroutines are run to completion one after another, so the
 * order of statements in a test is the order of events. The read and diff helpers share one
 * workspace id, and therefore one slot, so a claim that is still held turns both away.
 */
#include "terminals/changes/workspace_changes_service.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/git_sandbox.hpp"

namespace vz::terminals::changes {
namespace {

namespace fs = std::filesystem;
using vz::testing::error_of;

const core::Uuid kWorkspace = core::Uuid::v4();

// Member order matters: the reaper is built from the clock, and the service from the reaper's
// handle and a path in the sandbox, so the service comes last and is destroyed first. GoogleTest
// makes a new fixture for each test, so no claimed slot carries over from one test to the next.
class WorkspaceChangesTest : public ::testing::Test {
 protected:
  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  std::expected<WorkspaceChangesView, GitFailure> read(const fs::path& root) {
    return await(service_.read_changes(kWorkspace, root.string()));
  }
  // The caller states whether the path is untracked; the flag goes to the service as given.
  std::expected<FileDiffView, GitFailure> diff(const fs::path& root, const std::string& path, bool untracked) {
    return await(service_.read_file_diff(kWorkspace, root.string(), path, untracked));
  }
  // Replaces the whole content and creates missing parent folders. The temporary stream closes at
  // the end of the statement, so a git command on the next line sees the complete file.
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  vz::testing::GitSandbox sandbox_;
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  boost::asio::io_context io_;
  WorkspaceChangesService service_ = WorkspaceChangesService::native(reaper_.handle(), sandbox_ / "git-writes");
};

ChangedFileView file_view(std::string path, ChangeStatus status, bool staged, bool unstaged,
                          std::optional<std::string> old_path = std::nullopt) {
  return ChangedFileView{
      .path = std::move(path), .status = status, .old_path = std::move(old_path), .staged = staged, .unstaged = unstaged};
}

// A folder without a repository is a successful read that yields the default view, not a failure.
// A diff in such a folder does fail, as the last check of the diff test shows.
TEST_F(WorkspaceChangesTest, AFolderOutsideAnyRepository) {
  const fs::path folder = sandbox_ / "plain";
  fs::create_directories(folder);
  auto view = read(folder);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, WorkspaceChangesView{});
}

// The workspace is packages/app, yet paths count from the repository's top and changes outside the
// subfolder are listed too. The prefix tells a caller which part of the paths belongs to the
// workspace.
TEST_F(WorkspaceChangesTest, ASubfolderWorkspaceListsPathsFromTheTop) {
  const fs::path repo = sandbox_.repository("repo");
  write(repo / "packages/app/old.txt", "old\n");
  write(repo / "tracked.txt", "one\n");
  sandbox_.git(repo, "add -A");
  sandbox_.git(repo, "commit -q -m files");
  // The move changes the index and the working tree together, so the rename is staged with nothing
  // left unstaged.
  sandbox_.git(repo, "mv packages/app/old.txt packages/app/new.txt");
  write(repo / "tracked.txt", "two\n");
  sandbox_.git(repo, "add tracked.txt");
  // The index now holds "two" while the working tree holds "three": it differs from the commit on
  // one side and from the file on the other, which sets both flags.
  write(repo / "tracked.txt", "three\n");
  write(repo / "packages/app/fresh.txt", "new\n");

  auto view = read(repo / "packages" / "app");
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->is_repo);
  EXPECT_EQ(view->branch, "main");
  EXPECT_EQ(view->workspace_prefix, "packages/app/");
  EXPECT_EQ(view->upstream, std::nullopt);
  // The vectors compare in order: tracked changes first, then untracked files, as git status
  // prints them.
  EXPECT_EQ(view->files, (std::vector<ChangedFileView>{
                             file_view("packages/app/new.txt", ChangeStatus::Renamed, true, false,
                                       "packages/app/old.txt"),
                             file_view("tracked.txt", ChangeStatus::Modified, true, true),
                             file_view("packages/app/fresh.txt", ChangeStatus::Untracked, false, true),
                         }));
}

TEST_F(WorkspaceChangesTest, BranchNamesDetachedAndUnborn) {
  const fs::path repo = sandbox_.repository("repo");
  const std::string commit = sandbox_.git(repo, "rev-parse --short HEAD");
  sandbox_.git(repo, "checkout -q --detach");
  auto detached = read(repo);
  ASSERT_TRUE(detached.has_value());
  // The captured output ends with a newline, which the expected name must not have: "abc1234\n"
  // has 8 characters and the first 7 are kept.
  EXPECT_EQ(detached->branch, commit.substr(0, commit.size() - 1));

  // Before the first commit HEAD names a branch that does not exist yet. The read still succeeds
  // and lists files, but reports neither a branch nor an upstream.
  const fs::path unborn = sandbox_.empty_repository("unborn");
  write(unborn / "a.txt", "a\n");
  auto empty = read(unborn);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_repo);
  EXPECT_EQ(empty->branch, std::nullopt);
  EXPECT_EQ(empty->upstream, std::nullopt);
  EXPECT_EQ(empty->files, std::vector<ChangedFileView>{file_view("a.txt", ChangeStatus::Untracked, false, true)});
}

TEST_F(WorkspaceChangesTest, CountsAgainstAnUpstreamInABareRepository) {
  const fs::path repo = sandbox_.repository("repo");
  const fs::path bare = sandbox_ / "origin.git";
  sandbox_.git(sandbox_.temp().path(), "init -q --bare '" + bare.string() + "'");
  sandbox_.git(repo, "remote add origin '" + bare.string() + "'");
  sandbox_.git(repo, "push -q -u origin main");
  const fs::path other = sandbox_ / "other";
  sandbox_.git(sandbox_.temp().path(), "clone -q '" + bare.string() + "' '" + other.string() + "'");
  // Empty commits are enough, because the counts are of commits and not of changed files.
  for (int i = 0; i < 2; ++i) sandbox_.git(other, "commit -q --allow-empty -m theirs" + std::to_string(i));
  sandbox_.git(other, "push -q");
  // Git compares with its local copy of the remote branch, so the two pushed commits count as
  // behind only after this fetch.
  sandbox_.git(repo, "fetch -q");
  for (int i = 0; i < 5; ++i) sandbox_.git(repo, "commit -q --allow-empty -m ours" + std::to_string(i));

  auto view = read(repo);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->upstream, (UpstreamCounts{.ahead = 5, .behind = 2}));
}

// Builds three kinds of conflict in one merge: both.txt edited on both sides, added.txt created on
// both with different text, and gone.txt renamed to a different name on each side.
TEST_F(WorkspaceChangesTest, ConflictsOfARealMerge) {
  const fs::path repo = sandbox_.repository("repo");
  write(repo / "both.txt", "base\n");
  write(repo / "gone.txt", "base\n");
  sandbox_.git(repo, "add -A");
  sandbox_.git(repo, "commit -q -m base");
  sandbox_.git(repo, "checkout -q -b side");
  write(repo / "both.txt", "side\n");
  write(repo / "added.txt", "side\n");
  sandbox_.git(repo, "mv gone.txt side-name.txt");
  sandbox_.git(repo, "add -A");
  sandbox_.git(repo, "commit -q -m side");
  sandbox_.git(repo, "checkout -q main");
  write(repo / "both.txt", "main\n");
  write(repo / "added.txt", "main\n");
  sandbox_.git(repo, "mv gone.txt main-name.txt");
  sandbox_.git(repo, "add -A");
  sandbox_.git(repo, "commit -q -m main");
  // Rename detection is forced on because without it gone.txt would merely be deleted on both
  // sides, which merges without conflict. Git merge exits with 1 when it stops on conflicts.
  sandbox_.git(repo, "-c merge.renames=true merge -q side", 1);

  auto view = read(repo);
  ASSERT_TRUE(view.has_value());
  std::map<std::string, ChangedFileView> by_path;
  for (const ChangedFileView& file : view->files) by_path.emplace(file.path, file);
  for (const char* path : {"both.txt", "added.txt", "gone.txt"}) {
    // Checked first because the map's subscript would insert a default view for a missing path and
    // hide the absence.
    ASSERT_TRUE(by_path.contains(path)) << path;
    EXPECT_EQ(by_path[path].status, ChangeStatus::Conflicted) << path;
    EXPECT_FALSE(by_path[path].staged) << path;
    EXPECT_TRUE(by_path[path].unstaged) << path;
  }
}

TEST_F(WorkspaceChangesTest, AStatusThatFailsIsAFailureNotAnEmptyList) {
  const fs::path repo = sandbox_.repository("repo");
  // A real change exists, so an empty list would be a wrong answer as well as a hidden failure.
  write(repo / "README", "changed\n");
  std::ofstream(repo / ".git" / "index", std::ios::trunc) << "not an index";
  EXPECT_EQ(error_of(read(repo)), GitFailure::GitFailed);
  // The claim succeeds only if the failed read gave the slot back.
  EXPECT_TRUE(service_.claim(kWorkspace).has_value()) << "the failed read freed its slot";
}

TEST_F(WorkspaceChangesTest, NoFilterProgramRunsDuringAReadOrADiff) {
  const fs::path repo = sandbox_.repository("repo");
  const fs::path ran = sandbox_ / "filter-ran";
  // The filter leaves a marker file when it runs and passes the content through with cat, so a run
  // would show in the marker and not in the data.
  sandbox_.git(repo, "config filter.lfs.clean 'touch " + ran.string() + "; cat'");
  sandbox_.git(repo, "config filter.lfs.smudge 'touch " + ran.string() + "; cat'");
  sandbox_.git(repo, "config filter.lfs.required true");
  write(repo / ".gitattributes", "*.bin filter=lfs\n");
  write(repo / "data.bin", "payload\n");
  // The setup itself has to add and commit, so the filters are overridden with plain cat for these
  // two commands and leave no marker.
  sandbox_.git(repo, "-c filter.lfs.clean=cat -c filter.lfs.smudge=cat add -A");
  sandbox_.git(repo, "-c filter.lfs.clean=cat -c filter.lfs.smudge=cat commit -q -m data");
  // Git normally runs the clean filter on a changed working file to compare it, so this edit gives
  // both the read and the diff an occasion to start it.
  write(repo / "data.bin", "changed payload\n");
  // Drops any marker left by the setup; one found later can come only from the read or the diff.
  fs::remove(ran);

  auto view = read(repo);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->files, std::vector<ChangedFileView>{file_view("data.bin", ChangeStatus::Modified, false, true)});
  auto changed = diff(repo, "data.bin", false);
  ASSERT_TRUE(changed.has_value());
  EXPECT_FALSE(changed->lines.empty());
  EXPECT_FALSE(fs::exists(ran)) << "the repository's filter program never ran";
}

TEST_F(WorkspaceChangesTest, OneReadAtATimePerWorkspace) {
  const fs::path repo = sandbox_.repository("repo");
  {
    // The claim lasts as long as this object, so the inner block decides when the slot is free
    // again.
    auto held = service_.claim(kWorkspace);
    ASSERT_TRUE(held.has_value());
    // Reads and diffs share the slot, and a second caller is answered Busy at once instead of
    // waiting for the holder.
    EXPECT_EQ(error_of(read(repo)), GitFailure::Busy);
    EXPECT_EQ(error_of(diff(repo, "README", false)), GitFailure::Busy);
    EXPECT_TRUE(await(service_.read_changes(core::Uuid::v4(), repo.string())).has_value()) << "another workspace";
  }
  EXPECT_TRUE(read(repo).has_value()) << "free again once the holder is gone";
}

TEST_F(WorkspaceChangesTest, RootsThatAreNoFolderAndAMissingGit) {
  const fs::path file = sandbox_.temp().write("file", "x");
  // In turn: an empty root, a relative one, a file and an absolute path that does not exist. All
  // get the same failure.
  for (const std::string& root : {std::string(), std::string("relative/folder"), file.string(),
                                 (sandbox_ / "missing").string()}) {
    EXPECT_EQ(error_of(await(service_.read_changes(kWorkspace, root))), GitFailure::WorkspaceMissing) << root;
  }
  EXPECT_TRUE(service_.claim(kWorkspace).has_value()) << "refused roots never take the slot";

  auto without_git = WorkspaceChangesService::with_git(reaper_.handle(), std::nullopt, sandbox_ / "git-writes");
  const fs::path repo = sandbox_.repository("repo");
  // The folder is a real repository, so the missing git is what gets reported. The second round
  // must give the same answer and not Busy, so the first one freed its slot.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_of(await(without_git.read_changes(kWorkspace, repo.string()))), GitFailure::GitUnavailable);
  }
}

TEST_F(WorkspaceChangesTest, DiffsOfTrackedUntrackedAndUnbornFiles) {
  const fs::path repo = sandbox_.repository("repo");
  write(repo / "README", "hello\nmore\n");
  auto tracked = diff(repo, "README", false);
  ASSERT_TRUE(tracked.has_value());
  ASSERT_GE(tracked->lines.size(), 3u);
  EXPECT_EQ(tracked->lines.back(), (DiffLine{DiffLineKind::Added, std::nullopt, 2, "more"}));

  write(repo / "new.txt", "one\ntwo\n");
  // A leading "./" is accepted in the path.
  auto untracked = diff(repo, "./new.txt", true);
  ASSERT_TRUE(untracked.has_value());
  const std::vector<DiffLine> tail = {{DiffLineKind::Hunk, std::nullopt, std::nullopt, "@@ -0,0 +1,2 @@"},
                                      {DiffLineKind::Added, std::nullopt, 1, "one"},
                                      {DiffLineKind::Added, std::nullopt, 2, "two"}};
  ASSERT_GE(untracked->lines.size(), 3u);
  EXPECT_EQ(std::vector<DiffLine>(untracked->lines.end() - 3, untracked->lines.end()), tail);

  const fs::path unborn = sandbox_.empty_repository("unborn");
  write(unborn / "a.txt", "a\n");
  sandbox_.git(unborn, "add a.txt");
  write(unborn / "a.txt", "a\nb\n");
  // There is no commit to compare with, yet the diff succeeds and numbers the appended line as 2.
  auto against_index = diff(unborn, "a.txt", false);
  ASSERT_TRUE(against_index.has_value());
  EXPECT_EQ(against_index->lines.back(), (DiffLine{DiffLineKind::Added, std::nullopt, 2, "b"}));

  fs::create_directories(sandbox_ / "outside");
  write(sandbox_ / "outside" / "secret.txt", "x\n");
  fs::create_directory_symlink(sandbox_ / "outside", repo / "escape");
  // The path looks as if it were inside the repository, but the link leads out of it, so it is
  // refused.
  EXPECT_EQ(error_of(diff(repo, "escape/secret.txt", true)), GitFailure::InvalidPath);
  // A path that reads like a command-line option is refused as well.
  EXPECT_EQ(error_of(diff(repo, "-p", false)), GitFailure::InvalidPath);
  fs::create_directories(sandbox_ / "plain");
  EXPECT_EQ(error_of(diff(sandbox_ / "plain", "a.txt", true)), GitFailure::GitFailed) << "no repository";
}

TEST(StatusRecords, PorcelainAndItsViews) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain C string would end at the first one. The rename
  // takes the following piece as its old path, a path with a space needs no quotes, and "x" is too
  // short to be a record. Seven pieces remain after the split besides old.txt's use, of which five
  // files result: new.txt, a b.txt, the empty path, c and copy.
  const auto files = parse_porcelain_z("R  new.txt\0old.txt\0?? a b.txt\0x\0 M \0UU c\0C  copy"s);
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0], (ChangedFile{"new.txt", "old.txt", U'R', U' '}));
  EXPECT_EQ(files[1], (ChangedFile{"a b.txt", std::nullopt, U'?', U'?'}));
  EXPECT_EQ(files[2], (ChangedFile{"", std::nullopt, U' ', U'M'})) << "a short record is skipped, an empty path kept";
  EXPECT_EQ(files[4], (ChangedFile{"copy", std::nullopt, U'C', U' '})) << "a copy with no record left";
  // The byte FF is not valid UTF-8 and becomes U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(parse_porcelain_z("?? \xFF.txt"s)[0].path, "\xEF\xBF\xBD.txt");
  EXPECT_EQ(parse_porcelain_z("R  new\0"s)[0].old_path, "") << "the empty piece after a final NUL is a record";

  struct Case {
    char32_t x;
    char32_t y;
    ChangeStatus status;
    bool staged;
    bool unstaged;
  };
  // The first letter is the index side, the second the working tree. Conflict pairs are decided
  // before single letters, so D with D is Conflicted and not Deleted. Otherwise the index letter
  // picks the status, as R with M gives Renamed, and the second counts only when the first is
  // blank.
  const std::vector<Case> cases = {
      {U'?', U'?', ChangeStatus::Untracked, false, true},  {U'U', U'U', ChangeStatus::Conflicted, false, true},
      {U'A', U'A', ChangeStatus::Conflicted, false, true}, {U'D', U'D', ChangeStatus::Conflicted, false, true},
      {U'A', U'U', ChangeStatus::Conflicted, false, true}, {U' ', U'M', ChangeStatus::Modified, false, true},
      {U'M', U'M', ChangeStatus::Modified, true, true},    {U' ', U'D', ChangeStatus::Deleted, false, true},
      {U'A', U' ', ChangeStatus::Added, true, false},      {U'R', U'M', ChangeStatus::Renamed, true, true},
      {U'A', U'D', ChangeStatus::Added, true, true},       {U'D', U' ', ChangeStatus::Deleted, true, false},
  };
  for (const Case& c : cases) {
    const ChangedFileView view = ChangedFile{"p", std::nullopt, c.x, c.y}.view();
    // The casts let the message show the two letters, since a char32_t cannot be streamed to a
    // narrow stream.
    EXPECT_EQ(view.status, c.status) << static_cast<char>(c.x) << static_cast<char>(c.y);
    EXPECT_EQ(view.staged, c.staged) << static_cast<char>(c.x) << static_cast<char>(c.y);
    EXPECT_EQ(view.unstaged, c.unstaged) << static_cast<char>(c.x) << static_cast<char>(c.y);
  }

  // The first number is behind and the second ahead, so "2 5" reads as five ahead and two behind.
  EXPECT_EQ(parse_upstream_counts("2\t5\n"), (UpstreamCounts{.ahead = 5, .behind = 2}));
  EXPECT_EQ(parse_upstream_counts("+0 4294967295"), (UpstreamCounts{.ahead = 4'294'967'295u, .behind = 0}));
  // Refused are too few or too many numbers, a minus sign, a letter, and 4294967296, which is one
  // above the largest accepted value just shown.
  for (std::string_view bad : {"", "1", "1 2 3", "1 -2", "4294967296 0", "a 1"}) {
    EXPECT_EQ(parse_upstream_counts(bad), std::nullopt) << bad;
  }
}

// Pins the exact text: key names, their order, the status in lower case, and a missing branch
// written as null instead of being left out.
TEST(StatusRecords, TheViewsJson) {
  WorkspaceChangesView view{.is_repo = true,
                            .branch = std::nullopt,
                            .files = {file_view("b", ChangeStatus::Renamed, true, false, "a")},
                            .workspace_prefix = "sub/",
                            .upstream = UpstreamCounts{.ahead = 1, .behind = 2}};
  auto json = describe(std::type_identity<WorkspaceChangesView>{}).write(view);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->dump(), R"({"isRepo":true,"branch":null,"files":[{"path":"b","status":"renamed","oldPath":"a",)"
                          R"("staged":true,"unstaged":false}],"workspacePrefix":"sub/","upstream":{"ahead":1,"behind":2}})");
}

}  // namespace
}  // namespace vz::terminals::changes
