// The workspace context's path policy: the name filter, the glob matcher
// and the ignore-file lines as tables, and `permitted` over a real git
// repository with nested ignore files, the repository's own exclude file,
// a nested repository, symbolic links and hostile ignore files.

#include "voice/persona/voice_context_policy.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/git_sandbox.hpp"

namespace vz::voice::voice_context {
namespace {

namespace fs = std::filesystem;

TEST(ContextNames, ExcludedComponentsAreRefusedByNameAlone) {
  const struct {
    std::string_view path;
    bool excluded;
  } cases[] = {
      {"src/.env", true},
      {"a/node_modules/b", true},
      {"keys/server.PEM", true},
      {"notes/my-token.txt", true},
      {"doc.", true},
      {"a:b", true},
      {"a\\b", true},
      {"name ", true},
      {"..", true},
      {"src/./main.rs", true},
      {"DerivedData/x", true},
      {"Cargo.lock", true},
      {"home/id_ed25519.pub", true},
      {"certs/client.p12", true},
      {"x/Credentials.json", true},
      {"tab\there", true},
      {"next\xC2\x85line", true},  // U+0085, a C1 control
      {"a//b", false},
      {"", false},
      {"src/main.rs", false},
      {"builder/dist-notes.md", false},
      {"src/caf\xC3\xA9.rs", false},
      {"a b/c", false},
      {"keys.rs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(excluded_component(c.path), c.excluded) << c.path;
}

TEST(ContextIgnore, OneSegmentMatchesByBytesIgnoringAsciiCase) {
  const struct {
    std::string_view pattern;
    std::string_view name;
    ignore::Match match;
  } cases[] = {
      {"*.rs", "main.rs", ignore::Match::Yes},
      {"*.RS", "Main.rs", ignore::Match::Yes},
      {"a?c", "abc", ignore::Match::Yes},
      {"?", "ab", ignore::Match::No},
      {"*", "", ignore::Match::Yes},
      {"a*b*c", "aXXbYc", ignore::Match::Yes},
      {"a*b*c", "aXXbY", ignore::Match::No},
      {"caf?", "caf\xC3\xA9", ignore::Match::No},
      {"caf??", "caf\xC3\xA9", ignore::Match::Yes},
      {"main.rs", "main.rs.bak", ignore::Match::No},
  };
  for (const auto& c : cases) {
    std::uint32_t budget = ignore::kStepBudget;
    EXPECT_EQ(ignore::component(c.pattern, c.name, budget), c.match) << c.pattern << " ~ " << c.name;
  }
  std::uint32_t budget = 100;
  EXPECT_EQ(ignore::component("abc", "abc", budget), ignore::Match::Yes);
  EXPECT_EQ(budget, 100u - 3u * 4u) << "one step per cell of the table, spent from the shared budget";
  budget = 10;
  EXPECT_EQ(ignore::component("*a*b", std::string(50, 'a'), budget), ignore::Match::BudgetExhausted);
  EXPECT_EQ(budget, 0u);
}

std::vector<std::string> parts(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

TEST(ContextIgnore, LinesAnchorCoverDirectoriesAndRefuseWhatTheyCannotRead) {
  const struct {
    std::string text;
    std::vector<std::string> below;
    bool refused;
  } cases[] = {
      {"out", parts({"out", "x.rs"}), true},
      {"out", parts({"src", "out"}), true},
      {"out", parts({"src", "out", "y.rs"}), true},
      {"out", parts({"src", "main.rs"}), false},
      {"out/", parts({"src", "out"}), true},
      {"/out", parts({"out", "x.rs"}), true},
      {"/out", parts({"src", "out", "y.rs"}), false},
      {"docs/**/plan.md", parts({"docs", "plan.md"}), true},
      {"docs/**/plan.md", parts({"docs", "a", "b", "plan.md"}), true},
      {"docs/**/plan.md", parts({"docs", "a", "notes.md"}), false},
      {"docs/**/plan.md", parts({"other", "plan.md"}), false},
      {"**/gen.rs", parts({"gen.rs"}), true},
      {"**/gen.rs", parts({"a", "b", "gen.rs"}), true},
      {"src/*.rs", parts({"src", "main.rs"}), true},
      {"src/*.rs", parts({"lib", "src", "main.rs"}), false},
      {"a**b", parts({"anything.rs"}), true},
      {"!keep.txt", parts({"keep.txt"}), false},
      {"*.txt\n!keep.txt", parts({"keep.txt"}), true},
      {"# caf\xC3\xA9 notes\nfoo", parts({"bar.rs"}), false},
      {"caf\xC3\xA9", parts({"bar.rs"}), true},
      {"[ab].rs", parts({"c.rs"}), true},
      {"a\\b", parts({"c.rs"}), true},
      {"/", parts({"c.rs"}), true},
      {"\xEF\xBB\xBF\xEF\xBB\xBFout", parts({"out"}), true},
      {"out  \r\r", parts({"out"}), true},
      {" out", parts({"out"}), false},
      {"\n\n# only comments\n", parts({"out"}), false},
      {"", parts({"out"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ignore::refuses(c.text, c.below), c.refused) << c.text;
}

TEST(ContextIgnore, AlternatingStarsAgainstLongNamesRunOutOfBudgetAndRefuse) {
  const std::string line = "*a*b*a*b*a*b*a*b*c";
  const std::vector<std::string> long_names = {std::string(200, 'a') + std::string(200, 'b')};
  EXPECT_FALSE(ignore::refuses(line, parts({"short.rs"}))) << "one line against a short name is cheap";
  std::string hostile;
  for (int i = 0; i < 40; ++i) hostile += line + "\n";
  EXPECT_TRUE(ignore::refuses(hostile, long_names)) << "the shared budget ran out: refused, not matched on";
}

// A real repository with ignore files at several levels.
class ContextPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = sandbox_.repository("work");
    write(".gitignore", "out\n/top.txt\ndocs/**/plan.md\n!keep.txt\n# caf\xC3\xA9\n");
    write(".git/info/exclude", "excluded.rs\n");
    for (const char* name : {"src/main.rs", "src/out/y.rs", "out/x.rs", "top.txt", "src/top.txt", "docs/plan.md",
                             "docs/a/b/plan.md", "docs/readme.md", "keep.txt", "excluded.rs", "deep/a.rs", "deep/a.log",
                             "deep/sub/b.log", "brackets/x.rs", "big/x.rs", "linked/x.rs", "exact/x.rs"}) {
      write(name, "text\n");
    }
    fs::create_directories(root_ / "nested-repo");
    sandbox_.git(root_ / "nested-repo", "init -q");
    write("nested-repo/inner.rs", "inner\n");
    write("deep/.gitignore", "*.log\n");
    write("brackets/.gitignore", "[ab].rs\n");
    write("big/.gitignore", std::string(kMaxIgnoreFileBytes + 1, '#'));
    write("exact/.gitignore", std::string(kMaxIgnoreFileBytes, '#'));
    fs::create_symlink("../deep/.gitignore", root_ / "linked/.gitignore");
    fs::create_symlink("src/main.rs", root_ / "link-file.rs");
    fs::create_symlink("src", root_ / "link-dir");
    fs::create_symlink(sandbox_.temp().path(), root_ / "link-out");
    ASSERT_EQ(::mkfifo((root_ / "pipe.rs").c_str(), 0600), 0);
  }

  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << text;
  }

  vz::testing::GitSandbox sandbox_;
  fs::path root_;
};

TEST_F(ContextPolicy, PermittedWalksEveryLevelFailingClosed) {
  const struct {
    std::string_view path;
    bool admitted;
  } cases[] = {
      {"", true},
      {"src", true},
      {"src/main.rs", true},
      {"src//main.rs", true},
      {"out", false},
      {"out/x.rs", false},
      {"src/out", false},
      {"src/out/y.rs", false},
      {"top.txt", false},
      {"src/top.txt", true},
      {"docs/plan.md", false},
      {"docs/a/b/plan.md", false},
      {"docs/readme.md", true},
      {"keep.txt", true},
      {"excluded.rs", false},
      {"deep", true},
      {"deep/a.rs", true},
      {"deep/a.log", false},
      {"deep/sub/b.log", false},
      {"brackets", true},
      {"brackets/x.rs", false},
      {"big/x.rs", false},
      {"exact/x.rs", true},
      {"linked/x.rs", false},
      {"nested-repo", true},
      {"nested-repo/inner.rs", false},
      {"link-file.rs", false},
      {"link-dir", false},
      {"link-dir/main.rs", false},
      {"link-out", false},
      {"pipe.rs", true},
      {"missing/x.rs", false},
      {"src/.env", false},
  };
  // Alone, and as the paths of one walk that keeps what it has read.
  PolicyCache walk;
  for (PolicyCache* cache : {static_cast<PolicyCache*>(nullptr), &walk, &walk}) {
    for (const auto& c : cases) {
      EXPECT_EQ(permitted(root_, root_ / std::string(c.path), cache), c.admitted) << c.path << (cache ? " (kept)" : "");
    }
  }
  EXPECT_FALSE(permitted(root_, root_.parent_path() / "elsewhere.rs"));
  EXPECT_FALSE(permitted(root_, fs::path(root_.native() + "-twin") / "x.rs")) << "a sibling sharing the prefix";
}

TEST_F(ContextPolicy, TheRepositorysExcludeFileAndNestedIgnoreFilesAreReadWithoutLinks) {
  fs::remove(root_ / ".git/info/exclude");
  EXPECT_TRUE(permitted(root_, root_ / "excluded.rs")) << "no exclude file: nothing excluded by it";
  fs::create_symlink(root_ / "deep/.gitignore", root_ / ".git/info/exclude");
  EXPECT_FALSE(permitted(root_, root_ / "src/main.rs")) << "an exclude file that is a link refuses everything";
  fs::remove(root_ / ".git/info/exclude");
  write(".gitignore", "/docs/\n");
  write("src/docs/x.rs", "text\n");
  EXPECT_FALSE(permitted(root_, root_ / "docs/readme.md"));
  EXPECT_TRUE(permitted(root_, root_ / "src/docs/x.rs")) << "anchored at the root only";
}

}  // namespace
}  // namespace vz::voice::voice_context
