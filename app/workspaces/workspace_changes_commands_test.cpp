#include "terminals/commands/workspace_changes_commands.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/command_scope.hpp"
#include "app/settings_command_test_fixture.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "tests/support/git_sandbox.hpp"

namespace vz::app {
namespace {

namespace fs = std::filesystem;

const core::Uuid kChangesWorkspace = *core::Uuid::parse("3c1d0e52-7a4b-4f1e-9c2d-5b6a7e8f9012");
const core::Uuid kNoSuchWorkspace = *core::Uuid::parse("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");

// The changes read commands as the page calls them, over a real database
// whose workspace is a real repository.
class WorkspaceChangesCommands : public testing::SettingsCommandTest {
 protected:
  void SetUp() override {
    SettingsCommandTest::SetUp();
    repo_ = sandbox_.repository("repo");
    exec("INSERT INTO workspaces(id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
         "VALUES ('" +
         kChangesWorkspace.to_string() + "', 'w', '" + repo_.string() + "', 1, 1)");
  }

  core::Json read(const std::string& request, std::string caller = "main") {
    return call("read_workspace_changes", R"({"request":)" + request + "}", std::move(caller));
  }
  core::Json diff(const std::string& request) {
    return call("read_workspace_file_diff", R"({"request":)" + request + "}");
  }
  static std::string changes_request(const core::Uuid& id, int version = 1) {
    return R"({"supportedSchemaVersion":)" + std::to_string(version) + R"(,"workspaceId":")" + id.to_string() + "\"}";
  }
  static std::string diff_request(const core::Uuid& id, const std::string& path, bool untracked) {
    return R"({"supportedSchemaVersion":1,"workspaceId":")" + id.to_string() + R"(","path":")" + path +
           R"(","untracked":)" + (untracked ? "true" : "false") + "}";
  }
  terminals::changes::WorkspaceChangesService& changes() { return *services_->terminals->workspace_changes; }

  vz::testing::GitSandbox sandbox_;
  fs::path repo_;
};

TEST_F(WorkspaceChangesCommands, TheViewOfARealRepositoryFromAnyWindow) {
  std::ofstream(repo_ / "new.txt") << "new\n";
  const core::Json expected = {
      {"ok",
       {{"isRepo", true},
        {"branch", "main"},
        {"files",
         core::Json::array({{{"path", "new.txt"},
                             {"status", "untracked"},
                             {"oldPath", nullptr},
                             {"staged", false},
                             {"unstaged", true}}})},
        {"workspacePrefix", ""},
        {"upstream", nullptr}}}};
  EXPECT_EQ(read(changes_request(kChangesWorkspace)), expected);
  EXPECT_EQ(read(R"([1,")" + kChangesWorkspace.to_string() + R"("])", "settings"), expected)
      << "the array form, and no window check for a read";
}

TEST_F(WorkspaceChangesCommands, RequestsRefusedBeforeAnyLookup) {
  const core::Json newer = error("unsupported_schema", "This state was written by a newer Velmora build.");
  const core::Json nil = error("invalid_request", "The workspace identifier is invalid.");
  EXPECT_EQ(read(changes_request(kChangesWorkspace, 2)), newer);
  EXPECT_EQ(read(changes_request(core::Uuid{})), nil);
  EXPECT_EQ(read(changes_request(kNoSuchWorkspace)), error("invalid_request", "The workspace does not exist."));
  const core::Json extra = read(R"({"supportedSchemaVersion":1,"workspaceId":")" + kChangesWorkspace.to_string() +
                                R"(","more":1})");
  ASSERT_TRUE(extra.contains("error"));
  EXPECT_EQ(extra["error"], core::Json(domain::to_json(commands::unreadable_argument("request"))));

  EXPECT_EQ(diff(diff_request(kNoSuchWorkspace, "-p", false)), error("invalid_request", "The workspace file path is invalid."))
      << "the path is checked before the workspace is looked up";
  EXPECT_EQ(diff(diff_request(kNoSuchWorkspace, "a:b", false)), error("invalid_request", "The workspace file path is invalid."));
  EXPECT_EQ(diff(R"({"supportedSchemaVersion":2,"workspaceId":")" + kChangesWorkspace.to_string() +
                 R"(","path":"a","untracked":true})"),
            newer);
}

