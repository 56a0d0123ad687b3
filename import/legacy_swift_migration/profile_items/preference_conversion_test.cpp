/*
 * Runs the preference conversion against a test database, an in-memory set of old preference
 * values and a journal, then checks the returned tally, the stored documents and the journal. Many
 * tests migrate twice, because the second run must find what the first wrote and leave it alone.
 * What one run writes therefore carries into the next within a test, unless the test clears the
 * documents or takes a new journal. The last test needs no database and checks the on/off rule for
 * safety settings by itself.
 */
#include "import/legacy_swift_migration/profile_items/preference_conversion.hpp"

#include <cmath>

#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/profile_test_support.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "persistence/chat/chat_thread_setups.hpp"
#include "persistence/shell/shell_preferences_store.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;

// Holds the journal that successive `migrate()` calls share. The helpers that take a database lock
// give it up on return, so none is held while a migration runs.
class Preferences : public ProfileFixture {
 protected:
  ItemOutcome migrate() { return run(profile::migrate_preferences(service_, context_, journal_)); }
  // The marker stays in the context for later runs in the same test until another call replaces
  // it.
  void with_marker(std::optional<std::uint32_t> count) {
    context_->carry_marker = {.present = true, .count = count};
  }
  std::int64_t documents(std::string_view key) {
    auto reader = database().read_lock();
    auto query = (*reader)->prepare("SELECT count(*) FROM documents WHERE key = ?1");
    EXPECT_TRUE(query->bind_all(key).has_value());
    EXPECT_TRUE(query->step().value_or(false));
    return query->column_int64(0).value_or(-1);
  }
  // Plants an empty `{}` document: its existence alone is what makes the item treat the target as
  // held.
  void hold(std::string_view key) {
    auto writer = database().lock();
    auto insert = (*writer)->prepare(
        "INSERT INTO documents(key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, 1, '{}', 0)");
    ASSERT_TRUE(insert->bind_all(key).has_value());
    ASSERT_TRUE(insert->run().has_value());
  }
  // `value()` throws when the load fails, so an unreadable document ends the test instead of
  // passing as defaults.
  domain::ShellPreferences shell() {
    return persistence::load_shell_preferences_from_connection(**database().lock()).value().value;
  }
  Journal journal_ = Journal::fresh();
};

TEST_F(Preferences, WithNothingReadTheMarkerDecides) {
  auto nothing = migrate();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->status(), ItemStatus::NotPresent);
  EXPECT_EQ(documents("shell-preferences"), 0);

  // A marker without a count is enough to write the three default documents, but adds nothing to
  // the tally, so the status stays `NotPresent`.
  with_marker(std::nullopt);
  auto defaults = migrate();
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->status(), ItemStatus::NotPresent);
  EXPECT_TRUE(defaults->reasons.empty());
  for (const char* key : {"shell-preferences", "usage-meter-preferences", "theme-preferences"}) {
    EXPECT_EQ(documents(key), 1) << key;
  }
  // The defaults from the previous run now count as held. Three documents exist, yet the reason is
  // noted once for the group.
  auto held = migrate();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->status(), ItemStatus::Skipped);
  EXPECT_EQ(held->reasons, (Reasons{{Reason::RustDataExists, 1}}));

  // The marker's count goes into `migrated`, so the tally holds both 3 migrated and one
  // `RustDataExists`, which makes it partial.
  with_marker(3);
  auto counted = migrate();
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->migrated, 3u);
  EXPECT_EQ(counted->status(), ItemStatus::Partial) << "held, yet not forced to skipped";
}

