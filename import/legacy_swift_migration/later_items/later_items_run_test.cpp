// Plugin credentials, saved sessions, launch presets, prompts, voice and
// tickets carried by a whole run with the migration on, after the profile
// items; a second run over the same fixture that adds nothing; and without
// a location each finding nothing at once.

#include <fmt/format.h>

#include "import/legacy_swift_migration/later_items/later_items_test_support.hpp"
#include "persistence/chat/saved_prompts.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "persistence/terminals/launch_presets_store.hpp"
#include "persistence/voice/dictation_documents.hpp"
#include "persistence/voice/voice_library_store.hpp"

namespace vz::import::legacy_swift_migration::testing::later_items_run_cases {
namespace {

// write_fixture gives each of these items exactly one entry to carry, so one loop can expect a
// migrated count of 1 throughout. An item added here needs its own entry there.
constexpr std::array kLaterItems{MigrationItem::PluginCredentials, MigrationItem::AgentSessions,
                                 MigrationItem::LaunchPresets,     MigrationItem::Prompts,
                                 MigrationItem::VoiceSettings,     MigrationItem::Tickets,
                                 MigrationItem::VoiceLibrary};

// What the stores hold after a run.
struct Held {
  std::vector<std::pair<core::Uuid, persistence::LegacyAgentPane>> panes;
  domain::LaunchPresetDocument presets;
  persistence::prompts::PromptLibrary prompts;
  persistence::dictation::LoadedSettings dictation;
  std::optional<domain::VoiceLibrary> voice;
  core::Json issues;
  // The comparison covers the six members, so a single EXPECT_EQ shows whether a rerun changed any
  // of these stores. Of the ticket snapshot just the issues take part, and plugin imports are
  // recorded by target_ instead.
  friend bool operator==(const Held&, const Held&) = default;
};

class LaterRun : public LaterItems {
 protected:
  // journal() unwraps the loaded result twice and so needs a journal on disk; this one is written
  // before a test body starts.
  LaterRun() { EXPECT_TRUE(write_private_atomically(service_->journal_path(), write_journal(Journal::fresh()))); }

  // A fatal assertion in here returns from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void write_fixture() {
    project("code/app");
    // The saved session below names the same path. Unlike in the AgentSessions fixture, nothing
    // sets workspace_ids by hand, so the run itself has to enrol the folder before it reaches the
    // sessions.
    write("workspaces.json", R"([{"path": "~/code/app"}])");
    write("saved-agent-sessions.json",
          R"({"2d000000-0000-4000-8000-000000000001": {"workspace": "~/code/app", "agent": "claude",
              "continuity": {"provider": "claude", "nativeSessionID": "0f1e2d3c-4b5a-4697-8877-665544332211"}}})");
    write("launch-presets.json", R"([{"id": "3c000000-0000-4000-8000-000000000001", "name": "Pair",
        "createdAt": "2024-01-02T03:04:05Z", "slots": [{"id": "3c000000-0000-4000-8000-000000000002",
        "agent": "claude"}, {"id": "3c000000-0000-4000-8000-000000000003", "kind": "browser"}]}])");
    write("prompts.json", R"([{"id": "5e000000-0000-4000-8000-000000000001", "title": "Review",
        "content": "Review this.", "createdAt": "2024-01-02T03:04:05Z"}])");
    write("voice-library.json", R"({"vocabulary": [{"legacyID": "v1", "original": "vee", "replacement": "V",
        "requiresReview": false, "createdAt": "c", "updatedAt": "u"}], "history": []})");
    // A real store produces the ticket text, so the source has the form a store gives. The
    // snapshot is written out first and workspace.json removed afterwards, which leaves
    // tickets.json as the ticket source.
    const tickets::TicketStore older(mac_);
    ASSERT_TRUE(older.call("save_issue", core::Json{{"idempotencyKey", "k"}, {"title", "Carry me"}},
                           tickets::TicketActor::local()));
    write("tickets.json", core::write_json(older.snapshot().value()));
    std::filesystem::remove(mac_ / "workspace.json");
    preferences_->values = {{"vzen.voiceTranscriptionMode", std::string("cloud")}};
    context_->sealed_grants = []() -> credentials::SealedGrants {
      return std::vector<credentials::SealedGrant>{platform::LegacyPluginGrant{
          .plugin = "blender", .label = std::nullopt, .credential = platform::LegacyNoCredential{}}};
    };
  }
  Journal journal() { return service_->load_journal().value().value(); }
  Held held() {
    const std::string owner(kOwner);
    return {.panes = run(persistence::legacy_agent_panes(*persistence_)).value(),
            .presets = run(persistence::load_launch_presets(*persistence_)).value().value,
            .prompts = run(persistence::prompts::list_prompts(*persistence_, owner, {.schema_version = 1, .query = ""}))
                           .value(),
            .dictation = run(persistence::load_native_dictation_settings(*persistence_, owner)).value(),
            .voice = run(persistence::load_voice_library(*persistence_, owner)).value(),
            .issues = context_->tickets->snapshot().value().at("issues")};
  }
};

