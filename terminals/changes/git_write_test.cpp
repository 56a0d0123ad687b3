#include "terminals/changes/git_write.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/core/text/unicode.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/this_test_again.hpp"

namespace vz::terminals::changes {
namespace {

namespace fs = std::filesystem;
using vz::testing::error_of;
using ErrorKind = WorkspaceChangesError::Kind;

const core::Uuid kWriteWorkspace = core::Uuid::v4();

GitOutput failed(std::string stderr_text, std::optional<int> code = 1, std::string stdout_text = {}) {
  return GitOutput{.stdout_bytes = std::move(stdout_text), .stderr_bytes = std::move(stderr_text), .exit_code = code};
}

TEST(Rejections, TheRepositoryIsHiddenAndCredentialsMasked) {
  const std::vector<std::string> spellings = {"/srv/work/repo"};
  struct Case {
    const char* what;
    GitOutput output;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a path inside", failed("error: /srv/work/repo/src/a.c: does not match\n"), "error: src/a.c: does not match"},
      {"between quotes", failed("fatal: '/srv/work/repo' is dirty"), "fatal: '.' is dirty"},
      {"at the end", failed("in /srv/work/repo"), "in ."},
      {"a longer name", failed("see /srv/work/repo2 and /srv/work/repo.old and /srv/work/repoé"),
       "see /srv/work/repo2 and /srv/work/repo.old and /srv/work/repoé"},
      {"line ends", failed("one\r\ntwo\rthree\n"), "one\ntwo\nthree"},
      {"credentials", failed("fatal: unable to access 'https://me:pa55@host/x/'\npassword: wrong"),
       "fatal: unable to access 'https://host/x/'\n[credential omitted]"},
      {"blank standard error", failed(" \n\t", 1, "  from stdout \n"), "from stdout"},
      {"nothing said", failed("", 1), "Git stopped with exit code 1."},
      {"a signal", failed("", std::nullopt), "Git was stopped before it finished."},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection_text(c.output, spellings), c.shown) << c.what;

  const std::string long_text = std::string(1'990, 'a') + std::string(9, ' ') + std::string(501, 'b');
  const std::string shown = rejection_text(failed(long_text), spellings);
  EXPECT_EQ(shown, std::string(1'990, 'a') + "\u2026") << "1,999 characters, trailing white space gone";
  const std::string exact = std::string(1'999, 'x') + "é";
  EXPECT_EQ(rejection_text(failed(exact), spellings), exact) << "2,000 characters stay whole";
  EXPECT_EQ(core::scalar_count(rejection_text(failed(exact + "y"), spellings)), 2'000u);

  // Many lines: what is shown is the same whether or not the lines past the
  // limit were read, blank lines before the text never count, and a
  // credential past the limit stays out of sight.
  std::string many;
  for (int i = 0; i < 5'000; ++i) many += "line /srv/work/repo/x\n";
  std::string expected;
  for (int i = 0; i < 5'000; ++i) expected += "line x\n";
  expected = std::string(core::trim_white_space(core::clip_scalars(expected, 1'999))) + "\u2026";
  EXPECT_EQ(rejection_text(failed(many + "password: hunter2\n"), spellings), expected);
  EXPECT_EQ(rejection_text(failed(std::string(6'000, '\n') + "fatal: gone\n"), spellings), "fatal: gone");
}

TEST(CommitMessages, TrimmedBoundedAndPlain) {
  struct Case {
    std::string text;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"  \n \t ", std::nullopt},
      {"  fix it \n", "fix it"},
      {std::string(8'192, 'm'), std::string(8'192, 'm')},
      {"  " + std::string(8'192, 'm') + "\n", std::string(8'192, 'm')},
      {std::string(8'193, 'm'), std::nullopt},
      {"title\n\n\tbody\r\nmore", "title\n\n\tbody\r\nmore"},
      {"bell\x07", std::nullopt},
      {"next\xC2\x85line", std::nullopt},
  };
  for (const Case& c : cases) {
    auto message = commit_message(c.text);
    if (c.message) {
      EXPECT_EQ(message.value_or("<refused>"), *c.message) << c.text.substr(0, 20);
    } else {
      EXPECT_EQ(error_of(message).kind, ErrorKind::CommitMessage) << c.text.substr(0, 20);
    }
  }
}

TEST(PublishRemotes, OriginFirstThenTheFirstUsable) {
  EXPECT_EQ(publish_remote("upstream\norigin\n"), "origin");
  EXPECT_EQ(publish_remote("upstream\nfork\n"), "upstream");
  EXPECT_EQ(publish_remote("-x\n\n"), std::nullopt);
  EXPECT_EQ(publish_remote("my remote\r\nfork\r\n"), "fork");
  EXPECT_EQ(publish_remote("  spaced  \n"), "spaced");
  EXPECT_EQ(publish_remote(""), std::nullopt);
  EXPECT_EQ(git_argv::push(std::nullopt), std::vector<std::string>{"push"});
  EXPECT_EQ(git_argv::push("origin"), (std::vector<std::string>{"push", "-u", "origin", "HEAD"}));
  EXPECT_EQ(git_argv::commit("m"), (std::vector<std::string>{"commit", "-m", "m"}));
  EXPECT_EQ(git_argv::discard({"a"}), (std::vector<std::string>{"--literal-pathspecs", "restore", "--worktree", "--", "a"}));
}

class GitWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = sandbox_.repository("repo"); }

  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string git(const std::string& arguments, int status = 0) { return sandbox_.git(repo_, arguments, status); }
  fs::path bare(const std::string& name) {
    const fs::path folder = sandbox_ / name;
    sandbox_.git(sandbox_.temp().path(), "init -q --bare '" + folder.string() + "'");
    return folder;
  }
  std::string root() const { return repo_.string(); }

  vz::testing::GitSandbox sandbox_;
  fs::path repo_;
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  boost::asio::io_context io_;
  WorkspaceChangesService service_ = WorkspaceChangesService::native(reaper_.handle(), sandbox_ / "git-writes");
};

TEST_F(GitWriteTest, StageAndUnstageWithTheViewReadAgain) {
  write(repo_ / "a.txt", "a\n");
  write(repo_ / "b.txt", "b\n");
  auto staged = await(service_.stage(kWriteWorkspace, root(), {"a.txt", "./b.txt"}));
  ASSERT_TRUE(staged.has_value()) << static_cast<int>(error_of(staged).kind);
  ASSERT_EQ(staged->files.size(), 2u);
  EXPECT_EQ(staged->files[0].status, ChangeStatus::Added);
  EXPECT_TRUE(staged->files[0].staged);

  auto unstaged = await(service_.unstage(kWriteWorkspace, root(), {"a.txt"}));
  ASSERT_TRUE(unstaged.has_value());
  EXPECT_EQ(git("status --porcelain"), "A  b.txt\n?? a.txt\n");

  const fs::path unborn = sandbox_.empty_repository("unborn");
  write(unborn / "first.txt", "1\n");
  sandbox_.git(unborn, "add first.txt");
  auto removed = await(service_.unstage(kWriteWorkspace, unborn.string(), {"first.txt"}));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(sandbox_.git(unborn, "status --porcelain"), "?? first.txt\n");
  EXPECT_TRUE(fs::exists(unborn / "first.txt"));
}

TEST_F(GitWriteTest, DiscardRestoresTrackedFilesAndRefusesUntrackedOnes) {
  write(repo_ / "README", "changed\n");
  write(repo_ / "new.txt", "new\n");
  EXPECT_EQ(error_of(await(service_.discard(kWriteWorkspace, root(), {"README", "new.txt"}))).kind, ErrorKind::UntrackedDiscard);
  EXPECT_EQ(vz::testing::read_file(repo_ / "README"), "changed\n") << "nothing restored";

  auto restored = await(service_.discard(kWriteWorkspace, root(), {"README"}));
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(vz::testing::read_file(repo_ / "README"), "hello\n");
  EXPECT_EQ(restored->files.size(), 1u);
}

TEST_F(GitWriteTest, CommitWithStageAllInASubfolderTakesOnlyThatFolder) {
  write(repo_ / "pkg" / "in.txt", "in\n");
  write(repo_ / "out.txt", "out\n");
  auto committed = await(service_.commit(kWriteWorkspace, (repo_ / "pkg").string(), "  Add the package\n", true));
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(git("log -1 --format=%s%n%b"), "Add the package\n\n");
  EXPECT_EQ(git("show --name-only --format= HEAD"), "pkg/in.txt\n");
  EXPECT_EQ(committed->workspace_prefix, "pkg/");
  ASSERT_EQ(committed->files.size(), 1u);
  EXPECT_EQ(committed->files[0].path, "out.txt");
}

TEST_F(GitWriteTest, ARefusingHookComesBackCleaned) {
  const fs::path hook = repo_ / ".git" / "hooks" / "pre-commit";
  write(hook, "#!/bin/sh\necho \"refused in $(pwd)/README and token=abc\" >&2\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  write(repo_ / "README", "changed\n");
  auto refused = await(service_.commit(kWriteWorkspace, root(), "message", true));
  EXPECT_EQ(error_of(refused), WorkspaceChangesError::rejected("[credential omitted]"));

  write(hook, "#!/bin/sh\necho \"refused in $(pwd)/README\" >&2\nexit 1\n");
  EXPECT_EQ(error_of(await(service_.commit(kWriteWorkspace, root(), "message", false))),
            WorkspaceChangesError::rejected("refused in README"));
  EXPECT_EQ(git("status --porcelain"), "M  README\n") << "the staged change stays";
}

TEST_F(GitWriteTest, PushToTheUpstreamOrPublishToOrigin) {
  const fs::path origin = bare("origin.git");
  const fs::path upstream = bare("upstream.git");
  EXPECT_EQ(error_of(await(service_.push(kWriteWorkspace, root()))).kind, ErrorKind::NoRemote);

  git("remote add upstream '" + upstream.string() + "'");
  git("remote add origin '" + origin.string() + "'");
  auto published = await(service_.push(kWriteWorkspace, root()));
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->upstream, (UpstreamCounts{.ahead = 0, .behind = 0}));
  EXPECT_EQ(git("rev-parse --abbrev-ref main@{upstream}"), "origin/main\n");
  EXPECT_EQ(sandbox_.git(upstream, "branch --list"), "") << "upstream got nothing";

  git("commit -q --allow-empty -m second");
  auto pushed = await(service_.push(kWriteWorkspace, root()));
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(sandbox_.git(origin, "rev-parse main"), git("rev-parse HEAD"));

  const fs::path other = sandbox_ / "other";
  sandbox_.git(sandbox_.temp().path(), "clone -q '" + origin.string() + "' '" + other.string() + "'");
  sandbox_.git(other, "commit -q --allow-empty -m theirs");
  sandbox_.git(other, "push -q");
  auto pulled = await(service_.pull(kWriteWorkspace, root()));
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(git("log -1 --format=%s"), "theirs\n");
}

TEST_F(GitWriteTest, ARemoteWithCredentialsNeverShowsThemAndNeverWaits) {
  git("remote add origin 'https://someone:s3cret-value@127.0.0.1:9/x.git'");
  auto refused = await(service_.push(kWriteWorkspace, root()));
  const WorkspaceChangesError error = error_of(refused);
  EXPECT_EQ(error.kind, ErrorKind::Rejected);
  EXPECT_EQ(error.text.find("s3cret-value"), std::string::npos) << error.text;
  EXPECT_EQ(error.text.find("someone"), std::string::npos) << error.text;
  EXPECT_FALSE(error.text.empty());
}

TEST_F(GitWriteTest, ARemoteThatWantsAPasswordFailsAtOnce) {
  vz::testing::FakeHostedService remote;
  remote.answer_everything({.status = 401,
                            .headers = {{"www-authenticate", "Basic realm=\"git\""}, {"content-type", "text/plain"}},
                            .body = "no"});
  git("remote add origin '" + remote.origin() + "x.git'");
  const WorkspaceChangesError error = error_of(await(service_.push(kWriteWorkspace, root())));
  EXPECT_EQ(error.kind, ErrorKind::Rejected);
  EXPECT_NE(error.text.find("terminal prompts disabled"), std::string::npos) << error.text;
  EXPECT_TRUE(remote.wait_for_requests(1, std::chrono::milliseconds(0))) << "git asked the remote once";
}

TEST_F(GitWriteTest, AdmissionRefusals) {
  {
    auto held = service_.claim(kWriteWorkspace);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(error_of(await(service_.stage_all(kWriteWorkspace, root()))), WorkspaceChangesError::of(GitFailure::Busy));
    write(repo_ / "x.txt", "x\n");
    EXPECT_TRUE(await(service_.stage_all(core::Uuid::v4(), root())).has_value()) << "another workspace proceeds";
  }
  fs::create_directories(sandbox_ / "plain");
  EXPECT_EQ(error_of(await(service_.pull(kWriteWorkspace, (sandbox_ / "plain").string()))).kind, ErrorKind::NotRepository);
  EXPECT_EQ(error_of(await(service_.pull(kWriteWorkspace, "relative"))), WorkspaceChangesError::of(GitFailure::WorkspaceMissing));
  EXPECT_EQ(error_of(await(service_.stage(kWriteWorkspace, root(), {}))).kind, ErrorKind::PathCount);
  fs::create_directories(sandbox_ / "outside");
  fs::create_directory_symlink(sandbox_ / "outside", repo_ / "escape");
  EXPECT_EQ(error_of(await(service_.stage(kWriteWorkspace, root(), {"escape/file"}))),
            WorkspaceChangesError::of(GitFailure::InvalidPath));
  EXPECT_TRUE(service_.claim(kWriteWorkspace).has_value()) << "every refusal freed the slot";
}

constexpr const char* kRepositoryVariable = "VZ_TEST_REPOSITORY";
constexpr const char* kRecordsVariable = "VZ_TEST_WRITE_RECORDS";

// Looks every few milliseconds until `done` holds; false after a minute.
template <typename Done>
bool within_a_minute(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The program a repository's clean filter named, ended with the test.
struct HeldFilter {
  fs::path pid_file;
  ~HeldFilter() {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
  }
};

std::string lock_held_sentence(std::string_view lock) {
  return "Another git process is using this repository: its lock " + std::string(lock) +
         " is in place. If no git is running in this repository, remove that file and try again.";
}

// A commit killed while git holds the index lock leaves the lock behind:
// git dies with the program. The next write in that repository, after a
// restart, removes it and goes on, found through the record of the step it
// cut short; while a git is at work in the repository the lock stays and
// the write says so.
TEST_F(GitWriteTest, ALockThatAKilledCommitLeftGoesAtTheNextWrite) {
  const fs::path records = sandbox_ / "git-writes";
  if (vz::testing::child_part() == "committer") {
    const WorkspaceChangesService killed =
        WorkspaceChangesService::native(reaper_.handle(), vz::testing::child_value(kRecordsVariable));
    (void)await(killed.commit(kWriteWorkspace, vz::testing::child_value(kRepositoryVariable), "cut short", true));
    return;  // not reached: the filter holds the commit until the kill
  }
  // A clean filter that holds `git add` once, the index locked, until it is
  // ended.
  const HeldFilter held{sandbox_ / "filter.pid"};
  const fs::path hold = sandbox_ / "hold";
  const fs::path filter = sandbox_ / "filter.sh";
  write(filter, "#!/bin/sh\nif rm '" + hold.string() + "' 2>/dev/null; then echo $$ > '" + held.pid_file.string() +
                    ".new'; mv '" + held.pid_file.string() + ".new' '" + held.pid_file.string() +
                    "'; exec sleep 600; fi\nexec cat\n");
  fs::permissions(filter, fs::perms::owner_all);
  git("config filter.held.clean '" + filter.string() + "'");
  write(repo_ / ".gitattributes", "*.held filter=held\n");
  write(repo_ / "data.held", "data\n");
  write(hold, "");

  vz::testing::ChildProcess committer(
      vz::testing::this_test_again("committer", {{kRepositoryVariable, root()}, {kRecordsVariable, records.string()}}));
  ASSERT_TRUE(committer.started());
  ASSERT_TRUE(within_a_minute([&] { return fs::exists(held.pid_file); })) << "git add never ran the filter";
  const fs::path lock = repo_ / ".git" / "index.lock";
  EXPECT_TRUE(fs::exists(lock)) << "git add holds the index";
  committer.kill();
  (void)committer.wait();
  EXPECT_TRUE(within_a_minute([&] { return !git_at_work_in(repo_, repo_ / ".git"); })) << "git died with it";
  EXPECT_TRUE(fs::exists(lock)) << "and left its lock";

  const WorkspaceChangesService restarted = WorkspaceChangesService::native(reaper_.handle(), records);
  vz::testing::ChildProcess working({.program = "git", .arguments = {"-C", root(), "cat-file", "--batch"}});
  ASSERT_TRUE(within_a_minute([&] { return git_at_work_in(repo_, repo_ / ".git"); }));
  EXPECT_EQ(error_of(await(restarted.stage_all(kWriteWorkspace, root()))).text, lock_held_sentence(".git/index.lock"));
  EXPECT_TRUE(fs::exists(lock));
  working.close_input();
  (void)working.wait();

  auto committed = await(restarted.commit(kWriteWorkspace, root(), "after the kill", true));
  ASSERT_TRUE(committed.has_value()) << error_of(committed).text;
  EXPECT_EQ(git("log -1 --format=%s"), "after the kill\n");
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_TRUE(fs::is_empty(records)) << "each step's record went with it";
}

// A lock that no write of ours left stops every write that takes the index
// with a sentence naming it; the lock stays. A push, which takes no index,
// is not held up by it.
TEST_F(GitWriteTest, ALockOfAnyoneElseStaysAndTheWriteNamesIt) {
  write(repo_ / "a.txt", "a\n");
  const fs::path lock = repo_ / ".git" / "index.lock";
  write(lock, "");
  const WorkspaceChangesError held = WorkspaceChangesError::rejected(lock_held_sentence(".git/index.lock"));
  for (const auto& refused : {await(service_.stage(kWriteWorkspace, root(), {"a.txt"})),
                              await(service_.commit(kWriteWorkspace, root(), "m", true))}) {
    EXPECT_EQ(error_of(refused).kind, ErrorKind::Rejected);
    EXPECT_EQ(error_of(refused).text, held.text);
  }
  EXPECT_EQ(error_of(await(service_.push(kWriteWorkspace, root()))).kind, ErrorKind::NoRemote);
  EXPECT_TRUE(fs::exists(lock));
  EXPECT_EQ(git("status --porcelain"), "?? a.txt\n");
}

}  // namespace
}  // namespace vz::terminals::changes
