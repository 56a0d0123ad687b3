/*
 * Checks the two voice items from stored input to stored result: preferences that become an
 * account's dictation settings, and a voice-library.json file merged into its voice library. The
 * settings tests set preferences_->values and the library tests write a file; both then call
 * migrate and read the account's data back from persistence. Both groups also rerun the item,
 * since data already stored must survive a second import unchanged.
 */
#include "import/legacy_swift_migration/later_items/voice_items.hpp"

#include <fmt/format.h>

#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/later_items/later_items_test_support.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/voice/dictation_documents.hpp"
#include "persistence/voice/voice_library_store.hpp"
#include "platform/voice/voice_capture.hpp"

namespace vz::import::legacy_swift_migration::testing::voice_cases {
namespace {

using Reason = MigrationReason;
using domain::DictationMode;
using domain::LocalDictationEngine;

class VoiceSettings : public LaterItems {
 protected:
  // Takes the owner as a parameter because the table test below stores settings under several
  // accounts.
  persistence::dictation::LoadedSettings loaded(std::string owner = std::string(kOwner)) {
    return run(persistence::load_native_dictation_settings(*persistence_, std::move(owner))).value();
  }
};

// A value of the wrong kind or outside its permitted form counts as PreferenceInvalid, while a
// proper value without a counterpart counts as PreferenceNotRepresentable. Neither keeps the other
// preferences from being carried.
TEST_F(VoiceSettings, EachPreferenceIsCarriedOrNotedByItsRule) {
  struct Case {
    std::string name;
    std::map<std::string, LegacySwiftPreference> values;
    std::uint32_t migrated;
    Reasons reasons;
    ItemStatus status;
  };
  // The third case shows a mixed result: the language is refused, the model is carried, and the
  // item ends as Partial with one migrated. In the fifth, the microphone is one byte over the
  // limit of 1,024. The last shows that an empty microphone counts as not set and leaves no reason
  // behind.
  const std::vector<Case> cases = {
      {"cloud, cues off, German", {{"vzen.voiceTranscriptionMode", std::string("cloud")},
                                   {"vzen.dictationCues", false}, {"vzen.voiceCloudLanguage", std::string("de")}},
       3, {}, ItemStatus::Migrated},
      {"only the locale", {{"vzen.voiceTranscriptionLocale", std::string("de_DE")}}, 0,
       {{Reason::PreferenceNotRepresentable, 1}}, ItemStatus::Partial},
      {"a language outside the list", {{"vzen.voiceCloudLanguage", std::string("tlh")},
                                       {"vzen.voiceLocalModel", std::string("parakeet-v3")}},
       1, {{Reason::PreferenceNotRepresentable, 1}}, ItemStatus::Partial},
      {"apple speech", {{"vzen.voiceLocalModel", std::string("apple-speech")}}, 0,
       {{Reason::PreferenceNotRepresentable, 1}}, ItemStatus::Partial},
      {"wrong kinds", {{"vzen.dictationCues", std::string("yes")}, {"vzen.voiceLocalModel", std::string("medium")},
                       {"vzen.voiceTranscriptionMode", std::string("server")},
                       {"vzen.dictationMicrophone", std::string(1'025, 'm')}},
       0, {{Reason::PreferenceInvalid, 4}}, ItemStatus::Partial},
      {"an empty microphone", {{"vzen.dictationMicrophone", std::string()}}, 0, {}, ItemStatus::NotPresent},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new account for each case, because settings are written only where there are none. With
    // one shared account the later cases would meet those stored by the first.
    target_->signed_in = fmt::format("owner-{}", ++n);
    preferences_->values = c.values;
    const ItemOutcome outcome = migrate(MigrationItem::VoiceSettings);
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome->migrated, c.migrated) << c.name;
    EXPECT_EQ(outcome->reasons, c.reasons) << c.name;
    EXPECT_EQ(outcome->status(), c.status) << c.name;
  }
  // owner-1 belongs to the first case, as n is raised before it is used.
  const auto german = loaded("owner-1").stored.settings;
  EXPECT_EQ(german.mode, DictationMode::Cloud);
  EXPECT_FALSE(german.cues_enabled);
  EXPECT_EQ(german.language, "de");
  // Preferences the source did not have stay unset instead of receiving a made-up value.
  EXPECT_FALSE(german.local_engine);
  EXPECT_FALSE(german.device_id);
  // The third case's model was stored although its language was refused.
  EXPECT_EQ(loaded("owner-3").stored.settings.local_engine, LocalDictationEngine::Parakeet);
}

TEST_F(VoiceSettings, TheMicrophoneIsCarriedOnceAsItsCoreAudioIdentity) {
  // Exactly the longest identifier accepted; the table above refuses one of 1,025 bytes.
  const std::string microphone(1'024, 'm');
  preferences_->values = {{"vzen.dictationMicrophone", microphone},
                          {"vzen.voiceLocalModel", std::string("medium.en")}};
  const ItemOutcome outcome = migrate(MigrationItem::VoiceSettings);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->migrated, 2u);
  // Computed with the capture code's own function, so the test fails if the migration and the
  // capture stop agreeing on a device's identity.
  const auto identity = platform::NativeVoiceInput::persistent_identity("macos-coreaudio", microphone);
  const auto stored = loaded().stored;
  // The settings hold an id derived from the identity, and the identity itself is stored beside
  // them. Neither is the identifier as it was read.
  EXPECT_EQ(stored.device_identity, identity);
  EXPECT_EQ(stored.settings.device_id,
            derived_id("dictation-microphone", core::ByteView(identity.data(), identity.size())).to_string());
  // "medium.en" selects Whisper, whereas plain "medium" is an invalid value in the table above.
  EXPECT_EQ(stored.settings.local_engine, LocalDictationEngine::Whisper);

  // The account has settings now: they stay.
  preferences_->values = {{"vzen.voiceTranscriptionMode", std::string("cloud")}};
  const ItemOutcome again = migrate(MigrationItem::VoiceSettings);
  ASSERT_TRUE(again.has_value());
  // The cloud mode offered now is not merged into the existing settings. The run gives a single
  // RustDataExists, whatever the number of preferences read.
  EXPECT_EQ(again->migrated, 0u);
  EXPECT_EQ(again->reasons, (Reasons{{Reason::RustDataExists, 1}}));
  EXPECT_EQ(again->status(), ItemStatus::Skipped);
  // Compares the whole stored value, so a change to the device identity would be noticed as well.
  EXPECT_EQ(loaded().stored, stored);
}

TEST_F(VoiceSettings, NothingReadAsksForNoOwnerAndNoOwnerWaits) {
  EXPECT_EQ(migrate(MigrationItem::VoiceSettings)->status(), ItemStatus::NotPresent);
  // With no preference to carry, the item ends before it asks who is signed in.
  EXPECT_EQ(target_->owner_calls, 0);
  // One preference is enough to get the item as far as the owner check.
  preferences_->values = {{"vzen.dictationCues", false}};
  target_->signed_in.reset();
  EXPECT_EQ(migrate(MigrationItem::VoiceSettings)->status(), ItemStatus::WaitingForSignIn);
}

// n sets the id, the original and the replacement, so two calls with the same n give a repeated
// entry. extra must begin with a comma.
std::string vocabulary(int n, std::string_view extra = "") {
  return fmt::format(R"({{"legacyID": "v{}", "original": "vee {}", "replacement": "V{}", "requiresReview": false,
                         "createdAt": "2024-01-01", "updatedAt": "2024-01-02"{}}})",
                     n, n, n, extra);
}
std::string history(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"legacyID": "{}", "text": "hello", "wordCount": 1, "durationSeconds": 2,
                         "timestamp": "2024-01-03"{}}})",
                     id, extra);
}