TEST_F(Preferences, ShellKeysFollowTheKeyTable) {
  struct Case {
    std::string key;
    LegacySwiftPreference value;
    bool applied;
    std::uint32_t invalid;
  };
  const std::vector<Case> cases = {
      {"vzen.zoom", 0.6, true, 0},         {"vzen.zoom", 2.0, true, 0},
      {"vzen.zoom", 0.59, false, 1},       {"vzen.zoom", 2.01, false, 1},
      {"vzen.zoom", std::string("1"), false, 1}, {"vzen.zoom", true, false, 1},
      {"vzen.appearance", std::string("Dark"), false, 1}, {"vzen.appearance", true, false, 0},
      {"vzen.workMode", std::string("code"), true, 0}, {"vzen.workMode", std::string("tabs"), false, 1},
      {"vzen.chatProvider", std::string("gemini"), false, 1},
      {"vzen.selectedAgentProfile", std::string("not a uuid"), false, 1},
      {"vzen.usageMeter.titleBar", std::string("no"), false, 1},
      {"vzen.usageMeter.paneContext", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    {
      // Without this the documents of the previous case would win and no later case could apply.
      // The inner braces release the writer before `migrate()` needs the database.
      auto writer = database().lock();
      ASSERT_TRUE((*writer)->execute("DELETE FROM documents").has_value());
    }
    preferences_->values = {{c.key, c.value}};
    auto tally = migrate();
    ASSERT_TRUE(tally.has_value());
    EXPECT_EQ(tally->migrated, c.applied ? 1u : 0u);
    EXPECT_EQ(tally->reasons[Reason::PreferenceInvalid], c.invalid);
  }
  // The last case's documents are still there, so its `false` can be read back once the companion
  // documents are merged into the shell preferences.
  domain::ShellPreferences merged = shell();
  persistence::merge_shell_preference_companions(**database().lock(), merged);
  EXPECT_FALSE(merged.usage_meter.show_pane_context);
}

TEST_F(Preferences, ChatProviderAndSelectionOnlyWithANewShellDocument) {
  const core::Uuid workspace = core::Uuid::v4();
  const core::Uuid older_agent = core::Uuid::v4();
  const core::Uuid agent = core::Uuid::v4();
  // The key is built from the absolute path while the preference says `~/code/app`, so the
  // selection matches only if `~` is expanded to the fixture's home.
  journal_.workspace_ids[workspace_key((home_ / "code/app").string())] = workspace;
  // The selected agent is stored under its new id, found through this map, and not under the id
  // the preference names.
  journal_.agent_ids[older_agent] = agent;
  preferences_->values = {{"vzen.chatProvider", std::string("claude")},
                          {"vzen.selectedWorkspace", std::string("~/code/app")},
                          {"vzen.selectedAgentProfile", older_agent.to_string()},
                          {"vzen.workMode", std::string("chat")},
                          {"vzen.zoom", 1.5}};
  auto tally = migrate();
  ASSERT_TRUE(tally.has_value());
  EXPECT_EQ(tally->migrated, 5u);
  EXPECT_EQ(tally->status(), ItemStatus::Migrated);
  const domain::ShellPreferences stored = shell();
  EXPECT_EQ(stored.selected_workspace_id, workspace);
  EXPECT_EQ(stored.selected_agent_id, agent);
  EXPECT_EQ(stored.work_mode, domain::WorkMode::Chat);
  EXPECT_EQ(stored.zoom_percent, 150);
  EXPECT_EQ(persistence::load_last_chat_provider(database()).value(), domain::AgentEngine::ClaudeCode);

  // The shell document now exists, so `codex` must not replace the stored provider. The selection
  // is still looked up: `/else` has no entry in the journal and is counted beside the held
  // document.
  preferences_->values = {{"vzen.chatProvider", std::string("codex")}, {"vzen.selectedWorkspace", std::string("/else")}};
  auto again = migrate();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status(), ItemStatus::Skipped);
  EXPECT_EQ(again->reasons, (Reasons{{Reason::WorkspaceNotEnrolled, 1}, {Reason::RustDataExists, 1}}));
  EXPECT_EQ(persistence::load_last_chat_provider(database()).value(), domain::AgentEngine::ClaudeCode);
}

// Values kept in the journal are carried even though the shell document is held. The size 13.5 is
// rounded to 14, and the two refused values are the mode `tree` and the text `yes` given for a
// switch.
TEST_F(Preferences, JournalKeptValuesAreCarriedOrRefused) {
  hold("shell-preferences");
  preferences_->values = {{"vzen.termFontSize", 13.5},
                          {"vzen.remoteKeepAlive", true},
                          {"vzen.sideDashboard.grouping", std::string("project")},
                          {"vzen.sideFiles.mode", std::string("tree")},
                          {"vzen.filesAutoSave", std::string("yes")}};
  auto tally = migrate();
  ASSERT_TRUE(tally.has_value());
  EXPECT_EQ(tally->migrated, 3u);
  EXPECT_EQ(tally->status(), ItemStatus::Skipped) << "the baseline leaves journal-kept values out";
  EXPECT_EQ(tally->reasons, (Reasons{{Reason::PreferenceInvalid, 2}, {Reason::RustDataExists, 1}}));
  EXPECT_EQ(journal_.carried_preferences.terminal_font_size, 14);
  EXPECT_EQ(journal_.carried_preferences.remote_keep_alive, true);
  EXPECT_EQ(journal_.carried_preferences.dashboard_grouping, DashboardGrouping::Project);
  EXPECT_EQ(journal_.carried_preferences.side_files_mode, std::nullopt);

  // The size must lie from 10 to 22 before rounding: 9.9 would round to 10, yet it is refused.
  for (const auto& [value, expected] : std::vector<std::pair<LegacySwiftPreference, std::optional<std::uint8_t>>>{
           {22.0, 22}, {10.0, 10}, {9.9, std::nullopt}, {std::string("13"), std::nullopt}}) {
    // A new journal for each value keeps a size carried earlier from standing in for a refused
    // one.
    Journal journal = Journal::fresh();
    preferences_->values = {{"vzen.termFontSize", value}};
    ASSERT_TRUE(run(profile::migrate_preferences(service_, context_, journal)).has_value());
    EXPECT_EQ(journal.carried_preferences.terminal_font_size, expected);
  }
}

