/*
 * Checks the pane record functions on small JSON texts: how records are indexed, which thread
 * panes are listed, and what a terminal payload turns into. The terminal tests share a fixture
 * with a real folder tree and one saved session, since the conversion looks at the disk and at
 * saved sessions. They run tables of cases, and each case gets a fresh context and tally, so that
 * expected reasons and carried rows can be compared exactly.
 */
#include "import/legacy_swift_migration/profile_items/pane_records.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/agent/engine_catalog.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::import::legacy_swift_migration::testing::pane_records_cases {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;
using domain::AgentEngine;

constexpr std::string_view kPane = "9a000000-0000-4000-8000-000000000001";
constexpr std::string_view kSession = "5e000000-0000-4000-8000-00000000000a";
constexpr std::string_view kClaudeSession = "0f1e2d3c-4b5a-4697-8877-665544332211";

core::Uuid pane_uuid() { return core::Uuid::parse(kPane).value(); }
core::Json json_of(std::string_view text) { return core::parse_json(text).value(); }

// extra lands inside the payload object after the id, so it has to start with a comma. The doubled
// braces are fmt's escape for one brace.
std::string record(std::string_view kind, std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"kind": "{}", "payload": {{"id": "{}"{}}}}})", kind, id, extra);
}

TEST(PaneRecords, IndexTheFirst512RecordsInAnyUuidFormTheLaterWinning) {
  // These four elements are unusable (a bare number, a kind that is not text, an id that is not a
  // UUID and a payload that is not an object), yet they use up four of the 512 places.
  std::string panes = R"(7, {"kind": 1, "payload": {"id": "9a000000-0000-4000-8000-000000000002"}},)"
                      R"({"kind": "terminal", "payload": {"id": "not-a-uuid"}}, {"kind": "terminal", "payload": 3},)";
  panes += record("terminal", "9A000000-0000-4000-8000-000000000003") + ",";
  panes += record("thread", "9a000000000040008000000000000004") + ",";
  panes += record("browser", "{9a000000-0000-4000-8000-000000000005}") + ",";
  panes += record("terminal", "urn:uuid:9a000000-0000-4000-8000-000000000006") + ",";
  // Same id as the first usable record, written in lower case: the later one replaces it, so five
  // records give four entries.
  panes += record("terminal", "9a000000-0000-4000-8000-000000000003", R"(, "agent": "codex")") + ",";
  // The padded decimal number is also valid hexadecimal, so each i gives a distinct UUID.
  for (int i = 0; i < 600; ++i) panes += record("terminal", fmt::format("9b000000-0000-4000-8000-{:012}", i)) + ",";
  // Drops the comma after the last record, which JSON would refuse.
  panes.pop_back();
  const core::Json document = json_of("{\"panes\": [" + panes + "]}");
  const layouts::PaneRecordIndex index = layouts::pane_records(document);
  // 9 elements before the loop, so 503 of its 600 records are indexed.
  EXPECT_EQ(index.size(), 4u + 503u);
  EXPECT_EQ(index.at(core::Uuid::parse("9a000000-0000-4000-8000-000000000004").value()).kind, "thread");
  EXPECT_EQ(index.at(core::Uuid::parse("9a000000-0000-4000-8000-000000000005").value()).kind, "browser");
  EXPECT_EQ((*index.at(core::Uuid::parse("9a000000-0000-4000-8000-000000000003").value()).payload)["agent"], "codex");
  // The loop's indexes 0 to 502 fill places 10 to 512, so 502 is the last record kept and 503 the
  // first left out.
  EXPECT_TRUE(index.contains(core::Uuid::parse("9b000000-0000-4000-8000-000000000502").value()));
  EXPECT_FALSE(index.contains(core::Uuid::parse("9b000000-0000-4000-8000-000000000503").value()));

  // A document of the wrong shape gives an empty index and no error.
  for (std::string_view unusable : {"7", "[]", R"({"panes": {}})", R"({"other": []})"}) {
    EXPECT_TRUE(layouts::pane_records(json_of(unusable)).empty()) << unusable;
  }
}

