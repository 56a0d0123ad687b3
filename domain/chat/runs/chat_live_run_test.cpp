/*
 * Checks previews, live-run rows, the turn watchdog and the Agent rail digest against fixed cases
 * and generated text. The generated tests compare `flatten` with `flatten_by_the_rule`, a slower
 * second implementation, so a change to the line's rule has to be made in both. The pseudo-random
 * seeds are fixed, so a failing text comes up again on the next run. The remaining tests use small
 * hand-made inputs, with ids from `nth_id` where the order of ids matters.
 */
#include "domain/chat/runs/chat_live_run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/chat/chat_test_support.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

using chat_testing::id_from;
using chat_testing::item;

// Puts the number in the last two bytes, high byte first, so ids sort as their numbers do: 299 is
// 0x012b and gives the bytes 01 2b. The tie-break by thread id and the ids in the expected JSON
// rely on this.
core::Uuid nth_id(int n) {
  core::Uuid::ByteArray bytes{};
  bytes[14] = static_cast<std::uint8_t>(n >> 8);
  bytes[15] = static_cast<std::uint8_t>(n);
  return core::Uuid(bytes);
}

// The last three rows sit at the limit. 121 letters are cut, 120 pass whole without an ellipsis,
// and 119 letters with " y" lose the y, because the space would be character 120 and leave it no
// room.
TEST(LiveChatRun, Flatten) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"## Plan for today", "Plan for today"},
      {"---", "---"},
      {"- item", "item"},
      {"* item  two", "item two"},
      {">   quoted\ntext", "quoted text"},
      {"#tag", "#tag"},
      {"#", "#"},
      {"-\u00a0x", "x"},
      {"  \n\t ", std::nullopt},
      {"a\n\n  b", "a b"},
      {std::string(121, 'x'), std::string(120, 'x') + "\u2026"},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + " y", std::string(119, 'x') + "\u2026"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(flatten(text), expected);
  }
}

