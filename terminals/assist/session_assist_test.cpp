#include "terminals/assist/session_assist.hpp"

#include <gtest/gtest.h>

#include "terminals/assist/terminal_assist.hpp"

namespace vz::terminals {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

std::string mark(std::string_view body) { return "\x1b]" + std::string(body) + "\x1b\\"; }
core::ByteView bytes(const std::string& text) { return core::as_bytes(text); }

struct Session {
  SessionAssist assist{"/usr/bin/zsh", kToken};
  std::string output;  // kept alive for the views
  AssistFollowUps out(std::string text) {
    output = std::move(text);
    return assist.ingest_output(bytes(output));
  }
  void at_prompt(std::string_view folder = "/work/proj") {
    out(mark("9;9;" + kToken + ";" + std::string(folder)) + mark("133;A;" + kToken));
  }
};

TEST(SessionAssist, MarksWithAnotherTokenAreIgnoredAndSplitMarksJoin) {
  Session s;
  EXPECT_EQ(s.assist.shell(), "zsh");
  s.out(mark("133;A;ffffffffffffffffffffffffffffffff") + mark("9;9;bad;/tmp"));
  EXPECT_EQ(s.assist.fsm().state(), AssistState::Untracked);
  EXPECT_EQ(s.assist.cwd(), std::nullopt);
  const std::string both = mark("9;9;" + kToken + ";/w") + mark("133;A;" + kToken);
  s.out(both.substr(0, 7));
  s.out(both.substr(7));
  EXPECT_EQ(s.assist.cwd(), "/w");
  EXPECT_EQ(s.assist.fsm().state(), AssistState::AtPrompt);
}

TEST(SessionAssist, TypingAsksForLookupsUntilAGhostFits) {
  Session s;
  EXPECT_FALSE(s.assist.ingest_input("g").lookup);  // before any prompt
  s.at_prompt();
  auto first = s.assist.ingest_input("g");
  ASSERT_TRUE(first.lookup);
  EXPECT_EQ(*first.lookup, (LookupRequest{.prefix = "g", .cwd = "/work/proj", .generation = 1}));
  auto second = s.assist.ingest_input("it");
  ASSERT_TRUE(second.lookup);
  EXPECT_EQ(second.lookup->generation, 2u);
  // An answer to an older request is dropped; the current one installs.
  EXPECT_FALSE(s.assist.install_ghost(1, "g", "git status", GhostSource::Cwd));
  EXPECT_FALSE(s.assist.install_ghost(2, "git", "hg status", GhostSource::Cwd));
  EXPECT_FALSE(s.assist.install_ghost(2, "git", "git\x1b", GhostSource::Cwd));
  EXPECT_TRUE(s.assist.install_ghost(2, "git", "git status", GhostSource::Project));
  EXPECT_EQ(s.assist.snapshot(), (GhostView{.tail = " status", .source = GhostSource::Project}));
  EXPECT_EQ(to_json(*s.assist.snapshot()).dump(), R"({"tail":" status","source":"project"})");
  // Running along the ghost asks nothing new.
  EXPECT_FALSE(s.assist.ingest_input(" s").lookup);
  EXPECT_EQ(s.assist.snapshot()->tail, "tatus");
  // Leaving it dismisses the whole command and asks again.
  auto away = s.assist.ingest_input("x");
  EXPECT_EQ(away.dismissed, "git status");
  EXPECT_TRUE(away.lookup);
  EXPECT_EQ(s.assist.snapshot(), std::nullopt);
  // A 257-byte line asks for nothing.
  s.at_prompt();
  EXPECT_TRUE(s.assist.ingest_input(std::string(256, 'a')).lookup);
  EXPECT_FALSE(s.assist.ingest_input("a").lookup);
}

TEST(SessionAssist, ACommandAndItsExitStatusComeFromTheMarks) {
  Session s;
  s.at_prompt();
  s.assist.ingest_input("make test\r");
  auto start = s.out(mark("133;B;" + kToken) + mark("133;C;" + kToken));
  EXPECT_EQ(start.started, "make test");
  auto done =
      s.out("output\r\n" + mark("133;D;2;" + kToken) + mark("9;9;" + kToken + ";/w2") + mark("133;A;" + kToken));
  EXPECT_EQ(done.finished, std::optional<std::optional<std::int32_t>>(2));
  EXPECT_EQ(s.assist.cwd(), "/w2");
  // A finish and a start in one chunk keep their order.
  s.assist.ingest_input("ls\r");
  auto both = s.out(mark("133;D;0;" + kToken) + mark("133;B;" + kToken));
  EXPECT_EQ(both.started, "ls");
  EXPECT_TRUE(both.finished_first);
  s.at_prompt();
  s.assist.ingest_input("pwd\r");
  auto ordered = s.out(mark("133;B;" + kToken) + mark("133;D;0;" + kToken));
  EXPECT_EQ(ordered.started, "pwd");
  EXPECT_FALSE(ordered.finished_first);
}

TEST(SessionAssist, RedundantFolderChanges) {
  const std::optional<std::string> cwd = "/home/u/src/app";
  struct Case {
    std::string_view command;
    bool redundant;
  };
  const Case cases[] = {{"cd app", true},   {"cd \"app\"", true}, {"cd ./app/", true}, {"cd src/app", true},
                        {"cd .", true},     {"cd   ", true},      {"cd ..", false},    {"cd lib", false},
                        {"cdx app", false}, {"cd pp", false}};
  for (const Case& c : cases) EXPECT_EQ(is_redundant_folder_change(c.command, cwd), c.redundant) << c.command;
  EXPECT_FALSE(is_redundant_folder_change("cd app", std::nullopt));
}

}  // namespace
}  // namespace vz::terminals