class VoiceLibrary : public LaterItems {
 protected:
  // An account without a library reads as an empty one, which lets the tests compare against a
  // default VoiceLibrary.
  domain::VoiceLibrary stored() {
    return run(persistence::load_voice_library(*persistence_, std::string(kOwner))).value().value_or(domain::VoiceLibrary{});
  }
  // Writes vocabulary entries first to first + count - 1, followed by more. Each entry of more
  // gets a comma in front, so count must be above zero when more is not empty. The preferences are
  // part of each file written here and add one to what is handed over.
  void source(int first, int count, const std::vector<std::string>& more, const std::vector<std::string>& histories) {
    std::string words;
    for (int n = first; n < first + count; ++n) words += (words.empty() ? "" : ",") + vocabulary(n);
    for (const std::string& entry : more) words += "," + entry;
    std::string listed;
    for (const std::string& entry : histories) listed += (listed.empty() ? "" : ",") + entry;
    write("voice-library.json", R"({"vocabulary": [)" + words + R"(], "history": [)" + listed +
                                    R"(], "preferences": {"mode": null, "model": "base", "language": "en",
                                       "recordingSounds": null, "dictionaryEnabled": true,
                                       "customInstructions": null, "copyToClipboard": null,
                                       "autoEnhancePrompt": null}})");
  }
};

