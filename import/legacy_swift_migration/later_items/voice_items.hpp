#pragma once

// The `voiceSettings` and `voiceLibrary` items.
//
// `voiceSettings` reads the older application's dictation preferences
// (the five "vzen.*" keys, then "vzen.voiceTranscriptionLocale", which has
// no counterpart and is only counted) and, for the signed-in account,
// writes them as its dictation settings only where it has none yet. The
// microphone becomes the identity the native capture gives a Core Audio
// device of that identifier and a device id derived from it. This
// platform's preference source answers nothing, so the item finds nothing.
//
// `voiceLibrary` merges the older application's dictation vocabulary and
// history into the account's voice library, within the room the library's
// limits leave (10,000 vocabulary and 500 history entries), entries already
// stored counted as present. The source at the location is
// "voice-library.json": {"vocabulary": [...], "history": [...],
// "preferences"?: <voice preferences>}. A missing file is `notPresent`.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/voice/voice_library.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"
#include "libs/core/json/json.hpp"

namespace vz::import::legacy_swift_migration {

namespace consent {

inline constexpr std::size_t kMaxMicrophoneBytes = 1'024;

boost::asio::awaitable<ItemOutcome> migrate_voice_settings(std::shared_ptr<LegacySwiftMigration> service,
                                                           std::shared_ptr<const profile::ProfileContext> context);

}  // namespace consent

namespace stores {

inline constexpr std::string_view kVoiceLibraryFileName = "voice-library.json";

// A text of 1 to 64 bytes without NUL; none for anything else.
std::optional<std::string> bounded(const core::Json* value);
std::optional<domain::ImportedVocabulary> vocabulary_entry(const core::Json& element);
std::optional<domain::ImportedVoiceHistory> history_entry(const core::Json& element);

boost::asio::awaitable<ItemOutcome> migrate_voice_library(std::shared_ptr<LegacySwiftMigration> service,
                                                          std::shared_ptr<const profile::ProfileContext> context);

// The merge of a source read.
boost::asio::awaitable<ItemOutcome> carry_voice_library(std::shared_ptr<const profile::ProfileContext> context,
                                                        std::shared_ptr<const core::Json> source);

}  // namespace stores

}  // namespace vz::import::legacy_swift_migration
