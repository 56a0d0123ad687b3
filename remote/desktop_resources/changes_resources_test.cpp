#include "remote/desktop_resources/changes_resources.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "remote/authority/authorities.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/git_sandbox.hpp"

namespace vz::remote::resources {
namespace {

namespace fs = std::filesystem;
namespace wire = kit::wire;
using kit::RemoteScope;
using terminals::changes::ChangedFileView;
using terminals::changes::ChangeStatus;
using terminals::changes::DiffLine;
using terminals::changes::DiffLineKind;
using terminals::changes::FileDiffView;
using terminals::changes::WorkspaceChangesView;
using vz::testing::error_of;
using wire::ResourceKind;

constexpr std::string_view kToken = "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB";

ChangedFileView changed(std::string path, ChangeStatus status = ChangeStatus::Modified, bool staged = false,
                        bool unstaged = true) {
  return {.path = std::move(path), .status = status, .old_path = std::nullopt, .staged = staged, .unstaged = unstaged};
}

DiffLine line(DiffLineKind kind, std::string text) {
  return {.kind = kind, .old_number = std::nullopt, .new_number = std::nullopt, .text = std::move(text)};
}

WorkspaceChangesView repository_view(std::optional<std::string> branch, std::string prefix) {
  return {.is_repo = true,
          .branch = std::move(branch),
          .files = {},
          .workspace_prefix = std::move(prefix),
          .upstream = std::nullopt};
}

std::vector<std::string> paths_of(const std::vector<ChangedFileRef>& files) {
  std::vector<std::string> paths;
  for (const ChangedFileView& file : files) paths.push_back(file.path);
  return paths;
}

TEST(PhoneGitStatus, EachChangeShowsGitsTwoLetterCode) {
  using enum ChangeStatus;
  struct Row {
    ChangeStatus status;
    bool staged;
    bool unstaged;
    std::string_view code;
  };
  const Row rows[] = {{Modified, true, true, "MM"},   {Modified, true, false, "M "},   {Modified, false, true, " M"},
                      {Modified, false, false, "  "}, {Added, true, true, "A "},       {Added, false, true, " A"},
                      {Deleted, true, false, "D "},   {Deleted, false, true, " D"},    {Renamed, true, true, "R "},
                      {Renamed, false, true, " R"},   {Untracked, false, true, "??"},  {Untracked, true, false, "??"},
                      {Conflicted, true, true, "UU"}, {Conflicted, false, false, "UU"}};
  for (const Row& row : rows) {
    EXPECT_EQ(status_code(changed("a", row.status, row.staged, row.unstaged)), row.code)
        << int(row.status) << row.staged << row.unstaged;
  }
}

TEST(PhoneGitStatus, OnlyVisibleFilesOfTheWorkspaceFolderAreListedButEveryChangeInItCounts) {
  WorkspaceChangesView view = repository_view("main", "app/");
  view.files = {changed("README"),
                changed("app/main.cpp"),
                changed("app/.env"),
                changed("app/src/.hidden/x.cpp"),
                changed("app/token=" + std::string(kToken)),
                changed("app/" + std::string(253, 'l')),  // 257 bytes
                changed("app/" + std::string(252, 'k')),  // 256 bytes
                changed("app/new.cpp", ChangeStatus::Renamed, true, false),
                changed("app/moved.cpp", ChangeStatus::Renamed, true, false),
                changed("application.cpp")};
  view.files[7].old_path = "app/old.cpp";
  view.files[8].old_path = "app/.old/moved.cpp";
  EXPECT_EQ(paths_of(visible(view)),
            (std::vector<std::string>{"app/main.cpp", "app/" + std::string(252, 'k'), "app/new.cpp"}));

  auto status = project_git_status(view, 0, 100);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status.branch, "main");
  EXPECT_EQ(status->status.entries.size(), 3u);
  EXPECT_EQ(status->status.entries[2], (wire::RemoteGitEntry{.path = "app/new.cpp", .status = "R "}));
  EXPECT_FALSE(status->status.clean);
  EXPECT_FALSE(status->has_more);

  // Only hidden, secret or over-long changes in the folder: none listed, not clean.
  view.files = {changed("README"), changed("app/.env"), changed("app/" + std::string(253, 'l'))};
  status = project_git_status(view, 0, 100);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->status.entries.empty());
  EXPECT_FALSE(status->status.clean);
  // Changes outside the folder alone: clean.
  view.files = {changed("README"), changed("application.cpp")};
  EXPECT_TRUE(project_git_status(view, 0, 100)->status.clean);

  EXPECT_EQ(error_of(project_git_status(WorkspaceChangesView{}, 0, 100)), RemoteError::Unavailable);
}