// The line as the rule states it, trimming both ends first, asking ICU
// about every character: the preview must give the same on any text.
std::optional<std::string> flatten_by_the_rule(std::string_view text) {
  // With the end trimmed first, "## " is already "##" here, so the marker run reaches the end and
  // stays. `flatten` gets the same result without trimming, through its own case for a marker
  // followed by nothing but white space.
  text = core::trim_white_space(text);
  if (!text.empty() && (text.front() == '#' || text.front() == '*' || text.front() == '-' || text.front() == '>')) {
    const std::size_t run_end = text.find_first_not_of(text.front());
    if (run_end != std::string_view::npos) {
      const std::string_view rest = text.substr(run_end);
      // The trimmed text ends in a visible character, so something is left once the marker and its
      // white space are gone.
      if (core::is_white_space(core::decode_utf8(rest, 0).scalar)) text = core::trim_white_space(rest);
    }
  }
  std::string out;
  std::size_t written = 0;
  bool pending_space = false;
  for (std::size_t offset = 0; offset < text.size();) {
    const core::Utf8Step step = core::decode_utf8(text, offset);
    if (core::is_white_space(step.scalar)) {
      pending_space = true;
    } else {
      // The same limit check as in `flatten`, but made for each character, with no copying of
      // whole runs. That makes this loop a check on the run arithmetic there.
      if (written + (pending_space ? 1 : 0) >= kActivityLineMaxChars) {
        out.append("\u2026");
        break;
      }
      if (pending_space) {
        out.push_back(' ');
        ++written;
        pending_space = false;
      }
      out.append(text.substr(offset, step.length));
      ++written;
    }
    offset += step.length;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

TEST(LiveChatRun, FlattenGivesWhatTheRuleGivesOnAnyText) {
  // Markers, white space of every width (tab, new line, no-break space,
  // ideographic space, line separator), words, a stray byte.
  const std::string pieces[] = {
      "#", "-", "*", ">", " ", "\t", "\n", "\u00a0", "\u3000", "\u2028", "word", "\u00e9t\u00e9", "\xff", "x"};
  std::uint32_t seed = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps, which the generator relies on. The low bits of such a generator
    // repeat after short periods, so they are shifted out before the modulo picks a piece.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 20'000; ++round) {
    std::string text;
    // From 0 to 11 pieces, so the empty text is covered too.
    const int count = static_cast<int>(next() % 12);
    for (int i = 0; i < count; ++i) text += pieces[next() % std::size(pieces)];
    // The short texts seldom come near the limit, so rounds 0, 97, 194 and so on add a run that
    // must be cut, with white space after it.
    if (round % 97 == 0) text += std::string(300, 'y') + "  \n ";
    // Stops at the first difference and prints the text escaped, so that white space and stray
    // bytes can be told apart.
    ASSERT_EQ(flatten(text), flatten_by_the_rule(text)) << ::testing::PrintToString(text);
  }
  // Fixed cases for white space at the end: the first three are a bare marker and give "##", "-"
  // and ">", the other two give "a" and "b".
  for (const std::string text : {"## ", "-\u00a0\n", ">  \t", "# a  ", "  *  b \u00a0"}) {
    EXPECT_EQ(flatten(text), flatten_by_the_rule(text)) << text;
  }
}

// Lines that reach the limit: words of plain ASCII (copied a run at a
// time) cut at every length around it, with spaces and other characters
// between them.
TEST(LiveChatRun, FlattenCutsLongLinesAsTheRuleDoes) {
  // The stray byte is not white space, so it joins two words into one stretch that `flatten` has
  // to copy in several steps.
  const std::string gaps[] = {" ", "  ", "\t\n", "\u00a0", " \u00e9", "\u3000x", "\xff"};
  std::uint32_t seed = 777;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 5'000; ++round) {
    std::string text;
    // From 100 to 159 bytes. Collapsed gaps and multi-byte characters make the line shorter than
    // that, so lengths fall on both sides of the limit.
    const std::size_t length = 100 + next() % 60;
    while (text.size() < length) {
      text += std::string(1 + next() % 40, static_cast<char>('a' + next() % 26));
      text += gaps[next() % std::size(gaps)];
    }
    // The loop left at least `length` bytes, so this only shortens the text. Dropping up to two
    // more bytes can split a multi-byte character and leave a malformed end.
    text.resize(length - next() % 3);
    ASSERT_EQ(flatten(text), flatten_by_the_rule(text)) << ::testing::PrintToString(text);
  }
}

TEST(LiveChatRun, PreviewTakesTheNewestUserOrAssistantText) {
  std::vector<ChatItem> items{item("a", ChatItemKind::Assistant, "An answer"),
                              item("t", ChatItemKind::Tool, "tool output"),
                              item("u", ChatItemKind::User, "  ## Do  it ")};
  // The newest item is the prompt: its white space is skipped, the "##" dropped and the double
  // space collapsed.
  EXPECT_EQ(preview("Title", items), "You: Do it");
  items.push_back(item("r", ChatItemKind::Reasoning, "thinking"));
  items.push_back(item("e", ChatItemKind::Assistant, "   "));
  // The reasoning item is passed over for its kind and the blank answer because it flattens to
  // nothing, so the prompt still supplies the line.
  EXPECT_EQ(preview("Title", items), "You: Do it");
  items.push_back(item("b", ChatItemKind::Assistant, "Done."));
  EXPECT_EQ(preview("Title", items), "Done.");
  // With no items the fallback is used, and it is flattened like any other text.
  EXPECT_EQ(preview("  My title ", {}), "My title");
  EXPECT_EQ(preview("  ", {}), "");

  // Only the last 40 items are looked at.
  std::vector<ChatItem> many{item("old", ChatItemKind::User, "oldest")};
  // Makes 41 items, which puts the prompt just outside the window.
  for (int i = 0; i < 40; ++i) many.push_back(item("t" + std::to_string(i), ChatItemKind::Tool, "x"));
  EXPECT_EQ(preview("Fallback", many), "Fallback");
  // Removing one tool item leaves 40, and the prompt becomes the oldest item still looked at.
  many.erase(many.begin() + 1);
  EXPECT_EQ(preview("Fallback", many), "You: oldest");
}

