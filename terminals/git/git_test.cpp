/*
 * Exercises the git operations against real repositories and their pure helpers against tables of
 * text. The fixture owns a sandbox, a child reaper and an io_context; a test prepares a repository
 * with the sandbox's git, then drives the coroutine under test to its end through await. Failures
 * are compared by their exact sentence, taken out by message_of, so rewording a sentence in the
 * implementation breaks tests here. Several tests rely on step order: a marker file is first shown
 * to be absent, then shown to appear, and folders or links made in one step are the starting state
 * of the next.
 */
#include "terminals/git/git.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/git_sandbox.hpp"

namespace vz::tasks::execution::git {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT rather than ASSERT because ASSERT returns void and cannot stand in a function that
// returns a string. On an unexpected success the empty string is returned, so error() is not read
// on a result that holds a value and the caller's comparison fails as well.
std::string message_of(const auto& result) {
  EXPECT_FALSE(result.has_value()) << "expected a failure";
  return result.has_value() ? std::string() : std::string(result.error().text());
}

// Real repositories in a temporary folder, with a home of their own so that
// the user's git configuration never takes part.
class TaskGitTest : public ::testing::Test {
 protected:
  // git in the test's own environment; a failure fails the test.
  std::string git(const fs::path& folder, const std::string& arguments) { return sandbox_.git(folder, arguments); }
  fs::path repository(const std::string& name, const std::string& init_options = "") {
    return sandbox_.repository(name, init_options);
  }

  // Blocks the test until the coroutine has finished on io_, so the steps of a test run strictly
  // one after another.
  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }

  // Members are built in the order they are declared: temp_ is taken from sandbox_, and reaper_ is
  // built from clock_. Moving either above its source would read an object that does not exist
  // yet. Destruction runs the other way, so the sandbox outlives the reaper and the io_context.
  vz::testing::GitSandbox sandbox_;
  const fs::path temp_ = sandbox_.temp().path();
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  boost::asio::io_context io_;
};

// Three outcomes are kept apart: a command that works, a git that ran and exited with an error
// (still a value), and a git that could not be run at all (an error sentence).
TEST_F(TaskGitTest, RunPutsItsSettingFirstAndReportsWhatCouldNotRun) {
  const fs::path repo = repository("repo");
  // The repository says true and the command line says false. With --show-scope git names where
  // the winning value came from, so "command\tfalse" proves both that the setting was passed and
  // that it beats the repository's own.
  git(repo, "config core.fsmonitor true");
  auto output = await(run(reaper_.handle(), repo, {"config", "--show-scope", "--get", "core.fsmonitor"}));
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(succeeded(*output));
  EXPECT_EQ(output->stdout_bytes, "command\tfalse\n");

  auto failing = await(run(reaper_.handle(), repo, {"rev-parse", "--verify", "no-such-ref"}));
  ASSERT_TRUE(failing.has_value()) << "an unsuccessful git is the caller's to judge";
  EXPECT_FALSE(succeeded(*failing));

  // The folder does not exist, so there is no exit status to hand back and the result is the error
  // side.
  EXPECT_EQ(message_of(await(run(reaper_.handle(), temp_ / "missing", {"status"}))),
            "Git could not be run in the workspace.");
}

// A SHA-1 name has 40 hex digits and a SHA-256 name 64, and both lengths must be accepted. A
// repository without a commit and a folder that is no repository both give no answer.
TEST_F(TaskGitTest, HeadCommitOfRepositoriesOfBothObjectFormats) {
  const fs::path sha1 = repository("sha1");
  const fs::path sha256 = repository("sha256", "--object-format=sha256");
  fs::create_directories(temp_ / "empty");
  git(temp_ / "empty", "init -q");
  fs::create_directories(temp_ / "plain");

  auto first = await(head_commit(reaper_.handle(), sha1));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 40u);
  // git prints a line feed after the hash; adding it to the result shows that head_commit has cut
  // it off.
  EXPECT_EQ(*first + "\n", git(sha1, "rev-parse HEAD"));
  auto second = await(head_commit(reaper_.handle(), sha256));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 64u);
  EXPECT_EQ(await(head_commit(reaper_.handle(), temp_ / "empty")), std::nullopt);
  EXPECT_EQ(await(head_commit(reaper_.handle(), temp_ / "plain")), std::nullopt);
}