TEST(PhoneGitStatus, PagesClampTheirLimitAndTheBranchIsCutOrWithheld) {
  WorkspaceChangesView view = repository_view(std::string(200, 'b'), "");
  for (int n = 0; n < 300; ++n) view.files.push_back(changed("f" + std::to_string(n)));
  const auto page = [&](std::optional<std::int64_t> offset, std::optional<std::int64_t> limit) {
    return git_status(view, {.operation = ResourceKind::GitStatus, .offset = offset, .limit = limit}, "cmd").value();
  };
  const wire::ResourceResult first = page(std::nullopt, std::nullopt);
  EXPECT_EQ(first.cmd_id, "cmd");
  EXPECT_EQ(first.git_status->entries.size(), 100u);
  EXPECT_EQ(first.has_more, true);
  EXPECT_EQ(first.next_offset, 100);
  EXPECT_EQ(first.git_status->branch, std::string(128, 'b') + "\n[Preview truncated]");
  const wire::ResourceResult wide = page(100, 500);
  EXPECT_EQ(wide.git_status->entries.size(), 128u);
  EXPECT_EQ(wide.git_status->entries.front().path, "f100");
  EXPECT_EQ(wide.next_offset, 228);
  const wire::ResourceResult last = page(228, 128);
  EXPECT_EQ(last.git_status->entries.size(), 72u);
  EXPECT_EQ(last.has_more, false);
  EXPECT_FALSE(last.next_offset.has_value());
  EXPECT_TRUE(page(400, std::nullopt).git_status->entries.empty());

  view.branch = std::string(127, 'b') + "é";  // 129 bytes: the cut keeps the whole character out
  EXPECT_EQ(page(0, 1).git_status->branch, std::string(127, 'b') + "\n[Preview truncated]");
  view.branch = "feature/" + std::string(kToken);
  EXPECT_FALSE(page(0, 1).git_status->branch.has_value());
  view.branch.reset();
  EXPECT_FALSE(page(0, 1).git_status->branch.has_value());
}

TEST(PhoneDiffText, LinesGetTheirMarksAndCutDiffsSaySo) {
  FileDiffView diff;
  diff.lines = {line(DiffLineKind::Meta, "diff --git a/x b/x"),
                line(DiffLineKind::Hunk, "@@ -1,2 +1,2 @@"),
                line(DiffLineKind::Context, "same"),
                line(DiffLineKind::Removed, "old"),
                line(DiffLineKind::Added, "new"),
                line(DiffLineKind::Added, ""),
                line(DiffLineKind::Meta, "\\ No newline at end of file")};
  const std::string lines = "diff --git a/x b/x\n@@ -1,2 +1,2 @@\n same\n-old\n+new\n+\n\\ No newline at end of file\n";
  EXPECT_EQ(render_diff(diff), lines);
  diff.truncated = true;
  EXPECT_EQ(render_diff(diff), lines + "[Diff truncated on this computer]\n");
  EXPECT_EQ(render_diff(FileDiffView{}), "");
}