TEST_F(LaterRun, CarryEachLaterItemOnceAndNothingTwice) {
  ASSERT_NO_FATAL_FAILURE(write_fixture());
  ASSERT_TRUE(run(service_->run(RunMode::Startup)).has_value());
  const Journal carried = journal();
  for (MigrationItem item : kLaterItems) {
    EXPECT_EQ(carried.record(item).status, ItemStatus::Migrated) << name(item);
    EXPECT_EQ(carried.record(item).migrated, 1u) << name(item);
  }
  const Held first = held();
  EXPECT_EQ(first.panes.size(), 1u);
  EXPECT_EQ(first.presets.presets.size(), 1u);
  EXPECT_EQ(first.prompts.prompts.size(), 1u);
  EXPECT_EQ(first.dictation.stored.settings.mode, domain::DictationMode::Cloud);
  ASSERT_TRUE(first.voice);
  EXPECT_EQ(first.voice->vocabulary.size(), 1u);
  EXPECT_EQ(first.issues.size(), 1u);
  EXPECT_EQ(target_->imports.size(), 1u);

  Journal again = journal();
  // Only the status is reset; the rest of the stored journal, such as its workspace ids, stays.
  // Pending makes the second run take up items that the first had finished.
  for (MigrationItem item : kLaterItems) again.items[item].status = ItemStatus::Pending;
  ASSERT_TRUE(service_->store_journal(again).has_value());
  ASSERT_TRUE(run(service_->run(RunMode::Startup)).has_value());
  EXPECT_EQ(held(), first);
  // Skipped, where the first run gave Migrated, also shows that the second run did take these
  // items up again.
  EXPECT_EQ(journal().record(MigrationItem::Tickets).status, ItemStatus::Skipped);
  EXPECT_EQ(journal().record(MigrationItem::VoiceSettings).status, ItemStatus::Skipped);
}

TEST_F(LaterRun, WithoutALocationOnlyThePluginCredentialsAskForAnything) {
  ASSERT_NO_FATAL_FAILURE(write_fixture());
  // The source files stay in place, but the inputs that are not files, the preferences and the
  // sealed grants, are emptied so that they cannot supply data either.
  preferences_->values.clear();
  context_->sealed_grants = nullptr;
  auto unlocated = LegacySwiftMigration::create({.app_data = app_data_, .enabled = true, .source = std::nullopt,
                                                 .executor = io_.get_executor(), .clock = clock_,
                                                 .preferences = preferences_,
                                                 .arms = std::make_shared<profile::ProfileArms>(context_), .owner = {}});
  // The local name hides the fixture's journal(), so the loop works on a fresh journal in memory
  // and not on the stored one.
  Journal journal = Journal::fresh();
  SkipTopUp skip_top_up = 0;
  for (MigrationItem item : kLaterItems) {
    const ItemOutcome outcome = run(LegacySwiftMigration::run_item(unlocated, skip_top_up, journal, item));
    ASSERT_TRUE(outcome.has_value()) << name(item);
    EXPECT_EQ(outcome->status_override, ItemStatus::NotPresent) << name(item);
    EXPECT_EQ(outcome->migrated + outcome->skipped + outcome->reasons.size(), 0u) << name(item);
  }
  // One call across the seven items: the owner is asked for even when there are no grants to
  // import.
  EXPECT_EQ(target_->owner_calls, 1);
  EXPECT_TRUE(target_->imports.empty());
  const Held nothing = held();
  EXPECT_TRUE(nothing.panes.empty());
  EXPECT_TRUE(nothing.presets.presets.empty());
  EXPECT_TRUE(nothing.prompts.prompts.empty());
  EXPECT_FALSE(nothing.voice);
  EXPECT_TRUE(nothing.issues.empty());
  // The test made this service itself, so it also stops it and drives io_ until the stop has
  // finished.
  vz::testing::run_to_completion(io_, unlocated->stop());
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::later_items_run_cases
