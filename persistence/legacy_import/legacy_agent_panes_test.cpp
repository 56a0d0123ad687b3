// Carried-over agent panes on a real main database file.

#include "persistence/legacy_import/legacy_agent_panes.hpp"

#include <gtest/gtest.h>

#include "persistence/legacy_import/pane_store_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence::legacy_panes_test {
namespace {

using domain::AppErrorKind;
using vz::testing::error_of;

// These ids are fixed because later tests spell them out again in expected JSON and in row keys;
// changing one here means changing those literals too.
const core::Uuid kWorkspace = *core::Uuid::parse("6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b");
const core::Uuid kPane = *core::Uuid::parse("11111111-2222-4333-8444-555555555555");
// Has to read as a UUID, since carried() uses the ClaudeCode engine and the rules table shows that
// pane refusing "ses_1" as its session.
constexpr std::string_view kSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Builds a pane that passes validate(), so a test can change one thing and know that this change
// caused the refusal. schema_version stays at its default, which encodes as 1.
LegacyAgentPane carried() {
  LegacyAgentPane pane;
  pane.workspace_id = kWorkspace;
  pane.engine = domain::AgentEngine::ClaudeCode;
  pane.provider_session = std::string(kSession);
  pane.directory = {"src", "app"};
  pane.account = AgentPaneAccount::managed(*core::Uuid::parse("99999999-8888-4777-8666-555555555555"));
  pane.title = "Build fixes";
  pane.updated_at_unix_ms = 1'650'000'000'000;
  pane.saved = true;
  return pane;
}

TEST(LegacyAgentPaneRules, EachRuleRefusesItsBreach) {
  struct Case {
    const char* name;
    // A plain function pointer, so a row's lambda converts to it only while it captures nothing.
    void (*change)(LegacyAgentPane&);
    bool valid;
  };
  // Limits are tested in pairs, at the limit and one past it: 64 and 65 components, 255 and 256
  // bytes, 80 and 81 characters. The title of 80 characters is 78 letters plus two characters of
  // two bytes each, 82 bytes in all, so a check that counted bytes would fail that row.
  const Case cases[] = {
      {"as carried", [](LegacyAgentPane&) {}, true},
      {"64 components", [](LegacyAgentPane& p) { p.directory.assign(64, "d"); }, true},
      {"65 components", [](LegacyAgentPane& p) { p.directory.assign(65, "d"); }, false},
      {"empty directory", [](LegacyAgentPane& p) { p.directory.clear(); }, true},
      {"dot", [](LegacyAgentPane& p) { p.directory = {"."}; }, false},
      {"dot dot", [](LegacyAgentPane& p) { p.directory = {".."}; }, false},
      {"slash", [](LegacyAgentPane& p) { p.directory = {"a/b"}; }, false},
      {"backslash", [](LegacyAgentPane& p) { p.directory = {"a\\b"}; }, false},
      {"empty component", [](LegacyAgentPane& p) { p.directory = {""}; }, false},
      {"255 bytes", [](LegacyAgentPane& p) { p.directory = {std::string(255, 'x')}; }, true},
      {"256 bytes", [](LegacyAgentPane& p) { p.directory = {std::string(256, 'x')}; }, false},
      {"control character", [](LegacyAgentPane& p) { p.directory = {"a\x7f"}; }, false},
      {"80 characters", [](LegacyAgentPane& p) { p.title = std::string(78, 'a') + "\xc3\xa9\xc3\xa9"; }, true},
      {"81 characters", [](LegacyAgentPane& p) { p.title = std::string(81, 'a'); }, false},
      {"leading space", [](LegacyAgentPane& p) { p.title = " Title"; }, false},
      {"tab in title", [](LegacyAgentPane& p) { p.title = "Ti\ttle"; }, false},
      {"null title", [](LegacyAgentPane& p) { p.title.reset(); }, true},
      {"saved without session",
       [](LegacyAgentPane& p) {
         // The next row also lacks a session but passes, so what is refused is the pair of saved
         // and no session, not the missing session alone.
         p.provider_session.reset();
         p.saved = true;
       },
       false},
      {"unsaved without session",
       [](LegacyAgentPane& p) {
         p.provider_session.reset();
         p.saved = false;
       },
       true},
      {"session of 513 bytes",
       [](LegacyAgentPane& p) {
         // Under ClaudeCode this text would fail for not being a UUID, and the row would say
         // nothing about length.
         p.engine = domain::AgentEngine::Droid;
         p.provider_session = std::string(513, 'a');
       },
       false},
      {"session not a uuid", [](LegacyAgentPane& p) { p.provider_session = "ses_1"; }, false},
      {"managed nil account", [](LegacyAgentPane& p) { p.account = AgentPaneAccount::managed(core::Uuid{}); }, false},
      {"external account", [](LegacyAgentPane& p) { p.account = AgentPaneAccount::external(); }, true},
      {"terminal engine", [](LegacyAgentPane& p) { p.engine = domain::AgentEngine::Terminal; }, false},
      {"nil workspace", [](LegacyAgentPane& p) { p.workspace_id = core::Uuid{}; }, false},
      {"negative time", [](LegacyAgentPane& p) { p.updated_at_unix_ms = -1; }, false},
      {"version 2", [](LegacyAgentPane& p) { p.schema_version = 2; }, false},
  };
  for (const Case& c : cases) {
    // A new pane for each row keeps one row's breach out of the next.
    LegacyAgentPane pane = carried();
    c.change(pane);
    const auto checked = pane.validate();
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      // The sentence is the same for each refused row, so it cannot tell which rule was broken;
      // only c.name identifies the row when a check fails.
      EXPECT_EQ(checked.error().sentence(), "The carried-over agent pane is invalid.") << c.name;
    }
  }
}