TEST_F(WorkspaceChangesCommands, TheWindowsDiffIsMaskedAndTheServicesIsNot) {
  std::ofstream(repo_ / ".env") << "GH ghp_abcdefghijklmnop0123\npassword=hunter2\n"
                                << "remote https://me:pa55@example.com/x.git\n";
  const core::Json reply = diff(diff_request(kChangesWorkspace, ".env", true));
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const core::Json& lines = reply["ok"]["lines"];
  ASSERT_GE(lines.size(), 4u);
  const std::size_t first = lines.size() - 3;
  EXPECT_EQ(lines[first], (core::Json{{"kind", "added"}, {"oldNumber", nullptr}, {"newNumber", 1},
                                      {"text", "GH [credential omitted]"}}));
  EXPECT_EQ(lines[first + 1]["text"], "[credential omitted]");
  EXPECT_EQ(lines[first + 2]["text"], "remote https://example.com/x.git");
  EXPECT_EQ(lines[first + 2]["newNumber"], 3);

  auto unmasked = run(changes().read_file_diff(kChangesWorkspace, repo_.string(), ".env", true));
  ASSERT_TRUE(unmasked.has_value());
  EXPECT_EQ(unmasked->lines.back().text, "remote https://me:pa55@example.com/x.git");
}

TEST_F(WorkspaceChangesCommands, ASecondProbeOfTheWorkspaceIsBusy) {
  {
    auto held = changes().claim(kChangesWorkspace);
    ASSERT_TRUE(held.has_value());
    const core::Json busy = error("workspace_changes_busy", "A changes probe for this workspace is already running.");
    EXPECT_EQ(read(changes_request(kChangesWorkspace)), busy);
    EXPECT_EQ(diff(diff_request(kChangesWorkspace, "README", false)), busy);
  }
  EXPECT_TRUE(read(changes_request(kChangesWorkspace)).contains("ok"));
}

TEST_F(WorkspaceChangesCommands, TheWaitForTheWorkTreeStartsItsWatchAndHearsAChange) {
  const auto wait = [this](std::uint64_t generation, std::uint64_t wait_ms, std::string caller = "main") {
    return call("wait_workspace_changes",
                R"({"request":{"supportedSchemaVersion":1,"workspaceId":")" + kChangesWorkspace.to_string() +
                    R"(","generation":)" + std::to_string(generation) + R"(,"waitMs":)" +
                    std::to_string(wait_ms) + "}}",
                std::move(caller));
  };
  const core::Json started = wait(0, 1000);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"], (core::Json{{"generation", 1}, {"watching", true}}));
  std::ofstream(repo_ / "new.txt") << "new\n";
  // Asked again after each empty answer, as the pane does.
  core::Json heard = wait(1, 1000);
  for (int asked = 1; asked < 30 && heard.contains("ok") && heard["ok"]["generation"] == 1; ++asked) {
    heard = wait(1, 1000);
  }
  ASSERT_TRUE(heard.contains("ok")) << heard.dump();
  EXPECT_GT(heard["ok"]["generation"].get<std::uint64_t>(), 1u);
  EXPECT_EQ(services_->terminals->work_tree_watches->kept(), 1u);

  EXPECT_EQ(wait(0, 0, "settings"),
            error("invalid_request", "Git changes are available only in the main app window."));
  EXPECT_EQ(wait(0, 1001), error("invalid_request", "The changes wait is invalid."));
  EXPECT_EQ(call("wait_workspace_changes", R"({"request":{"supportedSchemaVersion":2,"workspaceId":")" +
                                               kNoSuchWorkspace.to_string() + R"(","generation":0,"waitMs":0}})"),
            error("unsupported_schema", "This state was written by a newer Velmora build."));
  EXPECT_EQ(call("wait_workspace_changes", R"({"request":{"supportedSchemaVersion":1,"workspaceId":")" +
                                               kNoSuchWorkspace.to_string() + R"(","generation":0,"waitMs":0}})"),
            error("invalid_request", "The workspace does not exist."));
}

