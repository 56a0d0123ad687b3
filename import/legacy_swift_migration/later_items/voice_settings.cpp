/*
 * Turns older voice preferences into one dictation settings record and saves it for the signed-in
 * owner if none is stored yet. Each preference read is applied to a record that starts from
 * defaults, and one that cannot be carried leaves a reason in the tally instead of stopping the
 * rest. The record is saved only if at least one preference was applied and the result as a whole
 * is valid.
 */
#include <string>
#include <utility>
#include <vector>

#include "domain/voice/dictation_settings.hpp"
#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/item_sources.hpp"
#include "import/legacy_swift_migration/later_items/voice_items.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/voice/dictation_documents.hpp"
#include "platform/voice/voice_capture.hpp"

namespace vz::import::legacy_swift_migration::consent {
namespace {

using Reason = MigrationReason;

// A key added here also needs a branch in apply or apply_text, or its value ends as
// PreferenceInvalid.
const std::vector<std::string> kSettingKeys = {"vzen.voiceTranscriptionMode", "vzen.dictationMicrophone",
                                               "vzen.dictationCues", "vzen.voiceCloudLanguage",
                                               "vzen.voiceLocalModel"};
// Read apart from the other keys because its value is never applied: its presence alone is
// reported as not representable.
constexpr std::string_view kLocaleKey = "vzen.voiceTranscriptionLocale";

// Settings whose preference is absent or refused keep their defaults. count is the number of
// preferences applied and decides whether anything is saved.
struct Carried {
  persistence::dictation::StoredSettings stored{.settings = domain::DictationSettings::defaults(),
                                                .device_identity = std::nullopt};
  std::uint64_t count = 0;
};

// The local engine an older model name stands for; none with the reason.
std::expected<domain::LocalDictationEngine, Reason> local_engine(std::string_view model) {
  // Only the engine survives, not the model: tiny.en and large-v3 both give Whisper.
  for (std::string_view whisper : {"tiny.en", "base.en", "small.en", "medium.en", "large-v3", "distil-large-v3"}) {
    if (model == whisper) return domain::LocalDictationEngine::Whisper;
  }
  if (model == "parakeet-v3") return domain::LocalDictationEngine::Parakeet;
  return std::unexpected(model == "apple-speech" ? Reason::PreferenceNotRepresentable : Reason::PreferenceInvalid);
}

// Applies a text preference; the reason when it is not carried.
std::optional<Reason> apply_text(const std::string& key, const std::string& text, Carried& carried) {
  domain::DictationSettings& settings = carried.stored.settings;
  if (key == "vzen.voiceTranscriptionMode") {
    // Checked before the conversion below, which would otherwise turn any unknown text into Local.
    if (text != "onDevice" && text != "cloud") return Reason::PreferenceInvalid;
    settings.mode = text == "cloud" ? domain::DictationMode::Cloud : domain::DictationMode::Local;
  } else if (key == "vzen.voiceLocalModel") {
    const auto engine = local_engine(text);
    if (!engine) return engine.error();
    settings.local_engine = *engine;
  } else if (key == "vzen.voiceCloudLanguage") {
    if (!domain::dictation::supported_language(text)) return Reason::PreferenceNotRepresentable;
    settings.language = text;
  } else if (key == "vzen.dictationMicrophone") {
    // An empty microphone is neither counted nor given a reason; the default device setting stays.
    if (text.empty()) return std::nullopt;
    if (text.size() > kMaxMicrophoneBytes || !core::is_valid_utf8(text) || core::has_control(text)) {
      return Reason::PreferenceInvalid;
    }
    // Runs only on text that passed the checks above. The settings get an id derived from this
    // identity, while the identity itself is kept beside them, so the two must be set together.
    const auto identity = platform::NativeVoiceInput::persistent_identity("macos-coreaudio", text);
    settings.device_id = derived_id("dictation-microphone", core::ByteView(identity.data(), identity.size())).to_string();
    carried.stored.device_identity = identity;
  } else {
    return Reason::PreferenceInvalid;
  }
  ++carried.count;
  return std::nullopt;
}

// The cues preference must hold a bool and all others text; a value of another type is noted as
// invalid and leaves the setting unchanged.
void apply(const PreferenceEntry& entry, Carried& carried, Tally& tally) {
  if (entry.key == "vzen.dictationCues") {
    const bool* cues = std::get_if<bool>(&entry.value);
    if (cues == nullptr) return tally.note(Reason::PreferenceInvalid);
    carried.stored.settings.cues_enabled = *cues;
    ++carried.count;
    return;
  }
  const std::string* text = std::get_if<std::string>(&entry.value);
  if (text == nullptr) return tally.note(Reason::PreferenceInvalid);
  if (const auto reason = apply_text(entry.key, *text, carried)) tally.note(*reason);
}

}  // namespace

boost::asio::awaitable<ItemOutcome> migrate_voice_settings(std::shared_ptr<LegacySwiftMigration> service,
                                                           std::shared_ptr<const profile::ProfileContext> context) {
  // Preferences are read before the owner is asked for, so a machine without any reports
  // NotPresent rather than waiting for sign-in.
  const std::vector<PreferenceEntry> entries = service->preferences().read(kSettingKeys);
  const std::size_t locales = service->preferences().read({std::string(kLocaleKey)}).size();
  if (entries.empty() && locales == 0) co_return Tally::with_status(ItemStatus::NotPresent);
  auto asking = sources::signed_in_owner(context);
  std::optional<std::string> owner = co_await std::move(asking);
  if (!owner) co_return Tally::with_status(ItemStatus::WaitingForSignIn);
  Tally tally;
  if (locales > 0) {
    // This assigns rather than adds, so it must stay ahead of the loop, or it would overwrite what
    // the loop records under the same reason.
    tally.reasons[Reason::PreferenceNotRepresentable] = saturating_add(0, locales);
  }
  Carried carried;
  for (const PreferenceEntry& entry : entries) apply(entry, carried, tally);
  // Without this return, a record made only of defaults would be saved and would then block a
  // later import. The reasons gathered so far are still returned.
  if (carried.count == 0) co_return tally;
  if (!carried.stored.settings.valid()) co_return std::unexpected(Reason::SourceInvalid);
  auto saving = persistence::save_dictation_settings_if_absent(context->persistence, std::move(*owner),
                                                               std::move(carried.stored));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(Reason::TargetUnavailable);
  if (!*saved) {
    // False means settings were already stored. They are left alone, and carried.count is not
    // added, so nothing is reported as migrated.
    tally.status_override = ItemStatus::Skipped;
    tally.note(Reason::RustDataExists);
    co_return tally;
  }
  tally.add_migrated(carried.count);
  co_return tally;
}

}  // namespace vz::import::legacy_swift_migration::consent