TEST(LiveChatRun, ProjectsARow) {
  const std::vector<ChatItem> items{item("u", ChatItemKind::User, "Fix the build")};
  LiveChatRunSnapshot snapshot{.thread_id = id_from("6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01"),
                               .run_id = id_from("3e5d9c1b-7a2f-4c8e-9b6d-1f0a2e4c6d88"),
                               .title = "Fix the build",
                               .items = items,
                               .started_at_unix_ms = 1234,
                               .provider = AgentEngine::Codex,
                               .status = ChatThreadStatus::Running,
                               .profile_id = std::nullopt,
                               .workspace_id = id_from("0b7d3c9e-8a41-4f2b-a6d1-5c3e2f1a9b02")};
  auto row = project_live_chat_run(snapshot);
  ASSERT_TRUE(row);
  // Compares the whole text, so it pins the member order, the null for an absent profile and the
  // spelling of the provider.
  EXPECT_EQ(core::write_json(to_json(*row)),
            R"({"threadId":"6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01","profileId":null,)"
            R"("workspaceId":"0b7d3c9e-8a41-4f2b-a6d1-5c3e2f1a9b02","provider":"codex","title":"Fix the build",)"
            R"("needsYou":false,"startedAtUnixMs":1234,"line":"You: Fix the build",)"
            R"("runId":"3e5d9c1b-7a2f-4c8e-9b6d-1f0a2e4c6d88"})");

  const std::vector<ChatItem> answer{item("a", ChatItemKind::Assistant, "Fix the build")};
  snapshot.items = answer;
  EXPECT_EQ(project_live_chat_run(snapshot)->line, std::nullopt);  // equal to the title
  // With no items the preview falls back to the title, which then equals the title and is left
  // out.
  snapshot.items = {};
  EXPECT_EQ(project_live_chat_run(snapshot)->line, std::nullopt);
  // Each of the two conditions is set alone, to show that either is enough.
  snapshot.approval_pending = true;
  EXPECT_TRUE(project_live_chat_run(snapshot)->needs_you);
  snapshot.approval_pending = false;
  snapshot.status = ChatThreadStatus::Waiting;
  EXPECT_TRUE(project_live_chat_run(snapshot)->needs_you);
  snapshot.hidden = true;
  EXPECT_FALSE(project_live_chat_run(snapshot));
}

TEST(LiveChatRun, CollectOrdersDeduplicatesAndCaps) {
  std::vector<LiveChatRun> rows;
  auto row = [](int id, std::int64_t started, std::string title = "") {
    LiveChatRun r;
    r.thread_id = nth_id(id);
    r.started_at_unix_ms = started;
    r.title = std::move(title);
    return r;
  };
  // Thread 1 appears twice, the older row first, so keeping the first row of the input would fail.
  // The three rows at 150 are out of id order to exercise the tie-break.
  rows.push_back(row(1, 100, "older"));
  rows.push_back(row(2, 150));
  rows.push_back(row(1, 200, "newer"));
  rows.push_back(row(4, 150));
  rows.push_back(row(3, 150));
  const auto kept = collect_live_chat_runs(rows);
  ASSERT_EQ(kept.size(), 4u);
  // Oldest first; ties at 150 by id, reversed with the list.
  EXPECT_EQ(kept[0].thread_id, nth_id(4));
  EXPECT_EQ(kept[1].thread_id, nth_id(3));
  EXPECT_EQ(kept[2].thread_id, nth_id(2));
  EXPECT_EQ(kept[3].title, "newer");

  std::vector<LiveChatRun> many;
  // Starts run from 0 to 299; keeping the newest 256 drops 0 to 43, so the first row kept starts
  // at 44.
  for (int i = 0; i < 300; ++i) many.push_back(row(i, i));
  const auto capped = collect_live_chat_runs(many);
  ASSERT_EQ(capped.size(), 256u);
  EXPECT_EQ(capped.front().started_at_unix_ms, 44);
  EXPECT_EQ(capped.back().started_at_unix_ms, 299);
}