// The write commands as the page calls them.
class WorkspaceGitCommands : public WorkspaceChangesCommands {
 protected:
  core::Json write(std::string_view command, const std::string& request, std::string caller = "main") {
    return call(command, R"({"request":)" + request + "}", std::move(caller));
  }
  static std::string paths_request(const core::Uuid& id, const std::string& paths) {
    return R"({"supportedSchemaVersion":1,"workspaceId":")" + id.to_string() + R"(","paths":)" + paths + "}";
  }
  static std::string commit_request(const core::Uuid& id, const std::string& message, bool stage_all) {
    return R"({"supportedSchemaVersion":1,"workspaceId":")" + id.to_string() + R"(","message":)" +
           core::Json(message).dump() + R"(,"stageAll":)" + (stage_all ? "true" : "false") + "}";
  }
};

TEST_F(WorkspaceGitCommands, EachWriteChangesTheRepositoryAndAnswersTheView) {
  std::ofstream(repo_ / "a.txt") << "a\n";
  const core::Json staged = write("stage_workspace_changes", paths_request(kChangesWorkspace, R"(["a.txt"])"));
  ASSERT_TRUE(staged.contains("ok")) << staged.dump();
  EXPECT_EQ(staged["ok"]["files"][0]["status"], "added");

  const core::Json committed = write("commit_workspace_changes", commit_request(kChangesWorkspace, "Add a", false));
  ASSERT_TRUE(committed.contains("ok")) << committed.dump();
  EXPECT_EQ(committed["ok"], read(changes_request(kChangesWorkspace))["ok"]) << "the reply is the view a read gives";
  EXPECT_EQ(sandbox_.git(repo_, "log -1 --format=%s"), "Add a\n");

  std::ofstream(repo_ / "a.txt") << "changed\n";
  EXPECT_TRUE(write("stage_all_workspace_changes", changes_request(kChangesWorkspace)).contains("ok"));
  EXPECT_TRUE(write("unstage_workspace_changes", paths_request(kChangesWorkspace, R"(["a.txt"])")).contains("ok"));
  const core::Json discarded = write("discard_workspace_changes", paths_request(kChangesWorkspace, R"(["a.txt"])"));
  ASSERT_TRUE(discarded.contains("ok")) << discarded.dump();
  EXPECT_EQ(discarded["ok"]["files"], core::Json::array());

  EXPECT_EQ(write("push_workspace_changes", changes_request(kChangesWorkspace)),
            error("no_remote", "This repository has no remote to push to."));
  const core::Json pulled = write("pull_workspace_changes", changes_request(kChangesWorkspace));
  ASSERT_TRUE(pulled.contains("error"));
  EXPECT_EQ(pulled["error"]["code"], "git_failed");
  EXPECT_FALSE(pulled["error"]["message"].get<std::string>().empty()) << "git's own message";
}

TEST_F(WorkspaceGitCommands, ChecksInTheirOrder) {
  const std::string stage = paths_request(kChangesWorkspace, R"(["a.txt"])");
  EXPECT_EQ(write("stage_workspace_changes", stage, "settings"),
            error("invalid_request", "Git changes are available only in the main app window."));
  EXPECT_EQ(write("stage_workspace_changes",
                  R"({"supportedSchemaVersion":0,"workspaceId":")" + kChangesWorkspace.to_string() + R"(","paths":[]})"),
            error("unsupported_schema", "This state was written by a newer Velmora build."));
  EXPECT_EQ(write("stage_workspace_changes", paths_request(core::Uuid{}, "[]")),
            error("invalid_request", "The workspace identifier is invalid."));
  const core::Json count = error("invalid_request", "Choose between 1 and 512 different files for this git action.");
  EXPECT_EQ(write("stage_workspace_changes", paths_request(kNoSuchWorkspace, "[]")), count);
  EXPECT_EQ(write("discard_workspace_changes", paths_request(kNoSuchWorkspace, R"(["a","./a"])")), count);
  EXPECT_EQ(write("unstage_workspace_changes", paths_request(kNoSuchWorkspace, R"(["../a"])")),
            error("invalid_request", "The workspace file path is invalid."));
  EXPECT_EQ(write("commit_workspace_changes", commit_request(kNoSuchWorkspace, " \n ", true)),
            error("invalid_request", "Write a commit message of up to 8 KB without control characters."))
      << "the message before the workspace";
  EXPECT_EQ(write("commit_workspace_changes", commit_request(kNoSuchWorkspace, "fine", true)),
            error("invalid_request", "The workspace does not exist."));
  const core::Json missing = write("commit_workspace_changes", R"({"supportedSchemaVersion":1,"workspaceId":")" +
                                                                   kChangesWorkspace.to_string() + R"(","message":"m"})");
  EXPECT_EQ(missing["error"], core::Json(domain::to_json(commands::unreadable_argument("request"))));

  auto held = changes().claim(kChangesWorkspace);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(write("stage_all_workspace_changes", changes_request(kChangesWorkspace)),
            error("workspace_changes_busy", "Git is still working in this folder. Try again in a moment."));
}