// Covers a main worktree, a linked one on a branch and a detached one, all seen from the same
// repository.
TEST_F(TaskGitTest, RepositoryRootAndWorktreesOfARealRepository) {
  const fs::path repo = repository("repo");
  fs::create_directories(repo / "sub");
  git(repo, "worktree add -q -b feature '" + (temp_ / "linked").string() + "'");
  git(repo, "worktree add -q --detach '" + (temp_ / "detached").string() + "'");

  EXPECT_EQ(await(repository_root(reaper_.handle(), repo / "sub")), repo.string());
  // A linked worktree is its own top folder, so the answer is the linked folder and not the main
  // repository.
  EXPECT_EQ(await(repository_root(reaper_.handle(), temp_ / "linked")), fs::canonical(temp_ / "linked").string());
  fs::create_directories(temp_ / "plain");
  EXPECT_EQ(await(repository_root(reaper_.handle(), temp_ / "plain")), std::nullopt);

  auto worktrees = await(list_worktrees(reaper_.handle(), repo));
  ASSERT_TRUE(worktrees.has_value());
  ASSERT_EQ(worktrees->size(), 3u);
  EXPECT_EQ((*worktrees)[0], (WorktreeEntry{repo.string(), "main"})) << "the main worktree first";
  // Only the main worktree's position is relied on. The other two are searched by folder with
  // same_path, so neither their order nor the spelling of the printed path matters. The detached
  // one must have no branch at all, which differs from an empty name.
  for (const auto& [folder, branch] : {std::pair{temp_ / "linked", std::optional<std::string>("feature")},
                                       std::pair{temp_ / "detached", std::optional<std::string>()}}) {
    auto entry = std::ranges::find_if(*worktrees, [&](const WorktreeEntry& e) { return same_path(e.path, folder); });
    ASSERT_NE(entry, worktrees->end()) << folder;
    EXPECT_EQ(entry->branch, branch) << folder;
  }

  fs::create_directories(temp_ / "plain");
  EXPECT_EQ(message_of(await(list_worktrees(reaper_.handle(), temp_ / "plain"))),
            "The repository's worktrees could not be listed.");
}