// The number 1.0 is no boolean here, so the finish sound is refused while the other two
// notification fields are still written. The second run also meets a shell document, though no
// shell key was among the values.
TEST_F(Preferences, DocumentsAreWrittenOnlyWhereNoneExist) {
  preferences_->values = {{"vzen.macOSNotifications", true}, {"vzen.agentInputRequests", false},
                          {"vzen.agentFinishSound", 1.0},     {"vzen.agentMessaging", false}};
  auto tally = migrate();
  ASSERT_TRUE(tally.has_value());
  EXPECT_EQ(tally->migrated, 3u) << "two notification fields and the messaging choice";
  EXPECT_EQ(tally->reasons, (Reasons{{Reason::PreferenceInvalid, 1}}));
  EXPECT_FALSE(persistence::load_agent_messaging_preference(database()).value().enabled);
  auto again = migrate();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->reasons[Reason::RustDataExists], 3u) << "notifications, messaging and the shell";
}

// The first four keys have no counterpart and count whatever type their value has. Presence adds
// one, even when `false`. Of the four safety settings three are on, and `no` adds nothing. The
// armed-until time is in seconds, hence the division by 1000, and lies a minute after the
// fixture's clock.
TEST_F(Preferences, NotCarriedValuesAreCountedByKind) {
  preferences_->values = {
      {"vzen.threadProvider", true},           {"vzen.chatWorkspace", std::string("x")},
      {"vzen.tavrenWakeWord", 1.0},            {"vzen.filesSoftWrap", PreferenceData{"x"}},
      {"vzen.discordPresence", false},         {"vzen.remoteEnabled", std::string("  +007")},
      {"vzen.blenderUnsafeScripting", std::string("no")},
      {"remoteDevelopmentApprovalConsent", std::string("yes")},
      {"vzen.remoteApprovalsArmedUntil", static_cast<double>(clock_->now_unix_ms()) / 1000.0 + 60.0}};
  auto tally = migrate();
  ASSERT_TRUE(tally.has_value());
  EXPECT_EQ(tally->reasons[Reason::PreferenceNotRepresentable], 4u);
  EXPECT_EQ(tally->reasons[Reason::ConsentAskedAgain], 1u);
  EXPECT_EQ(tally->reasons[Reason::SafetySettingReset], 3u);

  // A text for presence and a safety setting that is off leave no trace in the tally, and with no
  // marker set the item counts as not present.
  preferences_->values = {{"vzen.discordPresence", std::string("off")}, {"vzen.remoteEnabled", std::string("0")}};
  auto quiet = migrate();
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->status(), ItemStatus::NotPresent) << "nothing read that counts";
}

// NaN is on because it does not equal 0. For `  +007` the spaces, the sign and two zeros are
// passed over and the 7 decides, while `-` and `000` have nothing left to decide on. Raw data is
// off even when its bytes spell `1`.
TEST(PreferenceIsOn, FollowsTheSafetyRule) {
  const std::vector<std::pair<LegacySwiftPreference, bool>> cases = {
      {true, true},   {false, false}, {0.0, false}, {-2.5, true}, {std::nan(""), true},
      {std::string("  +007"), true}, {std::string("yes"), true}, {std::string("-1"), true},
      {std::string("True"), true},   {std::string("0"), false},  {std::string("no"), false},
      {std::string(""), false},      {std::string("-"), false},  {std::string("000"), false},
      {PreferenceData{"1"}, false},
  };
  for (const auto& [value, on] : cases) EXPECT_EQ(profile::preference_is_on(value), on) << value.index();
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