TEST(LegacyAgentPaneDocument, WritesAllNineMembersInOrder) {
  LegacyAgentPane pane = carried();
  // Compares the whole text, so a moved member, an added space or a left-out member fails here.
  EXPECT_EQ(legacy_pane_documents::encode(pane),
            R"({"schemaVersion":1,"workspaceId":"6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b","engine":"claude-code",)"
            R"("providerSession":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","directory":["src","app"],)"
            R"("account":{"kind":"managed","id":"99999999-8888-4777-8666-555555555555"},"title":"Build fixes",)"
            R"("updatedAtUnixMs":1650000000000,"saved":true})");
  // Emptied optional members are written as null instead of being dropped, while an external
  // account has no id member. saved goes to false along with the session because validate()
  // refuses a saved pane without one.
  pane.provider_session.reset();
  pane.title.reset();
  pane.saved = false;
  pane.account = AgentPaneAccount::external();
  const std::string text = legacy_pane_documents::encode(pane);
  EXPECT_NE(text.find(R"("providerSession":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("account":{"kind":"external"},"title":null)"), std::string::npos);
  EXPECT_EQ(legacy_pane_documents::decode(1, text).value(), pane);
}

TEST(LegacyAgentPaneDocument, ReadsLeftOutMembersAndRefusesStrangers) {
  const std::string minimal =
      R"({"schemaVersion":1,"workspaceId":"6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b","engine":"codex",)"
      R"("directory":[],"account":{"kind":"external"},"updatedAtUnixMs":0})";
  // The version passed as the first argument is separate from schemaVersion in the text; the end
  // of this test passes 2 beside the same text.
  const auto read = legacy_pane_documents::decode(1, minimal);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->provider_session || read->title || read->saved);

  struct Case {
    const char* name;
    std::string text;
  };
  const Case damaged[] = {
      {"unknown member", R"({"schemaVersion":1,"extra":1,)" + minimal.substr(18)},
      {"repeated member", R"({"schemaVersion":1,"schemaVersion":1,)" + minimal.substr(18)},
      {"missing directory",
       R"({"schemaVersion":1,"workspaceId":"6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b","engine":"codex",)"
       R"("account":{"kind":"external"},"updatedAtUnixMs":0})"},
      {"account without kind", [&] {
         // 19 is the length of {"kind":"external"}, so the account becomes {} and the rest of the
         // text stays well formed.
         std::string t = minimal;
         t.replace(t.find(R"({"kind":"external"})"), 19, "{}");
         return t;
       }()},
      {"text after the object", minimal + "x"},
      {"empty (oversized)", ""},
      {"terminal engine", [&] {
         // The text is still well-formed JSON after the swap, so the refusal comes from the
         // engine's value.
         std::string t = minimal;
         t.replace(t.find("codex"), 5, "terminal");
         return t;
       }()},
  };
  for (const Case& c : damaged) {
    EXPECT_EQ(error_of(legacy_pane_documents::decode(1, c.text)).kind(), AppErrorKind::PersistedDataInvalid) << c.name;
  }
  // Text that reads under version 1 is refused under version 2 with a different kind, so a caller
  // can tell an unsupported version from damage.
  EXPECT_EQ(error_of(legacy_pane_documents::decode(2, minimal)).kind(), AppErrorKind::UnsupportedSchema);
}

class LegacyAgentPanes : public vz::persistence::testing::PaneStoreFixture {};