TEST(TurnWatchdog, TracksOpenToolsApprovalsAndActivity) {
  using namespace std::chrono_literals;
  TurnWatchdog watchdog;
  // Any fixed instant would do, as the watchdog only compares the times it is given.
  const TurnWatchdog::Instant t0{};
  // An empty batch is no sign of life, so no time is recorded.
  watchdog.observe({}, t0 + 5s);
  EXPECT_FALSE(watchdog.last_activity());

  auto tool = [](std::string id, ChatItemKind kind, std::optional<ChatItemStatus> status) {
    ChatItem i = item(std::move(id), kind, "");
    i.status = status;
    return ChatEngineEvent(ChatEngineEvent::Item{i});
  };
  PendingToolApproval approval{"ap", "Bash", "t", std::nullopt, RemoteApprovalRisk::Command, "i"};
  // The assistant item is in progress as well, but only tool and command items count as open.
  const ChatEngineEvents first{tool("t1", ChatItemKind::Tool, ChatItemStatus::InProgress),
                               tool("c1", ChatItemKind::Command, ChatItemStatus::InProgress),
                               tool("a1", ChatItemKind::Assistant, ChatItemStatus::InProgress),
                               ChatEngineEvent::ApprovalRequested{approval}};
  watchdog.observe(first, t0 + 10s);
  EXPECT_EQ(watchdog.open_tool_items(), (std::unordered_set<std::string>{"t1", "c1"}));
  EXPECT_EQ(watchdog.open_approvals(), std::unordered_set<std::string>{"ap"});
  EXPECT_EQ(watchdog.last_activity(), t0 + 10s);

  // One item closes by completing and the other by having no status. Resolving an approval that
  // was never open leaves "ap" in place.
  const ChatEngineEvents second{tool("t1", ChatItemKind::Tool, ChatItemStatus::Completed),
                                tool("c1", ChatItemKind::Command, std::nullopt),
                                ChatEngineEvent::ApprovalResolved{"other"}};
  watchdog.observe(second, t0 + 7s);  // an earlier instant never moves the activity back
  EXPECT_TRUE(watchdog.open_tool_items().empty());
  EXPECT_EQ(watchdog.open_approvals(), std::unordered_set<std::string>{"ap"});
  EXPECT_EQ(watchdog.last_activity(), t0 + 10s);
  watchdog.observe(ChatEngineEvents{ChatEngineEvent::ApprovalResolved{"ap"}}, t0 + 12s);
  EXPECT_TRUE(watchdog.open_approvals().empty());
  EXPECT_EQ(watchdog.last_activity(), t0 + 12s);
}

// Ada's line comes from A2, the first record at 900. Her running count is 2, from A2 and the much
// older A4, while the waiting A1 and A3 add nothing. Bob's only thread is waiting, so he needs the
// user with a count of 0.
TEST(AgentRailActivity, DigestsRunningThreadsPerAgent) {
  const core::Uuid ada = nth_id(1);
  const core::Uuid bob = nth_id(2);
  const std::vector<ChatItem> older{item("1", ChatItemKind::Assistant, "older work")};
  const std::vector<ChatItem> newer{item("2", ChatItemKind::User, "newer prompt")};
  const std::vector<ChatItem> bobs{item("3", ChatItemKind::Assistant, "bob")};
  const AgentRailRecord records[] = {
      {"A1", ada, 500, older, ChatThreadStatus::Waiting},
      {"B1", bob, 100, bobs, ChatThreadStatus::Waiting},
      {"A2", ada, 900, newer, ChatThreadStatus::Running},
      {"A3", ada, 900, older, ChatThreadStatus::Waiting},  // equal time does not replace
      {"A4", ada, 100, {}, ChatThreadStatus::Running},
  };
  const auto entries = digest_agent_rail_activity(records);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(core::write_json(to_json(entries[0])),
            R"({"agentId":"00000000-0000-0000-0000-000000000001","line":"You: newer prompt","atUnixMs":900,)"
            R"("needsYou":false,"runningCount":2})");
  EXPECT_EQ(entries[1].agent_id, bob);
  EXPECT_TRUE(entries[1].needs_you);
  EXPECT_EQ(entries[1].running_count, 0u);
  EXPECT_EQ(entries[1].line, "bob");
}

}  // namespace
}  // namespace vz::domain
