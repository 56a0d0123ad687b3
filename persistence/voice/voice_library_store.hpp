#pragma once

// One owner's voice library (imported vocabulary, history and preferences)
// in the documents table, under "voice-library:<sha256(owner) in lower-case
// hex>", row version 1, at most 64 MiB of compact JSON.
//
// Reading refuses a row of another version (UnsupportedSchema) and a text
// that does not read strictly, is over the cap or breaks
// `VoiceLibrary::valid` (PersistedDataInvalid); such a row stays as it is.
//
// An import merges into the stored library inside one immediate
// transaction on the writer: preferences replaced whole, vocabulary matched
// by id through an index (an equal entry left, a changed one replaced where
// it stands, a new one appended), history the same way but only when the
// incoming library includes it. Nothing is written when the result equals
// what is stored, or when it breaks the library's limits or the cap.
//
// The connection functions run inside the caller's transaction; the
// service functions run on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/voice/voice_library.hpp"
#include "libs/core/json/described.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::persistence::voice_library {

inline constexpr std::string_view kKeyPrefix = "voice-library:";
inline constexpr std::size_t kMaxDocumentBytes = 67'108'864;
inline constexpr std::size_t kMaxOwnerBytes = 512;
inline constexpr std::uint16_t kRowVersion = 1;

// What an import did, with the names the import command replies with:
// {"schemaVersion":1,"didWrite","vocabularyAdded","vocabularyUpdated",
//  "historyAdded","historyUpdated","historyIncluded"}.
struct VoiceImportOutcome {
  static constexpr std::uint16_t kSchemaVersion = 1;

  std::uint16_t schema_version = kSchemaVersion;
  bool did_write = false;
  std::uint64_t vocabulary_added = 0;
  std::uint64_t vocabulary_updated = 0;
  std::uint64_t history_added = 0;
  std::uint64_t history_updated = 0;
  bool history_included = false;  // the incoming library's own flag

  friend bool operator==(const VoiceImportOutcome&, const VoiceImportOutcome&) = default;
};

VZ_DESCRIBED(VoiceImportOutcome);

// "Invalid voice-library owner." for 0 or more than 512 bytes.
DbResult<std::string> owner_key(std::string_view owner);

// The merge on its own: `base` with `incoming` folded in, and the counts.
VoiceImportOutcome merge_into(domain::VoiceLibrary& base, const domain::VoiceLibrary& incoming);

DbResult<std::optional<domain::VoiceLibrary>> load(Connection& connection, std::string_view key);
DbResult<VoiceImportOutcome> import(Connection& writer, std::string_view key, const domain::VoiceLibrary& incoming);

}  // namespace vz::persistence::voice_library

namespace vz::persistence {

boost::asio::awaitable<DbResult<std::optional<domain::VoiceLibrary>>> load_voice_library(PersistenceService service,
                                                                                        std::string owner);
// "Invalid voice library." first, then the owner.
boost::asio::awaitable<DbResult<voice_library::VoiceImportOutcome>> import_voice_library(PersistenceService service,
                                                                                        std::string owner,
                                                                                        domain::VoiceLibrary library);

}  // namespace vz::persistence
