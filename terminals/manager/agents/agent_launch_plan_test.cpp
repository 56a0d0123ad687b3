// Launch planning of agent panes, their folders, and the keys typed into
// agent terminals, as tables.

#include "terminals/manager/agents/agent_launch_plan.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "terminals/manager/agents/agent_terminal_input.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals::launch_plan_test {
namespace {

using domain::AgentEngine;
using Kind = TerminalRestoreOutcome::Kind;
using Strings = std::vector<std::string>;

// Tables of inputs and expected results drive the launch planner and the functions around it.
// Decisions are built by hand or read from a stored record by `native_launch`, then go through
// `plan_agent_launch`, and the arguments and the restore outcome are compared. The folder
// functions are checked twice, on bare paths without a disk and on a real tree that `PaneFolders`
// builds with a link leading out of the root. The last tests cover the bytes typed into agent
// terminals, the prompt limits and the resolving of a workspace root.
constexpr std::string_view kSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// The text has to survive a parse and a print unchanged, so an id spelled in any way other than
// the one `to_string` prints fails. The length 36 is 32 hex digits plus four hyphens.
bool lower_case_uuid(const std::string& text) {
  const auto parsed = core::Uuid::parse(text);
  return text.size() == 36 && parsed && parsed->to_string() == text;
}

// Sets `args` and `conversation` together and leaves `reason` empty, the combination that counts
// as resumable. No `directory` is set either: the planner's outcome follows the
// `directory_missing` flag, not the absence of a folder.
ResumeDecision resumable(bool directory_missing = false) {
  ResumeDecision decision;
  decision.args = {"--resume", std::string(kSession)};
  decision.conversation = std::string(kSession);
  decision.directory_missing = directory_missing;
  decision.reopening = true;
  return decision;
}

// Leaves `args` and `conversation` empty, so the planner has nothing to resume and passes the
// reason on in its restore outcome.
ResumeDecision fresh(FreshStartReason reason) {
  ResumeDecision decision;
  decision.reason = reason;
  decision.reopening = true;
  return decision;
}

TEST(PlanAgentLaunch, ResumesOrStartsFresh) {
  struct Case {
    const char* name;
    bool continuity;
    AgentEngine engine;
    std::optional<ResumeDecision> decision;
    bool new_session;  // "--session-id" and a fresh id
    // None means that nothing is reported about a restore, which is expected only in the rows
    // without a decision.
    std::optional<TerminalRestoreOutcome> restore;
  };
  // The two expectations are independent. The restore outcome follows the decision alone, while a
  // new id needs both continuity and Claude Code. The second row shows it: without continuity the
  // reason is still reported, but no id is chosen.
  const Case cases[] = {
      {"claude, no conversation, continuity", true, AgentEngine::ClaudeCode, fresh(FreshStartReason::NoConversation),
       true, TerminalRestoreOutcome{Kind::StartedFresh, FreshStartReason::NoConversation}},
      {"claude without continuity", false, AgentEngine::ClaudeCode, fresh(FreshStartReason::NoConversation), false,
       TerminalRestoreOutcome{Kind::StartedFresh, FreshStartReason::NoConversation}},
      {"codex before its first reply", true, AgentEngine::Codex, fresh(FreshStartReason::BeforeFirstReply), false,
       TerminalRestoreOutcome{Kind::StartedFresh, FreshStartReason::BeforeFirstReply}},
      {"claude, not resumable", true, AgentEngine::ClaudeCode, fresh(FreshStartReason::ProviderNotResumable), true,
       TerminalRestoreOutcome{Kind::StartedFresh, FreshStartReason::ProviderNotResumable}},
      {"no decision", true, AgentEngine::ClaudeCode, std::nullopt, true, std::nullopt},
      {"gemini, no decision", true, AgentEngine::Gemini, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const AgentLaunchPlan plan = plan_agent_launch(c.continuity, c.engine, c.decision);
    EXPECT_EQ(plan.restore, c.restore) << c.name;
    // Each row here starts fresh, so no resumed conversation may be named; a newly chosen id
    // belongs in `session_id` instead.
    EXPECT_FALSE(plan.conversation) << c.name;
    if (c.new_session) {
      // An assertion that stops the test, because the next lines index both elements and would
      // read past the end of a shorter list.
      ASSERT_EQ(plan.args.size(), 2u) << c.name;
      EXPECT_EQ(plan.args[0], "--session-id") << c.name;
      EXPECT_TRUE(lower_case_uuid(plan.args[1])) << c.name << " " << plan.args[1];
      // The id passed to the program and the one reported to the caller must be the same, or the
      // caller would remember a conversation that the program never opened.
      EXPECT_EQ(plan.session_id, plan.args[1]) << c.name;
    } else {
      EXPECT_TRUE(plan.args.empty()) << c.name;
      EXPECT_FALSE(plan.session_id) << c.name;
    }
  }
  // Two fresh starts never share an id.
  EXPECT_NE(plan_agent_launch(true, AgentEngine::ClaudeCode, std::nullopt).session_id,
            plan_agent_launch(true, AgentEngine::ClaudeCode, std::nullopt).session_id);

  const AgentLaunchPlan resumed = plan_agent_launch(true, AgentEngine::ClaudeCode, resumable());
  EXPECT_EQ(resumed.args, (Strings{"--resume", std::string(kSession)}));
  EXPECT_EQ(resumed.conversation, std::string(kSession));
  // Resuming must not choose a new id as well, or the launch would name two conversations.
  EXPECT_FALSE(resumed.session_id);
  EXPECT_EQ(resumed.restore, TerminalRestoreOutcome{Kind::Resumed});
  // A missing folder does not prevent the resume; it only changes the reported outcome from
  // `Resumed` to `ResumedAtRoot`.
  EXPECT_EQ(plan_agent_launch(true, AgentEngine::ClaudeCode, resumable(true)).restore,
            TerminalRestoreOutcome{Kind::ResumedAtRoot});

  ResumeDecision half = resumable();
  half.conversation.reset();  // resumable in name only
  half.reason.reset();
  // Arguments without a conversation do not count as resumable. The decision carries no reason for
  // a fresh start, so the planner supplies `NoConversation` itself.
  EXPECT_EQ(plan_agent_launch(false, AgentEngine::ClaudeCode, half).restore,
            (TerminalRestoreOutcome{Kind::StartedFresh, FreshStartReason::NoConversation}));
  ResumeDecision emptied = fresh(FreshStartReason::NoMessages);
  emptied.empty_conversation = true;
  // The flag is carried over from the decision to the plan even though the start is fresh.
  EXPECT_TRUE(plan_agent_launch(true, AgentEngine::ClaudeCode, emptied).empty_conversation);
}

TEST(StripClaudeConversationFlags, LeavesOnlyThePlansChoice) {
  struct Case {
    Strings in;
    Strings out;
  };
  // The value of "-r" and "--resume" is optional, so a following argument that looks like a flag
  // stays: "-r", "--verbose" leaves "--verbose". An empty string does count as the value and goes,
  // while the "x" after it stays. "--session-id" always takes the next argument, even "--weird".
  // Names must match whole or up to "=", so "-cx" and "--resumed" are left alone.
  const Case cases[] = {
      {{"-r", "--verbose"}, {"--verbose"}},
      {{"--resume", "abc", "--verbose"}, {"--verbose"}},
      {{"--resume", "", "x"}, {"x"}},
      {{"--session-id", "--weird", "x"}, {"x"}},
      {{"--continue=yes", "--resume=abc", "--session-id=1", "-c", "x"}, {"x"}},
      {{"x", "-r"}, {"x"}},
      {{"-r", "-c", "y"}, {"y"}},
      {{"--resumed", "--continues", "-cx", "--session-idx"}, {"--resumed", "--continues", "-cx", "--session-idx"}},
      {{"--model", "opus"}, {"--model", "opus"}},
  };
  for (const Case& c : cases) {
    Strings arguments = c.in;
    strip_claude_conversation_flags(arguments);
    EXPECT_EQ(arguments, c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(AppendPlanArguments, OnlyThePlanChoosesTheConversation) {
  AgentLaunchPlan resume;
  resume.args = {"resume", std::string(kSession)};
  AgentLaunchPlan claude_resume;
  claude_resume.args = {"--resume", std::string(kSession)};
  // A plan without arguments makes no choice of its own, so the configured ones must stay
  // untouched.
  const AgentLaunchPlan nothing;
  struct Case {
    const char* name;
    AgentEngine engine;
    Strings configured;
    const AgentLaunchPlan* plan;
    Strings out;
  };
  // Stripping is limited to Claude Code, where "-c" is a conversation choice; for Codex the pair
  // "-c", "x=1" has to survive. Codex is only taken as already resuming when "resume" is the first
  // argument: in "-c", "resume" it is the value of "-c", so the plan's own "resume" is still
  // appended.
  const Case cases[] = {
      {"claude loses its own choices",
       AgentEngine::ClaudeCode,
       {"--settings", "h.json", "--continue"},
       &claude_resume,
       {"--settings", "h.json", "--resume", std::string(kSession)}},
      {"claude keeps them without plan arguments", AgentEngine::ClaudeCode, {"--continue"}, &nothing, {"--continue"}},
      {"codex appends", AgentEngine::Codex, {"-c", "x=1"}, &resume, {"-c", "x=1", "resume", std::string(kSession)}},
      {"codex already resuming keeps its own", AgentEngine::Codex, {"resume", "--last"}, &resume, {"resume", "--last"}},
      {"codex resume later in the list",
       AgentEngine::Codex,
       {"-c", "resume"},
       &resume,
       {"-c", "resume", "resume", std::string(kSession)}},
      {"gemini is not stripped",
       AgentEngine::Gemini,
       {"--resume", "x"},
       &claude_resume,
       {"--resume", "x", "--resume", std::string(kSession)}},
  };
  for (const Case& c : cases) {
    // The function edits the list in place, so each row works on a copy and the table stays
    // constant.
    Strings arguments = c.configured;
    append_plan_arguments(c.engine, arguments, *c.plan);
    EXPECT_EQ(arguments, c.out) << c.name;
  }
}

TEST(NativeLaunch, EveryEnginesResumeForm) {
  struct Case {
    AgentEngine engine;
    std::string id;
    Strings args;  // empty: starts fresh, not resumable
  };
  const std::string uuid(kSession);
  // Engines differ in the ids they accept as well as in the form of the arguments. Claude Code
  // refuses an id that is not a UUID, and OpenCode takes "ses_abc" but not "abc". GitHub Copilot
  // gets flag and id joined in one argument, Amp gets two words before the id, and Aider, DeepSeek
  // and the plain terminal yield no arguments at all.
  const Case cases[] = {
      {AgentEngine::ClaudeCode, uuid, {"--resume", uuid}},
      {AgentEngine::ClaudeCode, "not-a-uuid", {}},
      {AgentEngine::Codex, uuid, {"resume", uuid}},
      {AgentEngine::Gemini, uuid, {"--resume", uuid}},
      {AgentEngine::OpenCode, "ses_abc", {"--session", "ses_abc"}},
      {AgentEngine::OpenCode, "abc", {}},
      {AgentEngine::GitHubCopilot, "abc", {"--resume=abc"}},
      {AgentEngine::Cursor, uuid, {"--resume", uuid}},
      {AgentEngine::Droid, "abc", {"--resume", "abc"}},
      {AgentEngine::Grok, uuid, {"--resume", uuid}},
      {AgentEngine::Kimi, "abc", {"--session", "abc"}},
      {AgentEngine::Aider, "abc", {}},
      {AgentEngine::Amp, "T-abc", {"threads", "continue", "T-abc"}},
      {AgentEngine::Antigravity, "abc", {"--conversation", "abc"}},
      {AgentEngine::DeepSeek, uuid, {}},
      {AgentEngine::Muse, uuid, {"resume", uuid}},
      {AgentEngine::Terminal, uuid, {}},
  };
  for (const Case& c : cases) {
    persistence::AgentPaneContinuity record;
    record.workspace_id = core::Uuid::v4();
    record.engine = c.engine;
    record.conversation = persistence::AgentConversation::confirmed(c.id, 1);
    // The record names no folder, so a root that does not exist has no influence on the arguments.
    const ResumeDecision decision = native_launch(record, "/nonexistent-root");
    EXPECT_EQ(decision.args, c.args) << domain::agent_engine_id(c.engine);
    EXPECT_EQ(decision.conversation.has_value(), !c.args.empty()) << domain::agent_engine_id(c.engine);
    // A conversation is recorded in each row, so a refusal must be blamed on the provider and not
    // reported as a missing conversation.
    EXPECT_EQ(decision.reason, c.args.empty() ? std::optional(FreshStartReason::ProviderNotResumable) : std::nullopt)
        << domain::agent_engine_id(c.engine);
  }
}

TEST(LaunchDirectory, ComparesWholeComponents) {
  const std::filesystem::path root = "/work/project";
  struct Case {
    std::filesystem::path folder;
    Strings components;
  };
  // One level past the limit of 64 stored components; `deepest_allowed` below sits exactly on it,
  // so the two rows fix the boundary from both sides.
  std::filesystem::path deep = root;
  for (int i = 0; i < 65; ++i) deep /= "d";
  std::filesystem::path deepest_allowed = root;
  for (int i = 0; i < 64; ++i) deepest_allowed /= "d";
  // "/work/project-two/src" begins with the same characters as the root but has a different second
  // component, so a plain text prefix test would wrongly accept it. Paths with "." or ".." are
  // refused rather than simplified, and so is a name with a control character.
  const Case cases[] = {
      {"/work/project/src/app", {"src", "app"}},
      {"/work/project", {}},
      {"/work/project/", {}},
      {"/work/other/src", {}},
      {"/work/project-two/src", {}},
      {"/work", {}},
      {"/work/project/a/../b", {}},
      {"/work/project/./b", {}},
      {"/work/project/bad\x01name", {}},
      {deep, {}},
      {deepest_allowed, Strings(64, "d")},
  };
  for (const Case& c : cases) EXPECT_EQ(launch_directory(root, c.folder), c.components) << c.folder;
}

class PaneFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The functions under test return resolved paths, so the expected ones must start from a
    // resolved folder too; a temporary directory reached through a link would otherwise never
    // compare equal.
    root_ = std::filesystem::canonical(dir_.path()) / "root";
    std::filesystem::create_directories(root_ / "src" / "app");
    std::filesystem::create_directories(dir_.path() / "outside");
    std::ofstream(root_ / "file.txt") << "x";
    // By name this folder lies below the root, but it resolves to a folder outside, which only a
    // check after resolving links can notice.
    std::filesystem::create_directory_symlink(dir_.path() / "outside", root_ / "escape");
  }
  vz::testing::TempDir dir_;
  std::filesystem::path root_;
};

TEST_F(PaneFolders, DirectoryComponentsOnlyForFoldersInsideTheRoot) {
  EXPECT_EQ(directory_components(root_, (root_ / "src" / "app").string()), (Strings{"src", "app"}));
  // The root gives an empty list, which is a valid answer and different from none, the answer for
  // a folder that is refused.
  EXPECT_EQ(directory_components(root_, root_.string()), Strings{});
  EXPECT_EQ(directory_components(root_, "src/app"), std::nullopt) << "relative";
  EXPECT_EQ(directory_components(root_, (root_ / "file.txt").string()), std::nullopt) << "a file";
  EXPECT_EQ(directory_components(root_, (dir_.path() / "outside").string()), std::nullopt);
  EXPECT_EQ(directory_components(root_, (root_ / "escape").string()), std::nullopt) << "a link leading out";
  EXPECT_EQ(directory_components(root_, (root_ / "missing").string()), std::nullopt);
}

TEST_F(PaneFolders, NativeLaunchReadsTheRecord) {
  persistence::AgentPaneContinuity record;
  record.workspace_id = core::Uuid::v4();
  record.engine = AgentEngine::ClaudeCode;
  record.directory = {"src", "app"};
  record.conversation = persistence::AgentConversation::confirmed(std::string(kSession), 4);

  ResumeDecision decision = native_launch(record, root_);
  EXPECT_EQ(decision.args, (Strings{"--resume", std::string(kSession)}));
  EXPECT_EQ(decision.directory, root_ / "src" / "app");
  EXPECT_FALSE(decision.directory_missing);
  EXPECT_FALSE(decision.reason);
  EXPECT_TRUE(decision.reopening);

  record.directory = {"gone"};
  decision = native_launch(record, root_);
  EXPECT_FALSE(decision.directory);
  EXPECT_TRUE(decision.directory_missing);
  // The conversation is still resumed although its folder is gone; only the outcome tells that the
  // pane starts at the root.
  EXPECT_EQ(plan_agent_launch(true, AgentEngine::ClaudeCode, decision).restore,
            TerminalRestoreOutcome{Kind::ResumedAtRoot});

  // An empty list stands for the root itself, so nothing is missing and the outcome is a plain
  // `Resumed`.
  record.directory = {};
  decision = native_launch(record, root_);
  EXPECT_FALSE(decision.directory_missing);
  EXPECT_EQ(plan_agent_launch(true, AgentEngine::ClaudeCode, decision).restore, TerminalRestoreOutcome{Kind::Resumed});

  record.directory = {"escape"};
  EXPECT_FALSE(native_launch(record, root_).directory) << "a link leading out of the root";
  std::filesystem::create_directories(dir_.path() / "root-two");
  // The target exists and its path begins with the same characters as the root's, so neither an
  // existence check nor a text prefix check would be enough to refuse it.
  EXPECT_FALSE(contained_directory(root_, {"..", "root-two"})) << "no climbing";
  EXPECT_FALSE(contained_directory(std::filesystem::canonical(dir_.path()) / "ro", {"..", "root-two"}));
  std::filesystem::path deep = root_;
  std::vector<std::string> levels;
  // Creates 65 levels, one more than may be stored, to show that the limit applies when components
  // are recorded and not when they are resolved.
  for (int i = 0; i < 65; ++i) {
    deep /= "d";
    levels.push_back("d");
  }
  std::filesystem::create_directories(deep);
  EXPECT_EQ(contained_directory(root_, levels), deep) << "the folder itself may be deep";
  EXPECT_EQ(directory_components(root_, deep.string()), std::nullopt) << "but not stored past 64 components";
  EXPECT_FALSE(contained_directory(root_, {})) << "the root itself is no folder of its own";
  EXPECT_FALSE(contained_directory(root_, {"file.txt"}));
  // The folder src/app exists, so the refusal comes from the separator inside a single component.
  EXPECT_FALSE(contained_directory(root_, {"src/app"})) << "one component is one name";
  std::filesystem::create_directory_symlink(root_, dir_.path() / "root-link");
  EXPECT_EQ(contained_directory(dir_.path() / "root-link", {"src", "app"}), root_ / "src" / "app")
      << "a root reached through a link is the folder it leads to";

  record.conversation->id = "not-a-uuid";
  EXPECT_EQ(native_launch(record, root_).reason, FreshStartReason::ProviderNotResumable);
  record.conversation.reset();
  EXPECT_EQ(native_launch(record, root_).reason, FreshStartReason::NoConversation);
  record.engine = AgentEngine::Codex;
  // Without a conversation the reason depends on the engine: Claude Code reports `NoConversation`,
  // Codex `BeforeFirstReply`.
  EXPECT_EQ(native_launch(record, root_).reason, FreshStartReason::BeforeFirstReply);
}

TEST(AgentTerminalInput, TypesAPromptAsABracketedPaste) {
  const core::Bytes empty = autopilot_injection("");
  // Even an empty prompt gets the paste markers and the closing carriage return, which stays
  // outside the paste so that it acts as the Enter key.
  EXPECT_EQ(std::string(empty.begin(), empty.end()), "\x1b[200~\x1b[201~\r");
  // The text has 6 bytes; each marker also has 6 and the carriage return 1, which makes 13 more
  // and 19 in total.
  EXPECT_EQ(autopilot_injection("fix it").size(), 6u + 13u);

  struct Case {
    AgentEngine engine;
    bool typed;
  };
  for (const Case& c :
       {Case{AgentEngine::ClaudeCode, false}, Case{AgentEngine::Codex, false}, Case{AgentEngine::Terminal, false},
        Case{AgentEngine::Gemini, true}, Case{AgentEngine::Aider, true}, Case{AgentEngine::Muse, true}}) {
    const auto launch = agent_autopilot_launch(c.engine, "go");
    EXPECT_EQ(launch.has_value(), c.typed) << domain::agent_engine_id(c.engine);
    if (launch) {
      // The prompt reaches these engines as typed input only, so nothing may appear on the command
      // line as well.
      EXPECT_TRUE(launch->arguments.empty());
      EXPECT_EQ(launch->startup_input, autopilot_injection("go"));
    }
  }
}

TEST(AgentTerminalInput, AutopilotPromptLimits) {
  struct Case {
    const char* name;
    std::string context;
    std::string objective;
    std::optional<std::string> prompt;
  };
  // A blank context is dropped together with the heading, but the objective keeps its outer
  // spaces. Limits count bytes and are inclusive: 2,000 pass and 2,001 do not. A tab is allowed in
  // the context, while a carriage return in the objective and the two-byte control character
  // U+0085 in the context are refused.
  const Case cases[] = {
      {"blank context", "  \n", " Ship it ", " Ship it "},
      {"with context", "Notes\tone", "Ship", "Notes\tone\n\nCurrent Auto objective:\nShip"},
      {"objective of 2,000 bytes", "", std::string(2000, 'o'), std::string(2000, 'o')},
      {"objective of 2,001 bytes", "", std::string(2001, 'o'), std::nullopt},
      {"objective of spaces", "", "   ", std::nullopt},
      {"carriage return", "", "a\rb", std::nullopt},
      {"C1 control in the context", "a\xc2\x85", "b", std::nullopt},
      {"context of 65,537 bytes", std::string(65'537, 'c'), "b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_autopilot_prompt(c.context, c.objective), c.prompt) << c.name;
}

TEST_F(PaneFolders, CanonicalWorkspaceRoot) {
  EXPECT_EQ(canonical_workspace_root(root_ / "src" / ".." / "src"), root_ / "src");
  // Unlike a pane's folder, a workspace root has no parent to stay inside, so a link is simply
  // followed to its target.
  EXPECT_EQ(canonical_workspace_root(root_ / "escape"), std::filesystem::canonical(dir_.path() / "outside"));
  EXPECT_EQ(canonical_workspace_root(root_ / "file.txt"), std::nullopt);
  EXPECT_EQ(canonical_workspace_root(root_ / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vz::terminals::launch_plan_test