TEST_F(WorkspaceGitCommands, ARejectionIsGitsOwnCleanedText) {
  const fs::path hook = repo_ / ".git" / "hooks" / "pre-commit";
  std::ofstream(hook) << "#!/bin/sh\necho \"$(pwd)/README is not ready\" >&2\nexit 1\n";
  fs::permissions(hook, fs::perms::owner_all);
  std::ofstream(repo_ / "README") << "changed\n";
  EXPECT_EQ(write("commit_workspace_changes", commit_request(kChangesWorkspace, "try", true)),
            error("git_failed", "README is not ready"));
}

TEST(WorkspaceChangesErrors, EveryFailureHasItsReadAndWriteAnswer) {
  using terminals::changes::GitFailure;
  using terminals::changes::WorkspaceChangesError;
  struct Case {
    GitFailure failure;
    std::string_view code;
    std::string_view read;
    std::string_view write;
  };
  const Case cases[] = {
      {GitFailure::InvalidPath, "invalid_request", "The workspace file path is invalid.",
       "The workspace file path is invalid."},
      {GitFailure::WorkspaceMissing, "workspace_missing",
       "This workspace isn't on disk right now. Reconnect it and try again.",
       "This workspace isn't on disk right now. Reconnect it and try again."},
      {GitFailure::Busy, "workspace_changes_busy", "A changes probe for this workspace is already running.",
       "Git is still working in this folder. Try again in a moment."},
      {GitFailure::GitUnavailable, "git_unavailable", "Git isn't available on this machine.",
       "Git isn't available on this machine."},
      {GitFailure::GitFailed, "git_failed", "Git couldn't read this workspace's changes.",
       "Git couldn't finish that change. Refresh and try again."},
      {GitFailure::TimedOut, "git_timeout", "Git took too long to read this workspace's changes.",
       "Git took too long to finish, so Velmora stopped it."},
      {GitFailure::OutputTooLarge, "git_output_too_large", "This change is too large to show here.",
       "Git's reply was too large to read."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminals::workspace_changes_read_error(c.failure), (domain::CommandError{c.code, c.read}));
    EXPECT_EQ(terminals::workspace_git_command_error(WorkspaceChangesError::of(c.failure)).error,
              (domain::CommandError{c.code, c.write}));
  }
  using Kind = WorkspaceChangesError::Kind;
  const std::pair<Kind, domain::CommandError> plain[] = {
      {Kind::PathCount, {"invalid_request", "Choose between 1 and 512 different files for this git action."}},
      {Kind::CommitMessage, {"invalid_request", "Write a commit message of up to 8 KB without control characters."}},
      {Kind::NotRepository, {"not_a_repository", "This folder isn't inside a git repository."}},
      {Kind::UntrackedDiscard,
       {"untracked_discard_unsupported", "Git has no saved copy of an untracked file to restore."}},
      {Kind::NoRemote, {"no_remote", "This repository has no remote to push to."}},
  };
  for (const auto& [kind, answer] : plain) {
    EXPECT_EQ(terminals::workspace_git_command_error(WorkspaceChangesError::plain(kind)).error, answer);
  }
  domain::CommandFailure rejected = [] {
    domain::CommandFailure made = terminals::workspace_git_command_error(WorkspaceChangesError::rejected("hook said no"));
    return made;
  }();
  EXPECT_EQ(rejected.error, (domain::CommandError{"git_failed", "hook said no"})) << "the text outlives the error";
}

}  // namespace
}  // namespace vz::app
