/*
 * Checks the git runners against shell scripts that take the place of git, and the path rules
 * against plain text and temporary folders. Each script answers the filter listing itself and
 * writes down the arguments and environment of whatever else it is started with, so a test sees
 * what the runner really passed. The fixture's await drives a runner to its end, after which the
 * recorded files can be read. Within a test the scripts share one path, so a new fake_git replaces
 * the one before it.
 */
#include "terminals/changes/git_runner.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/recorded_arguments.hpp"

namespace vz::terminals::changes {
namespace {

namespace fs = std::filesystem;
using vz::testing::error_of;
using vz::testing::split_nul;

class GitRunnerTest : public ::testing::Test {
 protected:
  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }

  // A stand-in git that keeps its arguments (NUL-ended) and environment,
  // answers the filter listing with `listing` and exit `listing_status`,
  // and runs `body` for everything else.
  fs::path fake_git(const std::string& listing, int listing_status, const std::string& body = "exit 0") {
    const fs::path script = sandbox_ / "bin" / "git";
    fs::create_directories(script.parent_path());
    // The stream is a temporary, closed at the end of this statement; a script still open for
    // writing could not be started. The listing is printf's format, so its "\\0" becomes a real
    // NUL and a "%" in it would be taken as a directive. That branch exits before anything is
    // recorded, so "args" holds the command that followed the listing.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "case \"$*\" in *--get-regexp*) printf '" << listing << "'; exit " << listing_status
                          << ";; esac\n"
                          << "printf '%s\\0' \"$@\" > '" << (sandbox_ / "args").string() << "'\n"
                          << "env > '" << (sandbox_ / "env").string() << "'\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  std::vector<std::string> recorded_arguments() { return split_nul(vz::testing::read_file(sandbox_ / "args")); }

  vz::testing::GitSandbox sandbox_;
  core::SystemClock clock_;
  // Built from clock_, so it must be declared after it. Members are destroyed in reverse, which
  // ends io_ while the reaper is still there.
  pty::ChildReaper reaper_{clock_};
  boost::asio::io_context io_;
};

TEST_F(GitRunnerTest, ReadsCarryTheFilterOverridesAndTheSubmoduleOptions) {
  const fs::path git = fake_git("filter.lfs.clean\\0filter.lfs.smudge\\0filter.lfs.process\\0filter.lfs.required\\0", 0);
  const fs::path folder = sandbox_.temp().path();
  ::setenv("VZ_RUNNER_TEST_SECRET", "kept-here", 1);

  ASSERT_TRUE(await(run_git(reaper_.handle(), git, folder, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}))
                  .has_value());
  // Four listed keys of one driver give four "-c" pairs, eight arguments, all ahead of the
  // subcommand. The submodule option sits right behind "status", and the caller's own options keep
  // their order.
  const std::vector<std::string> status = {"-c",
                                           "core.fsmonitor=false",
                                           "-c",
                                           "filter.lfs.clean=",
                                           "-c",
                                           "filter.lfs.smudge=",
                                           "-c",
                                           "filter.lfs.process=",
                                           "-c",
                                           "filter.lfs.required=false",
                                           "status",
                                           "--ignore-submodules=dirty",
                                           "--porcelain=v1",
                                           "-z",
                                           "--untracked-files=all"};
  EXPECT_EQ(recorded_arguments(), status);
  const std::string env = vz::testing::read_file(sandbox_ / "env");
  // LC_ALL=C keeps git's messages in one language, and GIT_OPTIONAL_LOCKS=0 lets status leave out
  // the index refresh that would take a lock.
  for (const char* line : {"LC_ALL=C\n", "LANG=C\n", "GIT_TERMINAL_PROMPT=0\n", "GIT_OPTIONAL_LOCKS=0\n",
                           "GCM_INTERACTIVE=never\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(env.find("VZ_RUNNER_TEST_SECRET"), std::string::npos) << "the environment is cleared";
  ::unsetenv("VZ_RUNNER_TEST_SECRET");

  ASSERT_TRUE(await(run_git(reaper_.handle(), git, folder, {"--literal-pathspecs", "diff", "--no-color"})).has_value());
  const std::vector<std::string> diff_tail = {"--literal-pathspecs", "diff", "--ignore-submodules=dirty",
                                              "--submodule=short", "--no-color"};
  const auto diff = recorded_arguments();
  // With fewer elements the iterator below would point before the beginning.
  ASSERT_GE(diff.size(), diff_tail.size());
  EXPECT_EQ(std::vector<std::string>(diff.end() - diff_tail.size(), diff.end()), diff_tail);

  // The script still offers the lfs keys, so their absence here shows that these subcommands go
  // without overrides.
  for (std::string first : {"rev-parse", "rev-list", "remote"}) {
    ASSERT_TRUE(await(run_git(reaper_.handle(), git, folder, {first, "x"})).has_value());
    EXPECT_EQ(recorded_arguments(), (std::vector<std::string>{"-c", "core.fsmonitor=false", first, "x"})) << first;
  }
}

TEST_F(GitRunnerTest, FilterListingsThatCannotBeUsed) {
  const fs::path folder = sandbox_.temp().path();
  const fs::path none = fake_git("", 1);
  // Exit 1 with no output is how git config says that no key matches: the read goes on, without
  // overrides.
  ASSERT_TRUE(await(run_git(reaper_.handle(), none, folder, {"status"})).has_value());
  EXPECT_EQ(recorded_arguments(),
            (std::vector<std::string>{"-c", "core.fsmonitor=false", "status", "--ignore-submodules=dirty"}));

  EXPECT_EQ(error_of(await(run_git(reaper_.handle(), fake_git("filter.a.clean\\0", 1), folder, {"status"}))),
            GitFailure::GitFailed)
      << "exit 1 with output";
  EXPECT_EQ(error_of(await(run_git(reaper_.handle(), fake_git("", 2), folder, {"status"}))), GitFailure::GitFailed);
  // git splits a "-c" argument at its first "=", so an override for the driver "a=b" would set
  // another key; the read is refused instead.
  EXPECT_EQ(error_of(await(run_git(reaper_.handle(), fake_git("filter.a=b.clean\\0", 0), folder, {"status"}))),
            GitFailure::GitFailed);
  // The program does not exist, so the listing run already fails, and its failure is passed on
  // unchanged.
  EXPECT_EQ(error_of(await(run_git(reaper_.handle(), sandbox_ / "no-git", folder, {"status"}))),
            GitFailure::GitUnavailable);
}

TEST(FilterOverrides, KeysAndDriverCounts) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string listing;
    std::optional<GitFailure> failure;
  };
  // The listings need the `s` suffix: a plain literal would be cut at its first NUL and lose the
  // ending that one case leaves out. The "\x01" literal stops before the "b", which would
  // otherwise be read as one more hex digit.
  const std::vector<Case> cases = {
      {"an equals sign", "filter.a=b.clean\0"s, GitFailure::GitFailed},
      {"a control character", "filter.a\x01"s + "b.clean\0"s, GitFailure::GitFailed},
      {"an empty driver name", "filter..clean\0"s, GitFailure::GitFailed},
      {"no final NUL", "filter.a.clean"s, GitFailure::GitFailed},
      {"nothing", ""s, std::nullopt},
  };
  for (const Case& c : cases) {
    auto overrides = read_filter_overrides(c.listing);
    if (c.failure) {
      EXPECT_EQ(error_of(overrides), *c.failure) << c.what;
    } else {
      EXPECT_TRUE(overrides.has_value() && overrides->empty()) << c.what;
    }
  }
  std::string many;
  for (int i = 0; i < 256; ++i) many += "filter.d" + std::to_string(i) + ".smudge\0"s;
  auto allowed = read_filter_overrides(many);
  ASSERT_TRUE(allowed.has_value());
  // Each driver is listed with smudge alone and still gets all four overrides: 256 drivers times 4
  // pairs times 2 arguments is 2,048.
  EXPECT_EQ(allowed->size(), 256u * 8);
  EXPECT_EQ(error_of(read_filter_overrides(many + "filter.d256.clean\0"s)), GitFailure::OutputTooLarge);
}

TEST_F(GitRunnerTest, TheDeadlineKillsTheWholeGroupAndTheCapHolds) {
  const fs::path folder = sandbox_.temp().path();
  const fs::path pid_file = sandbox_ / "grandchild";
  const fs::path sleeper =
      fake_git("", 1, "sleep 60 & echo $! > '" + pid_file.string() + "'\nwait");
  // Started through run_git_os, since run_git has a fixed limit of 15 s. The script leaves a
  // `sleep` in the background and waits, so killing the script alone would leave that grandchild
  // running for a minute.
  auto timed = await(run_git_os(reaper_.handle(), GitRun{.git = sleeper,
                                                         .folder = folder,
                                                         .arguments = {"status"},
                                                         .timeout = std::chrono::milliseconds(300)}));
  EXPECT_EQ(error_of(timed), GitFailure::TimedOut);
  const pid_t grandchild = std::stoi(vz::testing::read_file(pid_file));
  // The kill is sent; the kernel ends the group a moment later.
  EXPECT_TRUE(vz::testing::pump_until(io_, [grandchild] { return vz::testing::process_gone(grandchild); },
                                      std::chrono::seconds(10)))
      << "no grandchild survives the deadline";

  // 5,000,000 zero bytes pass the cap of 4,194,304, and the run ends as a failure, not as
  // shortened output.
  const fs::path flood = fake_git("", 1, "head -c 5000000 /dev/zero");
  EXPECT_EQ(error_of(await(run_git_os(reaper_.handle(), GitRun{.git = flood, .folder = folder, .arguments = {"log"}}))),
            GitFailure::OutputTooLarge);
}

TEST(RelativePaths, TheRulesOfARequestsPath) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // 4,096 bytes is the last length allowed. "\xC2\x85" is U+0085, a control character of two
  // bytes, so the check has to go by character and not by byte.
  const std::vector<Case> cases = {
      {"", false},
      {std::string(4'097, 'a'), false},
      {std::string(4'096, 'a'), true},
      {"-rf", false},
      {"/etc/passwd", false},
      {"\\share", false},
      {"a/../b", false},
      {"..", false},
      {".", false},
      {"./.", false},
      {"a:b", false},
      {"src/main.cpp:", false},
      {"a\x01"
       "b",
       false},
      {"a\xC2\x85"
       "b",
       false},
      {"./x", true},
      {"dir\\file", true},
      {"src//main.cpp", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_relative_path(c.path).has_value(), c.accepted) << c.path.substr(0, 40);
  }

  using Kind = WorkspaceChangesError::Kind;
  EXPECT_EQ(error_of(validate_path_list({})).kind, Kind::PathCount);
  EXPECT_EQ(error_of(validate_path_list(std::vector<std::string>(513, "a"))).kind, Kind::PathCount);
  std::vector<std::string> distinct;
  for (int i = 0; i < 512; ++i) distinct.push_back("f" + std::to_string(i));
  EXPECT_TRUE(validate_path_list(distinct).has_value());
  EXPECT_EQ(error_of(validate_path_list({"./a/b", "a//b/"})).kind, Kind::PathCount) << "the same file twice";
  EXPECT_EQ(error_of(validate_path_list({"a", "../b"})), WorkspaceChangesError::of(GitFailure::InvalidPath));
  EXPECT_EQ(normalized_relative_path("./a//b/./c/"), "a/b/c");
}

TEST(RelativePaths, PathsStayUnderTheRepositoryTop) {
  vz::testing::TempDir temp;
  const fs::path top = temp / "repo";
  fs::create_directories(top / "src");
  fs::create_directories(temp / "outside");
  fs::create_directory_symlink(temp / "outside", top / "escape");
  fs::create_directory_symlink(top / "src", top / "inner");

  // Neither target exists: the check climbs to "src" in this case and to the top itself in the
  // next.
  EXPECT_TRUE(ensure_path_under_root(top, "src/deleted.txt").has_value()) << "a deleted file";
  EXPECT_TRUE(ensure_path_under_root(top, "new/folder/file").has_value()) << "a new folder";
  EXPECT_TRUE(ensure_path_under_root(top, "inner/file").has_value()) << "a link that stays inside";
  EXPECT_EQ(error_of(ensure_path_under_root(top, "escape/file")), GitFailure::InvalidPath);
  // The link itself exists and resolves to "outside", so naming it is refused as much as a file
  // below it.
  EXPECT_EQ(error_of(ensure_path_under_root(top, "escape")), GitFailure::InvalidPath);
  EXPECT_EQ(error_of(ensure_path_under_root(temp / "gone", "a")), GitFailure::WorkspaceMissing);
}

TEST(RepositoryPlaces, PrefixesSpellingsAndRoots) {
  EXPECT_EQ(workspace_prefix("/r/top", "/r/top"), "");
  EXPECT_EQ(workspace_prefix("/r/top", "/r/top/sub/x"), "sub/x/");
  EXPECT_EQ(workspace_prefix("/r/top/", "/r/top/sub"), "sub/");
  // A shared beginning of the text is not enough: the piece "topper" differs from "top".
  EXPECT_EQ(workspace_prefix("/r/top", "/r/topper"), std::nullopt);
  EXPECT_EQ(workspace_prefix("/r/top", "/r"), std::nullopt);

  // Three characters are below the minimum of four, so no spelling is left to hide.
  EXPECT_EQ(root_spellings("/ab", "/ab"), std::vector<std::string>{});
  EXPECT_EQ(root_spellings("/home/u/repo", "/home/u/repo"), std::vector<std::string>{"/home/u/repo"});
  EXPECT_EQ(root_spellings("/real/repo", "/link/repository"),
            (std::vector<std::string>{"/link/repository", "/real/repo"}));

  EXPECT_EQ(first_line("  /top/folder \nsecond"), "/top/folder");
  EXPECT_EQ(canonical_top(""), std::nullopt);
  EXPECT_EQ(canonical_top("relative/top"), std::nullopt);
  EXPECT_EQ(canonical_top("/no/such/folder/anywhere"), std::nullopt);

  vz::testing::TempDir temp;
  const std::string file = temp.write("file", "x").string();
  EXPECT_EQ(canonical_workspace_root(file), std::nullopt) << "a file";
  EXPECT_EQ(canonical_workspace_root("relative"), std::nullopt);
  // The temporary folder may itself lie behind a link, so the expected value is resolved too.
  EXPECT_EQ(canonical_workspace_root(temp.path().string()), fs::canonical(temp.path()));
}

}  // namespace
}  // namespace vz::terminals::changes