// Feeds text straight to the parser, so forms that the installed git may not print can be covered
// too.
TEST(WorktreeList, PorcelainTextInEitherLineEnding) {
  // Shared by the first two cases: the same two entries must come out whether lines end in LF or
  // CRLF and whether or not the text ends in a blank line.
  const std::vector<WorktreeEntry> main_and_detached = {{"/repo", "main"}, {"/repo/.worktrees/task-1", std::nullopt}};
  struct Case {
    const char* what;
    std::string text;
    std::vector<WorktreeEntry> entries;
  };
  // A "worktree" line starts an entry even without a blank line before it, and lines ahead of the
  // first one have no entry to belong to and are dropped. "branch refs/heads/" gives an empty
  // branch, not a missing one, since only the prefix is cut. "refs/tags/v1" lacks that prefix and
  // stays whole.
  const std::vector<Case> cases = {
      {"line feeds and a final blank line",
       "worktree /repo\nHEAD 1111\nbranch refs/heads/main\n\nworktree /repo/.worktrees/task-1\nHEAD 2222\ndetached\n\n",
       main_and_detached},
      {"carriage returns and no final blank line",
       "worktree /repo\r\nHEAD 1111\r\nbranch refs/heads/main\r\n\r\nworktree /repo/.worktrees/task-1\r\nHEAD "
       "2222\r\ndetached",
       main_and_detached},
      {"entries without a blank line between them",
       "worktree /repo\nbranch refs/heads/main\nworktree /b\n",
       {{"/repo", "main"}, {"/b", std::nullopt}}},
      {"a tag reference kept whole", "worktree /r\nbranch refs/tags/v1\n", {{"/r", "refs/tags/v1"}}},
      {"only the prefix", "worktree /r\nbranch refs/heads/\n", {{"/r", ""}}},
      {"a second branch line replaces the first",
       "worktree /r\nbranch refs/heads/a\nbranch refs/heads/b\n",
       {{"/r", "b"}}},
      {"paths trimmed, bare and locked lines skipped",
       "worktree   /r  \nbare\nlocked reason\nprunable gone\n",
       {{"/r", std::nullopt}}},
      {"lines before any entry", "branch refs/heads/x\n\nHEAD 1\nworktree /r\n", {{"/r", std::nullopt}}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_worktree_list(c.text), c.entries) << c.what;
}

// A key has the shape filter.<driver>.<setting>, and each key must end in NUL. One bad key refuses
// the list.
TEST(FilterDriverKeys, OnlyPlainKeysOfTheFourSettings) {
  using namespace std::string_literals;
  const std::string unsupported = "The repository's filter configuration is not supported here.";
  struct Case {
    const char* what;
    // Built with the s suffix where it holds a NUL, because a plain literal turned into a string
    // would end at the first one.
    std::string output;
    std::optional<FilterDrivers> drivers;  // none: refused
  };
  // The length limit is met exactly: "filter." is 7 bytes, 4,083 times x, and ".clean" 6, together
  // 4,096; one more x is refused. The driver ends at the last dot, so "filter.a.b.required" names
  // "filter.a.b". The C1 case is split into two literals because "\x85b" would be read as one
  // longer hex escape.
  const std::vector<Case> cases = {
      {"nothing", "", FilterDrivers{}},
      {"two settings of one driver", "filter.lfs.clean\0filter.lfs.smudge\0"s, FilterDrivers{"filter.lfs"}},
      {"empty pieces skipped", "\0filter.lfs.process\0\0"s, FilterDrivers{"filter.lfs"}},
      {"a dotted driver name", "filter.a.b.required\0"s, FilterDrivers{"filter.a.b"}},
      {"a key of 4,096 bytes", "filter." + std::string(4'083, 'x') + ".clean\0"s,
       FilterDrivers{"filter." + std::string(4'083, 'x')}},
      {"a key of 4,097 bytes", "filter." + std::string(4'084, 'x') + ".clean\0"s, std::nullopt},
      {"an empty driver name", "filter..clean\0"s, std::nullopt},
      {"another setting", "filter.lfs.cleaner\0"s, std::nullopt},
      {"another section", "filters.lfs.clean\0"s, std::nullopt},
      {"no dot at all", "filter\0"s, std::nullopt},
      {"an equals sign", "filter.a=b.clean\0"s, std::nullopt},
      {"a tab", "filter.a\tb.clean\0"s, std::nullopt},
      {"a C1 control",
       "filter.a\xC2\x85"
       "b.clean\0"s,
       std::nullopt},
      {"no trailing NUL", "filter.lfs.clean"s, std::nullopt},
      {"not UTF-8", "filter.\xFF.clean\0"s, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh set for each case, since the function adds to what the set already holds.
    FilterDrivers drivers;
    auto collected = collect_filter_drivers(c.output, drivers);
    if (c.drivers) {
      EXPECT_TRUE(collected.has_value()) << c.what;
      EXPECT_EQ(drivers, *c.drivers) << c.what;
    } else {
      EXPECT_EQ(message_of(collected), unsupported) << c.what;
    }
  }

  // The set is carried over three calls to show that the limit counts distinct drivers in the set,
  // not keys or calls. d0 to d255 fill it with 256, d7 again adds nothing and passes, and d256
  // would be the 257th and is refused.
  std::string many;
  for (int i = 0; i < 256; ++i) many += "filter.d" + std::to_string(i) + ".clean\0"s;
  FilterDrivers drivers;
  ASSERT_TRUE(collect_filter_drivers(many, drivers).has_value());
  EXPECT_EQ(drivers.size(), 256u);
  EXPECT_TRUE(collect_filter_drivers("filter.d7.smudge\0"s, drivers).has_value()) << "a known driver again";
  EXPECT_EQ(message_of(collect_filter_drivers("filter.d256.smudge\0"s, drivers)), unsupported) << "a 257th driver";
}

// The marker filter creates a file when its clean command runs, which makes a filter run visible
// from outside.
TEST_F(TaskGitTest, NoFilterProgramOfTheRepositoryRunsWithoutFilters) {
  const fs::path repo = repository("repo");
  const fs::path ran = temp_ / "clean-ran";
  git(repo, "config filter.marker.clean 'touch " + ran.string() + "; cat'");
  git(repo, "config filter.marker.required true");
  // A relative include path is looked up beside the file that includes it, here .git/extra.config.
  // The lfs driver is defined only there, so it is found only if the query follows includes.
  git(repo, "config include.path extra.config");
  std::ofstream(repo / ".git" / "extra.config") << "[filter \"lfs\"]\n\tsmudge = git-lfs smudge -- %f\n"
                                                << "\tprocess = git-lfs filter-process\n";
  std::ofstream(repo / ".gitattributes") << "*.txt filter=marker\n";
  std::ofstream(repo / "one.txt") << "one\n";
  std::ofstream(repo / "two.txt") << "two\n";

  // Asks git itself which filter settings are in force during such a run. The "command" scope
  // marks the overrides. lfs has no clean key of its own, yet all four settings are expected for
  // it, and marker's required=true must be answered by false.
  auto shown = await(
      run_without_filters(reaper_.handle(), repo, {repo}, {"config", "--show-scope", "--get-regexp", R"(^filter\.)"}));
  ASSERT_TRUE(shown.has_value());
  for (const char* line : {"command\tfilter.lfs.clean \n", "command\tfilter.lfs.smudge \n",
                           "command\tfilter.lfs.process \n", "command\tfilter.lfs.required false\n",
                           "command\tfilter.marker.clean \n", "command\tfilter.marker.required false\n"}) {
    // The text after the key is empty, so the expected line ends in a space and a line feed.
    EXPECT_NE(shown->stdout_bytes.find(line), std::string::npos) << line << "in\n" << shown->stdout_bytes;
  }
  EXPECT_LT(shown->stdout_bytes.find("command\tfilter.lfs.clean"), shown->stdout_bytes.find("command\tfilter.marker"))
      << "drivers in byte order";

  // This add must come before the plain one: the marker file stays once it is made, so its absence
  // can be checked only while no clean command has run.
  auto added = await(run_without_filters(reaper_.handle(), repo, {repo}, {"add", "one.txt"}));
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(succeeded(*added)) << added->stderr_bytes;
  EXPECT_FALSE(fs::exists(ran)) << "the clean filter did not run";
  // The counter-check: the same filter does run through plain run, so the missing file above was
  // not due to a filter that was set up wrongly. A second file is used because one.txt is already
  // in the index.
  auto plain = await(run(reaper_.handle(), repo, {"add", "two.txt"}));
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(fs::exists(ran)) << "a plain run uses the repository's filters";
}

// Tells a configuration without filter keys, which is fine, from one that holds an unusable key
// and one that git cannot parse.
TEST_F(TaskGitTest, FilterQueriesThatCannotBeTrusted) {
  const fs::path plain = repository("plain");
  auto untouched = await(run_without_filters(reaper_.handle(), plain, {plain}, {"config", "--get-regexp", "^filter"}));
  ASSERT_TRUE(untouched.has_value()) << "no filter key: nothing to override";
  // git config exits with 1 when no key matches. That shows no filter override was put on the
  // command line, as one would have matched "^filter".
  EXPECT_EQ(untouched->exit_code, 1);

  const fs::path odd = repository("odd");
  // git splits a "-c" setting at the first "=", so an override for this key would set "filter.a"
  // to "b.clean=" and leave the real filter on. The key is therefore refused.
  git(odd, "config 'filter.a=b.clean' cat");
  EXPECT_EQ(message_of(await(run_without_filters(reaper_.handle(), odd, {odd}, {"status"}))),
            "The repository's filter configuration is not supported here.");

  const fs::path broken = repository("broken");
  std::ofstream(broken / ".git" / "config", std::ios::app) << "[broken\n";
  // The command would run in the intact repository; an unreadable configuration in just one of the
  // listed folders is enough to refuse it.
  EXPECT_EQ(message_of(await(run_without_filters(reaper_.handle(), plain, {plain, broken}, {"status"}))),
            "The repository's configuration could not be read.");
}

// The steps build on each other: first no .worktrees, then a real one, then a link inside it, then
// a link in its place.
TEST_F(TaskGitTest, WorktreeFoldersMustBeRealFoldersInsideTheRepository) {
  const fs::path repo = repository("repo");
  const std::string redirected = "A worktree folder is redirected or unavailable. No workspace was enrolled.";
  EXPECT_EQ(worktree_directory("/r", "task-1"), fs::path("/r/.worktrees/task-1"));

  // Create is allowed here and the folder must still be missing afterwards, so the name has to be
  // checked before anything is made.
  for (std::string_view name : {"..", ".", "", "a/b", "/abs"}) {
    EXPECT_EQ(message_of(checked_worktree_directory(repo, name, WorktreesFolder::Create)), redirected) << name;
  }
  EXPECT_FALSE(fs::exists(repo / ".worktrees"));
  EXPECT_EQ(message_of(checked_worktree_directory(repo, "task-1", WorktreesFolder::MustExist)), redirected);
  auto missing = checked_worktree_directory(repo, "task-1", WorktreesFolder::Create);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, repo / ".worktrees" / "task-1");
  EXPECT_TRUE(fs::is_directory(repo / ".worktrees"));
  // MustExist now passes because the call above made .worktrees; the task folder itself need not
  // be there.
  EXPECT_TRUE(checked_worktree_directory(repo, "task-1", WorktreesFolder::MustExist).has_value());

  // The link's target is a real folder inside the repository, so the refusal is due to the link
  // and not to where it leads.
  fs::create_directories(repo / "inside");
  fs::create_directory_symlink(repo / "inside", repo / ".worktrees" / "task-2");
  EXPECT_EQ(message_of(checked_worktree_directory(repo, "task-2", WorktreesFolder::MustExist)), redirected);

  fs::remove_all(repo / ".worktrees");
  fs::create_directory_symlink(repo / "inside", repo / ".worktrees");
  EXPECT_EQ(message_of(checked_worktree_directory(repo, "task-1", WorktreesFolder::Create)), redirected)
      << "a link to a folder inside the repository is refused too";

  // The repository folder is held to the same rule: reached through a link, it is refused even
  // though the link leads to a good repository.
  fs::create_directory_symlink(repo, temp_ / "repo-link");
  EXPECT_EQ(message_of(checked_worktree_directory(temp_ / "repo-link", "task-1", WorktreesFolder::Create)), redirected);
}

TEST_F(TaskGitTest, AddWorktreeMakesABranchWithTheRepositorysOwnHooks) {
  const fs::path repo = repository("repo");
  const fs::path hook_ran = temp_ / "hook-ran";
  const fs::path hook = repo / ".git" / "hooks" / "post-checkout";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before git runs it.
  std::ofstream(hook) << "#!/bin/sh\ntouch '" << hook_ran.string() << "'\n";
  // git ignores a hook that is not executable, so without this the hook check below would fail.
  fs::permissions(hook, fs::perms::owner_all);
  auto base = await(head_commit(reaper_.handle(), repo));
  ASSERT_TRUE(base.has_value());

  const std::string slug = "task-3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";
  const std::string branch = "zenth/" + slug;
  const fs::path path = worktree_directory(repo, slug);
  auto added = await(add_worktree(reaper_.handle(), repo, path, branch, *base));
  ASSERT_TRUE(added.has_value()) << message_of(added);
  EXPECT_TRUE(fs::exists(path / "README"));
  EXPECT_TRUE(fs::exists(hook_ran)) << "git ran the repository's post-checkout hook";
  EXPECT_EQ(git(path, "rev-parse --abbrev-ref HEAD"), branch + "\n");

  // What a later attempt with the same owner finds: the worktree at its
  // path on its branch, which it adopts; another branch there it refuses.
  const auto at_path = [&](const fs::path& where) -> std::optional<WorktreeEntry> {
    // Lists anew on each call, so a lookup sees worktrees added since the last one. If listing
    // fails, the empty list from value_or lets the test report it instead of reading a missing
    // value.
    auto entries = await(list_worktrees(reaper_.handle(), repo));
    EXPECT_TRUE(entries.has_value());
    for (const WorktreeEntry& entry : entries.value_or(std::vector<WorktreeEntry>{})) {
      if (same_path(entry.path, where)) return entry;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(at_path(path).has_value());
  EXPECT_EQ(at_path(path)->branch, branch);
  const fs::path other = worktree_directory(repo, "task-other");
  git(repo, "worktree add -q -b somebody-else '" + other.string() + "'");
  ASSERT_TRUE(at_path(other).has_value());
  EXPECT_NE(at_path(other)->branch, "zenth/task-other");

  // The branch name is new, so what makes git fail is the path, which already holds a worktree.
  EXPECT_EQ(message_of(await(add_worktree(reaper_.handle(), repo, path, branch + "-again", *base))),
            "The task worktree could not be created. Check the repository and try again.");
}

// The project's own status and `git add -A` leave the task worktrees out:
// the first add writes the folder into the repository's private ignore list
// once, after what the user had there, and no later add writes it again.
TEST_F(TaskGitTest, AddWorktreeKeepsTheWorktreesOutOfTheProjectsStatus) {
  const fs::path repo = repository("repo");
  const fs::path exclude = repo / ".git" / "info" / "exclude";
  fs::create_directories(exclude.parent_path());
  // The missing line feed at the end is deliberate: one has to be added first, or the new entry
  // would join the user's line as "*.log/.worktrees/" and spoil both.
  std::ofstream(exclude, std::ios::trunc) << "*.log";
  auto base = await(head_commit(reaper_.handle(), repo));
  ASSERT_TRUE(base.has_value());
  for (const char* slug : {"task-1", "task-2"}) {
    auto added = await(add_worktree(reaper_.handle(), repo, worktree_directory(repo, slug), std::string("zenth/") + slug, *base));
    ASSERT_TRUE(added.has_value()) << message_of(added);
  }
  // With --untracked-files=all git would name each untracked file, so an empty answer shows that
  // the worktrees are really ignored.
  EXPECT_EQ(git(repo, "status --porcelain --untracked-files=all"), "");
  std::ifstream read(exclude);
  const std::string text((std::istreambuf_iterator<char>(read)), std::istreambuf_iterator<char>());
  // Two adds, one entry.
  EXPECT_EQ(text, "*.log\n/.worktrees/\n");

  // A repository whose list already names the folder is left as it was; one
  // without an info folder gets one.
  const fs::path named = repository("named");
  fs::create_directories(named / ".git" / "info");
  // Written without the leading slash, unlike the entry that add_worktree appends; this spelling
  // must count as already present.
  std::ofstream(named / ".git" / "info" / "exclude", std::ios::trunc) << ".worktrees/\n";
  // An ordinary repository with a working tree, bare only in that its info folder is removed.
  const fs::path bare = repository("bare");
  fs::remove_all(bare / ".git" / "info");
  for (const fs::path& other : {named, bare}) {
    auto head = await(head_commit(reaper_.handle(), other));
    ASSERT_TRUE(head.has_value());
    ASSERT_TRUE(await(add_worktree(reaper_.handle(), other, worktree_directory(other, "task-1"), "zenth/task-1", *head)));
    EXPECT_EQ(git(other, "status --porcelain --untracked-files=all"), "") << other;
  }
  std::ifstream kept(named / ".git" / "info" / "exclude");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), ".worktrees/\n");
  // Checks the exact mode, rw-r--r--, of the file that was made along with its folder.
  EXPECT_EQ(fs::status(bare / ".git" / "info" / "exclude").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
      << "made readable like git's own";

  // A list that is a link is neither written through nor replaced, and
  // nothing is added.
  const fs::path linked = repository("linked");
  std::ofstream(temp_ / "outside", std::ios::trunc) << "keep\n";
  fs::remove(linked / ".git" / "info" / "exclude");
  fs::create_directories(linked / ".git" / "info");
  fs::create_symlink(temp_ / "outside", linked / ".git" / "info" / "exclude");
  auto head = await(head_commit(reaper_.handle(), linked));
  ASSERT_TRUE(head.has_value());
  // Leaving the worktrees out of the status comes before the add, so when the list cannot be
  // written there is no worktree either, as the last check shows.
  EXPECT_FALSE(await(add_worktree(reaper_.handle(), linked, worktree_directory(linked, "task-1"), "zenth/task-1", *head)));
  EXPECT_TRUE(fs::is_symlink(linked / ".git" / "info" / "exclude"));
  std::ifstream outside(temp_ / "outside");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(outside)), std::istreambuf_iterator<char>()), "keep\n");
  EXPECT_FALSE(fs::exists(worktree_directory(linked, "task-1")));
}

// The second case has the right shape, .worktrees/task-1, but under the wrong folder, so checking
// the last two names alone would not do. The last two cases have the right parent and fail on the
// name.
TEST_F(TaskGitTest, AddWorktreeRefusesOtherPlacesBeforeGitRuns) {
  const fs::path repo = repository("repo");
  auto base = await(head_commit(reaper_.handle(), repo));
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* what;
    fs::path path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another parent", repo / "elsewhere" / "task-1", "The worktree path is outside the repository."},
      {"the repository's parent", temp_ / ".worktrees" / "task-1", "The worktree path is outside the repository."},
      {"a trailing ..", repo / ".worktrees" / "..", "The worktree path is not representable."},
      {"a name that is not UTF-8", repo / ".worktrees" / "task-\xFF", "The worktree path is not representable."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(await(add_worktree(reaper_.handle(), repo, c.path, "zenth/x", *base))), c.message) << c.what;
  }
  // "worktree add -b" creates the branch, so an empty list shows that no refused case got as far
  // as git.
  EXPECT_EQ(git(repo, "branch --list zenth/x"), "") << "git never ran";
  EXPECT_FALSE(fs::exists(repo / "elsewhere"));
}

// Paths under /no/such do not exist and can match only by text; the cases with links can match
// only by resolving them.
TEST_F(TaskGitTest, SamePathByTextOrByFolder) {
  fs::create_directories(temp_ / "real" / "inner");
  fs::create_directory_symlink(temp_ / "real", temp_ / "link");
  const std::string real = (temp_ / "real").string();
  struct Case {
    fs::path a;
    fs::path b;
    bool same;
  };
  // "/" and "//" show that cutting trailing slashes must leave the root itself. ".." is not
  // settled by text: link/inner/.. becomes real only once the link is followed. A missing folder
  // cannot be resolved, so it equals nothing but its own spelling.
  const std::vector<Case> cases = {
      {"/no/such/folder/", "/no/such/folder", true},
      {"\\no\\such\\folder", "/no/such/folder", true},
      {"/no/./such//folder", "/no/such/folder", true},
      {"/", "//", true},
      {"/no/such/a", "/no/such/b", false},
      {"relative/a", "/relative/a", false},
      {temp_ / "link", temp_ / "real", true},
      {temp_ / "link" / "inner" / "..", real + "/", true},
      {temp_ / "real", temp_ / "missing", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace vz::tasks::execution::git