TEST(PaneRecords, ListThreadPanesWithTheirThreadAndDraft) {
  const core::Json document =
      json_of("{\"panes\": [" +
              record("thread", "9a000000-0000-4000-8000-000000000001",
                     R"(, "thread": {"id": "x"}, "workspaceID": "~/code", "draft": "hi")") +
              "," +
              record("thread", "9a000000-0000-4000-8000-000000000002",
                     R"(, "thread": null, "workspaceID": 4, "draft": "  \n ")") +
              "," + record("thread", "9a000000-0000-4000-8000-000000000003", R"(, "draft": "x")") + "," +
              record("terminal", "9a000000-0000-4000-8000-000000000004", R"(, "thread": 1)") + "]}");
  auto panes = layouts::session_thread_panes(document);
  // The index is unordered, so the panes are sorted by id before they are compared by position.
  std::ranges::sort(panes, {}, &layouts::SessionThreadPane::pane_id);
  // The third record has no thread member and the fourth is a terminal, so two of the four remain.
  ASSERT_EQ(panes.size(), 2u);
  EXPECT_EQ(panes[0].workspace_id, "~/code");
  EXPECT_EQ(panes[0].thread, json_of(R"({"id": "x"})"));
  EXPECT_TRUE(panes[0].has_draft);
  // A workspaceID that is a number is left out without dropping the pane.
  EXPECT_EQ(panes[1].workspace_id, std::nullopt);
  EXPECT_TRUE(panes[1].thread.is_null());
  EXPECT_FALSE(panes[1].has_draft);
}

// What one terminal payload became.
struct Expected {
  std::optional<AgentEngine> engine;  // none: a plain terminal
  std::string leaf_title;
  Reasons reasons;
  // Number of rows appended to carried_panes, which can be 1 even when the result is a plain
  // terminal.
  std::size_t carried = 0;
  bool dropped = false;
};

struct TerminalCase {
  std::string name;
  std::string payload;
  bool remote = false;
  Expected expected;
};

class Terminals : public ::testing::Test {
 protected:
  Terminals() {
    std::filesystem::create_directories(dir_ / "root" / "src");
    // canonical fails on a path that does not exist, so the folders are made first.
    root_ = std::filesystem::canonical(dir_ / "root");
    // The session's time of 77 and its src folder differ from the context's fallback and from the
    // root, so a test can tell which source was used.
    sessions_[core::Uuid::parse(kSession).value()] =
        agent_sessions::SavedSession{.workspace_path = "~/code/app",
                                     .agent_id = "claude",
                                     .directory = (root_ / "src").string(),
                                     .continuity = agent_sessions::Conversation{.engine_id = "claude",
                                                                                .provider_session = std::string(kClaudeSession),
                                                                                .account = std::nullopt},
                                     .updated_at_unix_ms = 77};
  }

  // The context points at sessions_ without copying it, so it must not outlive the fixture, and
  // later edits of the map show through. A remote context has no local root.
  layouts::LayoutContext context(bool remote) {
    return {.carried_panes = {},
            .local_root = remote ? std::nullopt : std::optional(root_),
            .legacy_path = "~/code/app",
            .saved_sessions = &sessions_,
            .pane_threads = nullptr,
            .workspace_id = core::Uuid::parse("3c000000-0000-4000-8000-000000000001").value(),
            .fallback_updated_at_ms = 1'000,
            .remote = remote};
  }

  vz::testing::TempDir dir_;
  std::filesystem::path root_;
  agent_sessions::SavedSessions sessions_;
};

