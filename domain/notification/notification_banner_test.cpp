/*
 * Checks the banner texts and the attention rules, mostly by running tables of cases through the
 * functions and comparing whole results. The helpers build ids and events with fixed values, so
 * that a case states only what it varies. The last test goes the other way round, from JSON text
 * through the readers into the same structs, and relies on the ids from banner_id() having a known
 * written form.
 */
#include "domain/notification/notification_banner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/core/text/unicode.hpp"
#include "tests/support/json_text.hpp"

namespace vz::domain {
namespace {

// Only the first and last bytes are set, so banner_id(11) is written
// 30000000-0000-0000-0000-00000000000b. The cast keeps the low eight bits: 256 would give the same
// id as 0, so numbers must stay below 256 to be distinct.
core::Uuid banner_id(unsigned n) {
  core::Uuid::ByteArray bytes{};
  bytes[0] = 0x30;
  bytes[15] = static_cast<std::uint8_t>(n);
  return core::Uuid(bytes);
}

using vz::testing::json;
using vz::testing::repeat;

// Run and target ids are fixed because the texts do not depend on them; the target's source and
// the presence of a routine do matter to the body.
AgentRunEvent event(std::string name, AgentRunEvent::Kind kind, AgentRunSource source,
                    std::optional<core::Uuid> routine = std::nullopt) {
  AgentRunEvent out;
  out.agent_name = std::move(name);
  out.run_id = banner_id(1);
  out.kind = kind;
  out.routine_id = routine;
  out.target = NotificationTarget{source, banner_id(2)};
  return out;
}

const AgentRunEvent::Kind kCompleted = AgentRunEvent::Settled{AgentRunOutcome::Completed};
const AgentRunEvent::Kind kFailed = AgentRunEvent::Settled{AgentRunOutcome::Failed};
const AgentRunEvent::Kind kAsks = AgentRunEvent::NeedsInput{InputRequestKind::ToolApproval};

TEST(NotificationBanner, Titles) {
  struct Case {
    std::string name;
    AgentRunEvent::Kind kind;
    std::string expected;
  };
  // The third name ends in a no-break space (bytes C2 A0), which only a trim that knows Unicode
  // white space removes. The last row shows that the name is cut to 80 before the ending is added,
  // so the ending stays whole.
  const Case cases[] = {
      {"   ", kCompleted, "Agent finished"},
      {"", kFailed, "Agent needs attention"},
      {"  Scout\xC2\xA0", kAsks, "Scout needs your input"},
      {repeat("n", 100), kCompleted, repeat("n", 80) + " finished"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(banner_title(event(c.name, c.kind, AgentRunSource::AgentChat)), c.expected) << c.name;
  }
}

TEST(NotificationBanner, NamesAreCutBetweenWholeGraphemeClusters) {
  // Three emoji held together by two zero-width joiners: 18 bytes and five code points, so a cut
  // by bytes or code points could split it.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one cluster
  const std::string accented = "e\xCC\x81\xCC\xA3";  // e + two combining marks, one cluster
  for (const std::string& piece : {family, accented}) {
    const std::string title = banner_title(event(repeat(piece, 81), kCompleted, AgentRunSource::Task));
    EXPECT_EQ(title, repeat(piece, 80) + " finished");
    // The 80 clusters of the name plus the nine characters of " finished".
    EXPECT_EQ(core::grapheme_count(title), 89u);
  }
  // Three accented letters cut to two keep all their marks. A text shorter than the limit comes
  // back whole, and a limit of 0 gives an empty string.
  EXPECT_EQ(clip_characters(repeat(accented, 3), 2), repeat(accented, 2));
  EXPECT_EQ(clip_characters("abc", 10), "abc");
  EXPECT_EQ(clip_characters("abc", 0), "");
}

TEST(NotificationBanner, Bodies) {
  struct Case {
    AgentRunEvent::Kind kind;
    AgentRunSource source;
    bool routine;
    std::string_view expected;
  };
  // The first three rows use a different source each, to show that a routine overrides it. The two
  // rows for a plain task expect one sentence for a request and for a failure.
  const Case cases[] = {
      {kAsks, AgentRunSource::Task, true, "A scheduled routine is waiting on you."},
      {kFailed, AgentRunSource::AgentChat, true, "A scheduled routine needs attention."},
      {kCompleted, AgentRunSource::CodeThread, true, "A scheduled routine finished."},
      {kAsks, AgentRunSource::Task, false, "Open Tasks to view the saved result."},
      {kFailed, AgentRunSource::Task, false, "Open Tasks to view the saved result."},
      {kAsks, AgentRunSource::CodeTerminal, false, "Open the Code workspace to answer."},
      {kFailed, AgentRunSource::CodeThread, false, "Open the Code workspace to view the result."},
      {kAsks, AgentRunSource::AgentChat, false, "Open Velmora to answer."},
      {kCompleted, AgentRunSource::AgentChat, false, "Open Velmora to view the result."},
  };
  for (const auto& c : cases) {
    const auto e = event("Scout", c.kind, c.source, c.routine ? std::optional(banner_id(9)) : std::nullopt);
    EXPECT_EQ(banner_body(e), c.expected);
  }
  // The routine id changes the body only; the title still comes from the agent's name and the
  // kind.
  const auto failed_routine = event("Nightly", kFailed, AgentRunSource::AgentChat, banner_id(9));
  EXPECT_EQ(banner_title(failed_routine), "Nightly needs attention");
}

TEST(NotificationAttention, VisibleAndFocusedTargets) {
  const NotificationTarget thread{AgentRunSource::CodeThread, banner_id(10)};
  const NotificationTarget terminal{AgentRunSource::CodeTerminal, banner_id(11)};
  const NotificationTarget chat{AgentRunSource::AgentChat, banner_id(12)};
  using Set = std::unordered_set<NotificationTarget>;
  struct Case {
    const char* name;
    NotificationShellAttention attention;
    Set visible;
    std::optional<NotificationTarget> focused;
  };
  // Each attention is filled in member order: panes, Agent view, overlay flag, focused pane id.
  // The first case lists one thread twice and expects it once in the set. The overlay case also
  // sets a chat and a focused pane, so that it fails if either is consulted before the overlay.
  // The Agent view cases keep a valid focused pane for the same reason.
  const Case cases[] = {
      {"code workspace",
       {{thread, terminal, thread}, std::nullopt, false, banner_id(11)},
       Set{thread, terminal},
       terminal},
      {"overlay up",
       {{thread}, NotificationAgentFaceView{NotificationAgentFaceSection::Chats, banner_id(12)}, true, banner_id(10)},
       Set{},
       std::nullopt},
      {"agent chats",
       {{thread}, NotificationAgentFaceView{NotificationAgentFaceSection::Chats, banner_id(12)}, false, banner_id(10)},
       Set{chat},
       chat},
      {"agent memory",
       {{thread}, NotificationAgentFaceView{NotificationAgentFaceSection::Memory, banner_id(12)}, false, banner_id(10)},
       Set{},
       std::nullopt},
      {"agent chats without thread",
       {{thread}, NotificationAgentFaceView{NotificationAgentFaceSection::Chats, std::nullopt}, false, banner_id(10)},
       Set{},
       std::nullopt},
      {"focus on no pane", {{thread}, std::nullopt, false, banner_id(99)}, Set{thread}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.attention.visible_targets(), c.visible) << c.name;
    EXPECT_EQ(c.attention.focused_target(), c.focused) << c.name;
  }

  // The focus is deliberately left out of the visible set, so each of the two ways to be on screen
  // is tested without the other.
  NotificationAttentionContext context{Set{terminal}, thread, true};
  auto at = [](NotificationTarget target) {
    AgentRunEvent e;
    e.target = target;
    return e;
  };
  EXPECT_TRUE(context.is_on_screen(at(terminal)));
  EXPECT_TRUE(context.is_on_screen(at(thread)));  // focused, though not listed
  EXPECT_FALSE(context.is_on_screen(at(chat)));
  // The terminal passed above and is still in the visible set; the flag alone turns the answer
  // round.
  context.app_active = false;
  EXPECT_FALSE(context.is_on_screen(at(terminal)));
}

TEST(NotificationAttention, ReadingTheWindowsReport) {
  // The same id as banner_id(11), in its hyphenated form.
  const std::string pane = R"({"source":"codeTerminal","id":"30000000-0000-0000-0000-00000000000b"})";
  struct Case {
    std::string text;
    bool ok;
  };
  // Version 2 is accepted because the reader only needs the number to be there and does not judge
  // it. The array form of the Agent view needs both elements, so ["memory"] is refused although
  // the object form may leave out threadId. An id may be 32 digits without hyphens, but "x" is no
  // id.
  const Case cases[] = {
      {R"({"overlayUp":false,"codePanes":[)" + pane + R"(],"supportedSchemaVersion":1})", true},
      {R"({"overlayUp":false,"codePanes":[],"agentFace":null,"focusedPaneId":null,"supportedSchemaVersion":2})", true},
      {R"({"overlayUp":false,"codePanes":[]})", false},
      {R"({"overlayUp":false,"codePanes":[],"supportedSchemaVersion":1,"theme":"dark"})", false},
      {R"({"overlayUp":false,"codePanes":[],"supportedSchemaVersion":1,)"
       R"("agentFace":{"section":"chats","threadId":null}})",
       true},
      {R"({"overlayUp":false,"codePanes":[],"supportedSchemaVersion":1,"agentFace":["memory",null]})", true},
      {R"({"overlayUp":false,"codePanes":[],"supportedSchemaVersion":1,"agentFace":["memory"]})", false},
      {R"({"overlayUp":false,"codePanes":[],"supportedSchemaVersion":1,"agentFace":{"section":"files"}})", false},
      {R"({"overlayUp":false,"codePanes":[],"supportedSchemaVersion":1,)"
       R"("agentFace":{"section":{"chats":null},"x":1}})",
       false},
      {R"({"overlayUp":false,"codePanes":[{"source":"task","id":"x"}],"supportedSchemaVersion":1})", false},
      {R"({"overlayUp":false,"codePanes":[["task","30000000000000000000000000000001"]],"supportedSchemaVersion":1})",
       true},
      {R"({"overlayUp":false,"codePanes":[{"source":"task"}],"supportedSchemaVersion":1})", false},
      {R"({"overlayUp":false,"codePanes":[{"source":"task","id":"30000000000000000000000000000001","x":0}],)"
       R"("supportedSchemaVersion":1})",
       false},
  };
  // A failing row prints its JSON and, when the reader refused it, the reader's error.
  for (const auto& c : cases) {
    auto read = read_notification_shell_attention_report(json(c.text));
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : "\n" + read.error().to_string());
  }

  // A pane is listed, yet nothing is visible: the Agent view stands in front of it and its chats
  // section has no thread. The view's members come in reverse order here, which the object form
  // allows.
  auto report = read_notification_shell_attention_report(
      json(R"({"overlayUp":false,"codePanes":[)" + pane +
           R"(],"agentFace":{"threadId":null,"section":"chats"},"supportedSchemaVersion":1})"));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->supported_schema_version, 1);
  EXPECT_TRUE(report->attention.visible_targets().empty());

  // Part of a valid name is not enough, and the error must list the names in the order of the
  // enumerators.
  auto unknown = read_agent_run_source(json(R"("terminal")"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("`agentChat`, `task`, `codeThread`, `codeTerminal`"), std::string::npos);
  EXPECT_EQ(core::write_json(to_json(NotificationTarget{AgentRunSource::CodeThread, banner_id(3)})),
            R"({"source":"codeThread","id":"30000000-0000-0000-0000-000000000003"})");
}

}  // namespace
}  // namespace vz::domain