TEST(PhoneDiffText, AWholeWorkspaceDiffIsCutToItsBudgetOnACharacterBoundary) {
  FileDiffView first;
  first.lines.push_back(line(DiffLineKind::Added, std::string(300'002, 'a')));  // 300,004 bytes rendered
  FileDiffView second;
  // Its "€" takes bytes 524,287 to 524,289 of the whole text.
  second.lines.push_back(line(DiffLineKind::Added, std::string(224'282, 'b') + "€" + std::string(100, 'c')));
  WorkspaceDiff whole(2);
  ASSERT_TRUE(whole.wants_more());
  whole.add("one", first);
  ASSERT_TRUE(whole.wants_more());
  whole.add("two", second);
  EXPECT_FALSE(whole.wants_more());
  const std::string text = std::move(whole).finish();
  const std::string_view note = "\n[Diff truncated on this computer]\n";
  ASSERT_TRUE(text.ends_with(note));
  EXPECT_EQ(text.size() - note.size(), kMaxDiffTextBytes - 1);
  EXPECT_EQ(text[text.size() - note.size() - 1], 'b');
  EXPECT_TRUE(core::is_valid_utf8(text));

  FileDiffView secret;
  secret.lines.push_back(line(DiffLineKind::Added, "key = " + std::string(kToken)));
  WorkspaceDiff withheld(1);
  withheld.add("conf/app.ini", secret);
  EXPECT_EQ(std::move(withheld).finish(),
            "diff --git a/conf/app.ini b/conf/app.ini\n[Diff withheld on this computer]\n");
}

// Real repositories, read by the real changes service as the dispatcher
// reads them.
class PhoneChanges : public ::testing::Test {
 protected:
  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  OperationScope scope(bool files_read = true) {
    return OperationScope(authorities_.issue_until("0190b3a1-0000-7000-8000-000000000002", {RemoteScope::Read},
                                                   4'000'000'000, files_read));
  }
  WorkspaceChangesView changes_of(const fs::path& root) {
    return await(service_.read_changes(workspace_, root.string())).value();
  }
  std::expected<wire::ResourceResult, RemoteError> status(const fs::path& root, wire::ResourceRequest request = {}) {
    request.operation = ResourceKind::GitStatus;
    return git_status(changes_of(root), request, "cmd-s");
  }
  std::expected<wire::ResourceResult, RemoteError> diff(const fs::path& root, std::optional<std::string> path,
                                                        std::optional<std::int64_t> offset = std::nullopt,
                                                        std::optional<std::int64_t> limit = std::nullopt,
                                                        OperationScope under = {}) {
    if (!under.current()) under = scope();
    const wire::ResourceRequest request{
        .operation = ResourceKind::GitDiff, .path = std::move(path), .offset = offset, .limit = limit};
    return await(git_diff(under, service_, workspace_, root.string(), changes_of(root), request, "cmd-d"));
  }
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::vector<wire::RemoteGitEntry> entries(const fs::path& root) { return status(root)->git_status->entries; }

  vz::testing::GitSandbox sandbox_;
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  boost::asio::io_context io_;
  terminals::changes::WorkspaceChangesService service_ =
      terminals::changes::WorkspaceChangesService::native(reaper_.handle(), sandbox_ / "git-writes");
  core::Uuid workspace_ = *core::Uuid::parse("0190b3a1-0000-7000-8000-0000000c4a9e");
  std::shared_ptr<core::ManualClock> manual_ = std::make_shared<core::ManualClock>(1'800'000'000'000);
  Authorities authorities_{manual_};
};

TEST_F(PhoneChanges, StagedAndModifiedUntrackedAndConflictedFilesShowTheirCodes) {
  const fs::path repo = sandbox_.repository("repo");
  write(repo / "README", "staged\n");
  sandbox_.git(repo, "add README");
  write(repo / "README", "staged and changed\n");
  write(repo / "notes.txt", "new\n");
  EXPECT_EQ(entries(repo), (std::vector<wire::RemoteGitEntry>{{"README", "MM"}, {"notes.txt", "??"}}));
  EXPECT_EQ(status(repo)->git_status->branch, "main");

  sandbox_.git(repo, "commit -qam both");
  fs::remove(repo / "notes.txt");
  sandbox_.git(repo, "checkout -qb other");
  write(repo / "README", "other side\n");
  sandbox_.git(repo, "commit -qam other");
  sandbox_.git(repo, "checkout -q main");
  write(repo / "README", "main side\n");
  sandbox_.git(repo, "commit -qam main");
  sandbox_.git(repo, "merge -q other", 1);
  EXPECT_EQ(entries(repo), (std::vector<wire::RemoteGitEntry>{{"README", "UU"}}));
  auto conflicted = diff(repo, "README");
  ASSERT_TRUE(conflicted.has_value());
  EXPECT_NE(conflicted->content->find("+<<<<<<< HEAD\n"), std::string::npos) << *conflicted->content;
}

TEST_F(PhoneChanges, ASubfolderWorkspaceSeesOnlyItsOwnChanges) {
  const fs::path repo = sandbox_.repository("repo");
  write(repo / "pkg/lib.txt", "lib\n");
  sandbox_.git(repo, "add pkg");
  sandbox_.git(repo, "commit -qm pkg");
  write(repo / "README", "changed outside\n");
  auto outside_only = status(repo / "pkg");
  ASSERT_TRUE(outside_only.has_value());
  EXPECT_TRUE(outside_only->git_status->entries.empty());
  EXPECT_TRUE(outside_only->git_status->clean);
  EXPECT_EQ(error_of(diff(repo / "pkg", "README")), RemoteError::NotPermitted);

  write(repo / "pkg/lib.txt", "lib changed\n");
  write(repo / "pkg/.env.local", "X=1\n");
  EXPECT_EQ(entries(repo / "pkg"), (std::vector<wire::RemoteGitEntry>{{"pkg/lib.txt", " M"}}));
  EXPECT_FALSE(status(repo / "pkg")->git_status->clean);
  EXPECT_EQ(error_of(diff(repo / "pkg", "pkg/.env.local")), RemoteError::NotPermitted);
  auto whole = diff(repo / "pkg", std::nullopt);
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->path.has_value());
  EXPECT_EQ(whole->content->find("diff --git a/pkg/lib.txt b/pkg/lib.txt\n"), 0u) << *whole->content;
  EXPECT_EQ(whole->content->find("README"), std::string::npos);
  EXPECT_EQ(whole->content->find(".env.local"), std::string::npos);
}

TEST_F(PhoneChanges, OneFilesDiffIsShownOnlyForAVisibleChangeThatLooksHarmless) {
  const fs::path repo = sandbox_.repository("repo");
  write(repo / "added.txt", "one\ntwo\n");
  write(repo / "conf.txt", "key = " + std::string(kToken) + "\n");
  auto added = diff(repo, "added.txt");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->path, "added.txt");
  EXPECT_NE(added->content->find("\n+one\n+two\n"), std::string::npos) << *added->content;
  EXPECT_EQ(added->digest, core::sha256_hex(std::string_view(*added->content)));
  EXPECT_EQ(added->has_more, false);
  EXPECT_FALSE(added->next_offset.has_value());

  EXPECT_EQ(error_of(diff(repo, "conf.txt")), RemoteError::NotPermitted);
  EXPECT_EQ(error_of(diff(repo, "README")), RemoteError::NotPermitted);  // unchanged
  EXPECT_EQ(error_of(diff(repo, "missing.txt")), RemoteError::NotPermitted);
  EXPECT_EQ(error_of(diff(repo, "")), RemoteError::Unverified);
  EXPECT_EQ(error_of(diff(repo, "added.txt", 1'000)), RemoteError::Unverified);  // past the end
  EXPECT_EQ(error_of(diff(repo, "added.txt", std::nullopt, std::nullopt, scope(false))), RemoteError::NotPermitted);

  const fs::path plain = sandbox_ / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(error_of(diff(plain, std::nullopt)), RemoteError::Unavailable);
  EXPECT_EQ(error_of(diff(plain, "a.txt")), RemoteError::Unavailable);
  EXPECT_EQ(error_of(status(plain)), RemoteError::Unavailable);
}

TEST_F(PhoneChanges, AWholeWorkspaceDiffTakesSixtyFourFilesAndWithholdsSecretOnes) {
  const fs::path repo = sandbox_.repository("repo");
  for (int n = 0; n < 70; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.txt", n);
    write(repo / name, n == 3 ? "token " + std::string(kToken) + "\n" : "line " + std::to_string(n) + "\n");
  }
  auto whole = diff(repo, std::nullopt);
  ASSERT_TRUE(whole.has_value());
  const std::string& text = *whole->content;
  EXPECT_NE(text.find("diff --git a/f63.txt b/f63.txt\n"), std::string::npos);
  EXPECT_EQ(text.find("f64.txt"), std::string::npos);
  EXPECT_NE(text.find("+line 2\n"), std::string::npos);
  EXPECT_NE(text.find("diff --git a/f03.txt b/f03.txt\n[Diff withheld on this computer]\n"), std::string::npos);
  EXPECT_EQ(text.find("ghp_"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n[Diff truncated on this computer]\n"));
}

TEST_F(PhoneChanges, PagesOfOneDiffShareTheirDigestUntilTheFileChanges) {
  const fs::path repo = sandbox_.repository("repo");
  std::string body;
  for (int n = 0; n < 3'000; ++n) body += "line " + std::to_string(n) + " ü\n";
  write(repo / "README", body);
  auto first = diff(repo, "README", std::nullopt, 10'000);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->has_more, true);
  EXPECT_LE(first->content->size(), 10'000u);
  auto second = diff(repo, "README", first->next_offset, 10'000);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->digest, first->digest);
  EXPECT_EQ(second->next_offset, *first->next_offset + static_cast<std::int64_t>(second->content->size()));
  std::string joined = *first->content + *second->content;
  std::optional<std::int64_t> next = second->next_offset;
  while (next) {
    auto page = diff(repo, "README", next);
    ASSERT_TRUE(page.has_value());
    joined += *page->content;
    next = page->next_offset;
  }
  EXPECT_EQ(core::sha256_hex(std::string_view(joined)), first->digest);

  write(repo / "README", body + "one more\n");
  EXPECT_NE(diff(repo, "README", first->next_offset, 10'000)->digest, first->digest);
}

TEST_F(PhoneChanges, ARevokedAuthorityReadsNoDiff) {
  const fs::path repo = sandbox_.repository("repo");
  write(repo / "README", "changed\n");
  const OperationScope revoked = scope();
  authorities_.revoke();
  EXPECT_EQ(error_of(diff(repo, "README", std::nullopt, std::nullopt, revoked)), RemoteError::NotPermitted);
  EXPECT_EQ(error_of(diff(repo, std::nullopt, std::nullopt, std::nullopt, revoked)), RemoteError::NotPermitted);
}

}  // namespace
}  // namespace vz::remote::resources