TEST_F(LegacyAgentPanes, SavesOnceAndKeepsTheFirstRecord) {
  // A pane that was never stored is a success holding nullopt, not an error.
  EXPECT_EQ(load_legacy_agent_pane(*database_, kPane).value(), std::nullopt);
  LegacyAgentPane first = carried();
  EXPECT_TRUE(save_legacy_agent_pane_if_absent(*database_, kPane, first).value());
  LegacyAgentPane second = carried();
  second.title = "Another title";
  // A second save under the same id is also a success, answering false, and the load after it
  // shows that the first title stayed.
  EXPECT_FALSE(save_legacy_agent_pane_if_absent(*database_, kPane, second).value());
  EXPECT_EQ(load_legacy_agent_pane(*database_, kPane).value()->title, "Build fixes");
  EXPECT_EQ(row("legacy-agent-pane:11111111-2222-4333-8444-555555555555").substr(0, 2), "1|");
  const auto listed = legacy_agent_panes(*database_).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, kPane);
  EXPECT_EQ(listed[0].second, first);
}

TEST_F(LegacyAgentPanes, RefusesBadInputBeforeTheDatabase) {
  LegacyAgentPane pane = carried();
  EXPECT_EQ(error_of(save_legacy_agent_pane_if_absent(*database_, core::Uuid{}, pane)).sentence(),
            "The carried-over agent pane is invalid.");
  pane.engine = domain::AgentEngine::Terminal;
  EXPECT_EQ(error_of(save_legacy_agent_pane_if_absent(*database_, kPane, pane)).sentence(),
            "The carried-over agent pane is invalid.");
  // Starts again from a valid pane, because the Terminal engine set above would be refused before
  // size mattered.
  pane = carried();
  // 64 names of 255 bytes make 16,320 bytes; their 128 quotes and 63 commas bring the list to
  // 16,511, past the limit before any other member is counted.
  pane.directory.assign(64, std::string(255, 'd'));  // valid, but over 16,384 bytes of JSON
  EXPECT_EQ(error_of(save_legacy_agent_pane_if_absent(*database_, kPane, pane)).sentence(),
            "The carried-over agent pane is invalid.");
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE key LIKE 'legacy-agent-pane:%'"), 0);
}

TEST_F(LegacyAgentPanes, StopsAtTwoThousandFortyEight) {
  // One transaction around the planted rows spares a commit for each of the 2,048.
  exec_sql("BEGIN");
  const std::string text = legacy_pane_documents::encode(carried());
  for (int i = 0; i < 2048; ++i) plant("legacy-agent-pane:" + core::Uuid::v4().to_string(), 1, text);
  exec_sql("COMMIT");
  plant("legacy-agent-pane:" + kPane.to_string(), 1, text);
  // Planting kPane made 2,049 rows. Removing one of the others brings the table back to exactly
  // 2,048 with kPane among them, which both saves below rely on.
  exec_sql("DELETE FROM documents WHERE key IN (SELECT key FROM documents WHERE key LIKE 'legacy-agent-pane:%' "
           "AND key <> 'legacy-agent-pane:11111111-2222-4333-8444-555555555555' LIMIT 1)");
  EXPECT_FALSE(save_legacy_agent_pane_if_absent(*database_, kPane, carried()).value()) << "a stored id answers false";
  // A new id is refused at the limit, whereas the stored id above got its plain false: being
  // stored already takes precedence over the full table.
  EXPECT_EQ(error_of(save_legacy_agent_pane_if_absent(*database_, core::Uuid::v4(), carried())).sentence(),
            "Too many carried-over agent panes.");
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE key LIKE 'legacy-agent-pane:%'"), 2048);
}

TEST_F(LegacyAgentPanes, ADamagedDocumentFailsItsLoadAndLeavesTheList) {
  const core::Uuid newer = core::Uuid::v4();
  const core::Uuid strange = core::Uuid::v4();
  ASSERT_TRUE(save_legacy_agent_pane_if_absent(*database_, kPane, carried()).value());
  std::string text = legacy_pane_documents::encode(carried());
  // Only the version beside the text is 2; the text itself still says 1, and the load is refused
  // all the same.
  plant("legacy-agent-pane:" + newer.to_string(), 2, text);
  // substr(1) drops the opening brace, so the result is one well-formed object with a stranger as
  // its first member.
  plant("legacy-agent-pane:" + strange.to_string(), 1, R"({"unknown":1,)" + text.substr(1));
  plant("legacy-agent-pane:not-a-uuid", 1, text);
  EXPECT_EQ(error_of(load_legacy_agent_pane(*database_, newer)).kind(), AppErrorKind::UnsupportedSchema);
  EXPECT_EQ(error_of(load_legacy_agent_pane(*database_, strange)).kind(), AppErrorKind::PersistedDataInvalid);
  const auto listed = legacy_agent_panes(*database_).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, kPane);
  // One saved row and three planted ones: loading and listing skip or refuse damaged rows but
  // delete none.
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE key LIKE 'legacy-agent-pane:%'"), 4) << "nothing is moved";
}

}  // namespace
}  // namespace vz::persistence::legacy_panes_test