// 600 new entries against a store of 9,500: 500 fit.
TEST_F(VoiceLibrary, MergeWhatTheRoomLeavesAndCountWhatIsThere) {
  domain::VoiceLibrary seeded;
  // The ids start with "s" and the source's with "v", so no seeded entry is taken for one of the
  // source. 9,500 entries leave room for 500.
  for (int n = 0; n < 9'500; ++n) {
    seeded.vocabulary.push_back({.id = fmt::format("s{}", n), .original = "o", .replacement = "r",
                                 .category = std::nullopt, .requires_review = false, .created_at = "c",
                                 .updated_at = "u"});
  }
  ASSERT_TRUE(run(persistence::import_voice_library(*persistence_, std::string(kOwner), seeded)).has_value());
  // The vocabulary is v0 to v599, a repeat of v1 and an entry with nothing but an id. Of the
  // history, the first h1 and h3 are usable, the second h1 is a repeat, and h2 has a number where
  // the model name belongs.
  source(0, 600, {vocabulary(1), R"({"legacyID": "broken"})"},
         {history("h1", R"(, "transcriptionMilliseconds": "fast")"), history("h1"), history("h2", R"(, "model": 5)"),
          history("h3", R"(, "model": "whisper", "rawText": null)")});
  const ItemOutcome outcome = migrate(MigrationItem::VoiceLibrary);
  ASSERT_TRUE(outcome.has_value());
  // 500 words, 2 history entries and the preferences handed over.
  EXPECT_EQ(outcome->migrated, 503u);
  // 100 words found no room, and four rows were skipped: the repeated v1, the broken entry, the
  // repeated h1 and h2.
  EXPECT_EQ(outcome->skipped, 104u);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::VoiceLibraryFull, 100}, {Reason::RowSkipped, 4}}));
  const domain::VoiceLibrary library = stored();
  EXPECT_EQ(library.vocabulary.size(), 10'000u);
  // The room goes to entries in source order, so v0 to v499 are in and v500 to v599 are left out.
  EXPECT_EQ(library.vocabulary.back().id, "v499");
  ASSERT_EQ(library.history.size(), 2u);
  EXPECT_EQ(library.history[0].id, "h1");
  // An unreadable transcription time drops that field and keeps the entry, unlike the wrong model
  // type that cost h2 its place.
  EXPECT_FALSE(library.history[0].transcription_milliseconds);
  // This is h3, which moved up because h2 was skipped. Its null rawText did no harm.
  EXPECT_EQ(library.history[1].model, "whisper");
  ASSERT_TRUE(library.preferences);
  EXPECT_EQ(library.preferences->language, "en");

  // A rerun hands nothing over: the entries are there, the room is gone.
  const ItemOutcome again = migrate(MigrationItem::VoiceLibrary);
  ASSERT_TRUE(again.has_value());
  // A repeat within the source of an entry stored counts as present too.
  EXPECT_EQ(again->migrated, 504u);
  // The preferences give the RustDataExists, as the account has some by now. RowSkipped falls from
  // four to two because the repeats of v1 and h1 now count as present, which leaves the broken
  // entry and h2.
  EXPECT_EQ(again->reasons, (Reasons{{Reason::AlreadyPresent, 504}, {Reason::RustDataExists, 1},
                                     {Reason::VoiceLibraryFull, 100}, {Reason::RowSkipped, 2}}));
  // The stored library is the same as after the first run, even though the rerun reports 504
  // migrated.
  EXPECT_EQ(stored(), library);
}

TEST_F(VoiceLibrary, WithoutAnOwnerOrTheFileNothingIsMergedAndANewerLibraryFailsTheItem) {
  EXPECT_EQ(migrate(MigrationItem::VoiceLibrary)->status(), ItemStatus::NotPresent);
  // The file comes first, because without it the item would end as NotPresent before the missing
  // owner matters.
  source(0, 1, {}, {});
  target_->signed_in.reset();
  EXPECT_EQ(migrate(MigrationItem::VoiceLibrary)->status(), ItemStatus::WaitingForSignIn);
  // Waiting for a sign-in must leave the usual account's library untouched.
  EXPECT_EQ(stored(), domain::VoiceLibrary{});

  target_->signed_in = "user-8";
  // Puts a document of version 2 under user-8's key. The item must fail with RustDataExists
  // instead of merging into a library it does not support.
  put_document(std::string(persistence::voice_library::kKeyPrefix) + core::sha256_hex("user-8"), 2, "{}");
  const ItemOutcome newer = migrate(MigrationItem::VoiceLibrary);
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error(), Reason::RustDataExists);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing::voice_cases
