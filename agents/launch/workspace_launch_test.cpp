/*
 * These tests check launch planning through its public functions, mostly with tables of cases
 * whose name is printed when an expectation fails. They go from the plan as a whole to the single
 * seat, then to prompts, titles and slot fields, and end with the text helpers. Limits are tested
 * from both sides, with the largest accepted value and the first refused one.
 */
#include "agents/launch/workspace_launch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::agents {
namespace {

using domain::AgentEngine;

// A template, because a plan and a single seat return different value types with the same error
// type. An unexpected success is recorded as a failure and gives an empty string, so the error is
// never read from a result that has none.
template <typename T>
std::string launch_refusal(const std::expected<T, domain::AppError>& result) {
  if (result) {
    ADD_FAILURE() << "expected a refusal";
    return {};
  }
  return std::string(result.error().sentence());
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The defaults give a seat with neither task nor label, which is valid, so a case sets just the
// part it is about.
LaunchSeat agent(std::optional<std::string> task = std::nullopt, std::optional<std::string> label = std::nullopt) {
  return LaunchSeat{AgentEngine::ClaudeCode, std::move(task), std::move(label)};
}

TEST(WorkspaceLaunch, ThePlanIsRefusedAsAWhole) {
  struct Case {
    const char* name;
    std::vector<LaunchSeat> seats;
    std::string task;
  };
  const std::vector<Case> cases = {
      {"no seat", {}, ""},
      {"seven seats", std::vector<LaunchSeat>(7, agent()), ""},
      {"task of 8,193 bytes", {agent()}, std::string(8193, 'a')},
      {"task holding a carriage return", {agent()}, "fix\r\nit"},
      {"task holding a C1 control", {agent()}, "fix \u0085 it"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launch_refusal(resolve_workspace_launch(c.seats, c.task)), "The workspace launch plan is invalid.")
        << c.name;
  }
  // The accepted side of the limits: exactly six seats, and a task of exactly 8,192 bytes.
  EXPECT_TRUE(resolve_workspace_launch(std::vector<LaunchSeat>(6, agent()), "").has_value());
  EXPECT_TRUE(resolve_workspace_launch(std::vector<LaunchSeat>{agent()}, std::string(8192, 'a')).has_value());
}

TEST(WorkspaceLaunch, SeatsAreCheckedInOrderAndTheFirstFailureEndsThePlan) {
  struct Case {
    const char* name;
    LaunchSeat seat;
    const char* refusal;
  };
  // The 33 two-byte characters take 66 bytes, well under the byte limit of 128, so it is the
  // character count that refuses them.
  const std::vector<Case> cases = {
      {"label of 33 characters", agent(std::nullopt, std::string(33, 'x')), "The workspace launch seat is invalid."},
      {"label of 33 two-byte characters", agent(std::nullopt, repeat("é", 33)),
       "The workspace launch seat is invalid."},
      {"label with a line feed", agent(std::nullopt, "a\nb"), "The workspace launch seat is invalid."},
      {"task of 8,193 bytes", agent(std::string(8193, 'a')), "The workspace launch seat is invalid."},
      {"task with an escape", agent("\x1b[31m"), "The workspace launch seat is invalid."},
      {"engine outside the catalog", LaunchSeat{static_cast<AgentEngine>(15), std::nullopt, std::nullopt},
       "The workspace launch engine is invalid."},
  };
  for (const Case& c : cases) {
    // The bad seat stands between a valid one and one with an unknown engine. For the label and
    // task cases, the seat sentence shows that the plan stopped at the second seat, since the
    // third would have given the engine sentence.
    const std::vector<LaunchSeat> seats = {agent("fine"), c.seat, LaunchSeat{static_cast<AgentEngine>(99), {}, {}}};
    EXPECT_EQ(launch_refusal(resolve_workspace_launch(seats, "")), c.refusal) << c.name;
  }
  // At four bytes each, 31 of these characters take 124 bytes, so a label far longer in bytes than
  // 32 is still accepted.
  EXPECT_TRUE(resolve_workspace_launch(std::vector<LaunchSeat>{agent(std::nullopt, repeat("😀", 31))}, "").has_value());
  EXPECT_TRUE(resolve_workspace_launch(std::vector<LaunchSeat>{agent(std::nullopt, std::string(32, 'x'))}, ""));
}

TEST(WorkspaceLaunch, PromptsAndTitlesFollowTheSeatAndTheSharedTask) {
  struct Case {
    const char* name;
    LaunchSeat seat;
    std::string task;
    std::optional<std::string> prompt;
    std::optional<std::string> title;
  };
  // The tasks carry outer spaces and second lines on purpose: prompts keep their inner line feeds
  // and lose the outer spaces, while titles take the first line alone. The shell cases show that a
  // shared task never becomes a shell's prompt, whether or not the shell has its own.
  const std::vector<Case> cases = {
      {"agent with both", agent("  review  "), " fix the login\nthen tests ", "review Task: fix the login\nthen tests",
       "fix the login"},
      {"agent with its own task", agent("write docs\nand more"), "", "write docs\nand more", "write docs"},
      {"agent with the shared task", agent(), "ship it", "ship it", "ship it"},
      {"agent with nothing", agent(" "), "  ", std::nullopt, std::nullopt},
      {"shell with both", LaunchSeat{AgentEngine::Terminal, " make test\nmake lint ", std::nullopt}, "ship it",
       "make test\nmake lint", "make test"},
      {"shell with the shared task only", LaunchSeat{AgentEngine::Terminal, std::nullopt, std::nullopt}, "ship it",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto slots = resolve_workspace_launch(std::vector<LaunchSeat>{c.seat}, c.task);
    ASSERT_TRUE(slots.has_value()) << c.name;
    EXPECT_EQ((*slots)[0].prompt, c.prompt) << c.name;
    EXPECT_EQ((*slots)[0].work_title, c.title) << c.name;
  }
}

TEST(WorkspaceLaunch, SlotsCarryDisplayNamesTrimmedLabelsAndPositions) {
  const std::vector<LaunchSeat> seats = {agent(std::nullopt, "  lead "),
                                         {AgentEngine::Codex, std::nullopt, "   "},
                                         {AgentEngine::Terminal, std::nullopt, std::nullopt}};
  auto slots = resolve_workspace_launch(seats, "").value();
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0],
            (WorkspaceLaunchSlot{"Claude Code", "lead", std::nullopt, std::nullopt, AgentEngine::ClaudeCode, 0}));
  EXPECT_EQ(slots[1], (WorkspaceLaunchSlot{"Codex", std::nullopt, std::nullopt, std::nullopt, AgentEngine::Codex, 1}));
  EXPECT_EQ(slots[2].display_name, "Terminal");
  EXPECT_EQ(slots[2].index, 2);
  // Every engine in the catalog must have a name, or a seat using it would be refused as an
  // invalid engine.
  for (AgentEngine engine : domain::all_agent_engines()) EXPECT_TRUE(engine_display_name(engine)) << int(engine);
  // A plan of at most six seats cannot reach this index, so the seat function is called directly
  // with the first value that does not fit in a byte.
  EXPECT_EQ(launch_refusal(resolve_launch_seat(agent(), 256, "", std::nullopt)),
            "The workspace launch plan is invalid.");
}

TEST(WorkspaceLaunch, TitlesAreShortenedTo80Characters) {
  const std::string eighty = repeat("é", 80);
  // Eighty of these characters take 160 bytes, which shows that the limit counts characters.
  EXPECT_EQ(shorten(eighty), eighty);
  EXPECT_EQ(shorten(repeat("é", 81)), repeat("é", 77) + "…");
  // The first 77 characters are the 76 letters and one space. That space is dropped before the
  // ellipsis is added, so the result has 77 characters.
  EXPECT_EQ(shorten(std::string(76, 'a') + "   tail of the title"), std::string(76, 'a') + "…");
  EXPECT_EQ(derive_work_title("first line\r\nsecond"), "first line");
  // A blank first line gives no title, even when a later line has words.
  EXPECT_EQ(derive_work_title("   \nsecond line has words"), std::nullopt);
  EXPECT_EQ(derive_work_title(""), std::nullopt);
}

TEST(WorkspaceLaunch, MarkersCountOnlyWhereTheyStandFree) {
  struct Case {
    std::string text;
    std::optional<std::size_t> at;
  };
  // The first case has a false match at 0, followed by "s", before the real one. The last has a
  // three-byte white space after the marker, which must be decoded as one character to count.
  const std::vector<Case> cases = {
      {"<pasted_contents and then <pasted_content here", 26},
      {"x <pasted_content>", 2},
      {"<pasted_content\nbody", 0},
      {"ends with <pasted_content", 10},
      {"no marker at all", std::nullopt},
      {"<pasted_contentX", std::nullopt},
      {"<pasted_content\u3000wide space", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(find_marker(c.text, "<pasted_content"), c.at) << c.text;
}

}  // namespace
}  // namespace vz::agents