TEST_F(Terminals, ConvertEachPayloadAsItsAgentAndPlaceAllow) {
  // 200 characters are cut to 79 and an ellipsis, which makes 80, the value of
  // kMaxTerminalTitleChars.
  const std::string title(200, 't');
  // Leaves the continuity object open: a case adds its account member or nothing and then closes
  // both continuity and the payload.
  const std::string continuity = fmt::format(R"("continuity": {{"provider": "claude", "nativeSessionID": "{}")", kClaudeSession);
  const std::string copilot(domain::catalog_display_name(AgentEngine::GitHubCopilot));
  const std::vector<TerminalCase> cases = {
      {"no agent", "{}", false, {.leaf_title = "Terminal"}},
      {"shell", R"({"agent": "shell", "title": "x"})", false, {.leaf_title = "Terminal"}},
      {"not a string", R"({"agent": 5})", false, {.leaf_title = "Terminal"}},
      {"capitalised", R"({"agent": "Claude"})", false,
       {.leaf_title = "Terminal", .reasons = {{Reason::AgentPaneAsTerminal, 1}}}},
      {"this application's id", R"({"agent": "claude-code"})", false,
       {.leaf_title = "Terminal", .reasons = {{Reason::AgentPaneAsTerminal, 1}}}},
      {"copilot", R"({"agent": "copilot"})", false,
       {.engine = AgentEngine::GitHubCopilot, .leaf_title = copilot, .carried = 1}},
      {"long title", R"({"agent": "codex", "title": ")" + title + R"("})", false,
       {.engine = AgentEngine::Codex, .leaf_title = std::string(79, 't') + "\u2026", .carried = 1}},
      {"remote codex", R"({"agent": "codex"})", true,
       {.engine = AgentEngine::Codex, .leaf_title = "Codex", .reasons = {{Reason::AgentPaneStartsFresh, 1}}}},
      {"remote gemini", R"({"agent": "gemini"})", true,
       {.reasons = {{Reason::PaneNotSupported, 1}}, .dropped = true}},
      {"manual without a session", R"({"agent": "claude", "manualInvocation": false})", false,
       {.leaf_title = "Terminal", .reasons = {{Reason::AgentPaneAsTerminal, 1}}}},
      {"manual with a session",
       R"({"agent": "claude", "manualInvocation": {}, )" + continuity + R"(, "managedAccountID": null}})", false,
       {.leaf_title = "Terminal", .reasons = {{Reason::AgentPaneAsTerminal, 1}}, .carried = 1}},
      {"outside folder", R"({"agent": "claude", "currentDirectory": "/"})", false,
       {.engine = AgentEngine::ClaudeCode, .leaf_title = "Claude Code", .reasons = {{Reason::AgentFolderNotKept, 1}},
        .carried = 1}},
  };
  for (const TerminalCase& c : cases) {
    layouts::LayoutContext layout = context(c.remote);
    Tally tally;
    const auto converted = layouts::convert_terminal(pane_uuid(), json_of(c.payload), layout, tally);
    // Compares the whole map, so an unexpected extra reason fails the case as well.
    EXPECT_EQ(tally.reasons, c.expected.reasons) << c.name;
    EXPECT_EQ(layout.carried_panes.size(), c.expected.carried) << c.name;
    if (c.expected.dropped) {
      EXPECT_FALSE(converted.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(converted.has_value()) << c.name;
    EXPECT_EQ(converted->occupant.session_id, derived_id("layout-terminal", pane_uuid())) << c.name;
    EXPECT_EQ(converted->occupant.label, std::nullopt) << c.name;
    EXPECT_EQ(converted->leaf_title, c.expected.leaf_title) << c.name;
    const auto& runtime = converted->occupant.runtime;
    ASSERT_EQ(runtime.has_value(), c.expected.engine.has_value()) << c.name;
    // Plain terminals have nothing more to check, and this also guards the dereferences below.
    if (!runtime) continue;
    EXPECT_EQ(runtime->engine, *c.expected.engine) << c.name;
    EXPECT_EQ(runtime->pane_id, derived_id("layout-agent-pane", pane_uuid())) << c.name;
    EXPECT_EQ(runtime->display_name, domain::catalog_display_name(*c.expected.engine)) << c.name;
    EXPECT_EQ(runtime->role_label, std::nullopt) << c.name;
    EXPECT_TRUE(runtime->validate()) << c.name;
    // The row's key must be the id in the runtime. For remote panes the loop has nothing to check,
    // as no row is carried.
    for (const auto& [key, pane] : layout.carried_panes) EXPECT_EQ(key, runtime->pane_id) << c.name;
  }
}

TEST_F(Terminals, CarryTheConversationOfThePaneOrItsSavedSession) {
  const std::string continuity = fmt::format(R"("continuity": {{"provider": "claude", "nativeSessionID": "{}")", kClaudeSession);
  struct Case {
    std::string name;
    std::string payload;
    // None means the row is carried without a conversation.
    std::optional<std::string> session;
    // Path parts below the workspace root, "src" for root/src; empty when the pane sits at the
    // root or names no folder.
    std::vector<std::string> directory;
    // 1'000 is the context's fallback; the saved session case expects 77.
    std::int64_t updated = 1'000;
    bool saved = false;
  };
  const std::vector<Case> cases = {
      {"null account keeps it", R"({"agent": "claude", )" + continuity + R"(, "managedAccountID": null}})",
       std::string(kClaudeSession)},
      {"number account discards it", R"({"agent": "claude", )" + continuity + R"(, "managedAccountID": 7}})",
       std::nullopt},
      {"unparsable account discards it", R"({"agent": "claude", )" + continuity + R"(, "managedAccountID": "x"}})",
       std::nullopt},
      {"saved session", fmt::format(R"({{"agent": "claude", "savedAgentID": "{}", "currentDirectory": "{}"}})", kSession,
                                    root_.string()),
       std::string(kClaudeSession), {"src"}, 77},
      {"saved session of another agent",
       fmt::format(R"({{"agent": "codex", "savedAgentID": "{}"}})", kSession), std::nullopt},
      {"manual keeps a saved record",
       R"({"agent": "claude", "manualInvocation": 0, )" + continuity + R"(}})", std::string(kClaudeSession), {}, 1'000,
       true},
  };
  for (const Case& c : cases) {
    layouts::LayoutContext layout = context(false);
    Tally tally;
    ASSERT_TRUE(layouts::convert_terminal(pane_uuid(), json_of(c.payload), layout, tally).has_value()) << c.name;
    // A refused continuity or saved session costs the pane its conversation, not its row.
    ASSERT_EQ(layout.carried_panes.size(), 1u) << c.name;
    const persistence::LegacyAgentPane& pane = layout.carried_panes.front().second;
    EXPECT_EQ(pane.provider_session, c.session) << c.name;
    EXPECT_EQ(pane.directory, c.directory) << c.name;
    EXPECT_EQ(pane.updated_at_unix_ms, c.updated) << c.name;
    EXPECT_EQ(pane.saved, c.saved) << c.name;
  }

  // The saved session of another workspace path is ignored: the pane's own
  // folder is used.
  sessions_.begin()->second.workspace_path = "~/code/other";
  layouts::LayoutContext layout = context(false);
  Tally tally;
  const std::string payload =
      fmt::format(R"({{"agent": "claude", "savedAgentID": "{}", "currentDirectory": "{}"}})", kSession, root_.string());
  ASSERT_TRUE(layouts::convert_terminal(pane_uuid(), json_of(payload), layout, tally).has_value());
  ASSERT_EQ(layout.carried_panes.size(), 1u);
  // The payload has no continuity of its own, so refusing the saved session leaves the row without
  // a conversation.
  EXPECT_EQ(layout.carried_panes.front().second.provider_session, std::nullopt);
  // With src from the saved session out of play, the pane's folder is the root.
  EXPECT_TRUE(layout.carried_panes.front().second.directory.empty());
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::pane_records_cases
