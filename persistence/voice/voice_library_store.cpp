/*
 * Turns an owner into a hashed row key, and reads or merges the JSON document stored under it. The
 * coroutines at the end check their arguments, then hand the service a lambda that owns them, so a
 * bad owner or library fails before any query. An import loads, merges in memory, checks the
 * result and only then writes, all in one transaction. It shares the loader with plain reads, so a
 * stored document that cannot be read refuses imports too.
 */
#include "persistence/voice/voice_library_store.hpp"

#include <algorithm>
#include <unordered_map>

#include "domain/app_error.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::voice_library {

namespace {

constexpr domain::StaticSentence kInvalidLibrary = "Invalid voice library.";
constexpr domain::StaticSentence kInvalidOwner = "Invalid voice-library owner.";
constexpr domain::StaticSentence kPastLimits = "The combined voice library exceeds its limits.";
constexpr domain::StaticSentence kPastStorage = "The voice library exceeds its storage limit.";

// A text over the cap arrives as the empty text, which does not read.
constexpr std::string_view kLoadLibrary =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE key = ?1";

// Folds one incoming entry into `entries`, where `position` is the entry of
// the same id or null: an equal one stays, a changed one is replaced in
// place, a new one is appended; the counts say which.
template <typename Entry>
void fold_entry(std::vector<Entry>& entries, std::size_t* position, const Entry& incoming, std::uint64_t& added,
                std::uint64_t& updated) {
  if (position == nullptr) {
    entries.push_back(incoming);
    ++added;
  } else if (!(entries[*position] == incoming)) {
    // The entry is overwritten whole, so an optional member that the incoming one leaves out is
    // lost.
    entries[*position] = incoming;
    ++updated;
  }
}

namespace codec = core::codec;

constexpr auto kVoiceImportOutcome = codec::record<VoiceImportOutcome>(
    "VoiceImportOutcome", codec::field("schemaVersion", &VoiceImportOutcome::schema_version),
    codec::field("didWrite", &VoiceImportOutcome::did_write),
    codec::field("vocabularyAdded", &VoiceImportOutcome::vocabulary_added),
    codec::field("vocabularyUpdated", &VoiceImportOutcome::vocabulary_updated),
    codec::field("historyAdded", &VoiceImportOutcome::history_added),
    codec::field("historyUpdated", &VoiceImportOutcome::history_updated),
    codec::field("historyIncluded", &VoiceImportOutcome::history_included));

}  // namespace

VZ_DESCRIBE(kVoiceImportOutcome)

DbResult<std::string> owner_key(std::string_view owner) {
  // The length is in bytes: 171 characters of three bytes each make 513 and are refused.
  if (owner.empty() || owner.size() > kMaxOwnerBytes) return std::unexpected(AppError::invalid_request(kInvalidOwner));
  return std::string(kKeyPrefix) + core::sha256_hex(owner);
}

// Checks no limits, so `base` may end up invalid and the caller has to test it; `did_write` stays
// false here.
VoiceImportOutcome merge_into(domain::VoiceLibrary& base, const domain::VoiceLibrary& incoming) {
  VoiceImportOutcome outcome;
  outcome.history_included = incoming.history_included;
  // Preferences have no count of their own, so an import that changes nothing else reports zeros
  // with `did_write` true.
  if (incoming.preferences) base.preferences = incoming.preferences;

  // Holds indexes, not pointers, because appending can move the entries.
  std::unordered_map<std::string, std::size_t> vocabulary;
  vocabulary.reserve(base.vocabulary.size() + incoming.vocabulary.size());
  for (std::size_t i = 0; i < base.vocabulary.size(); ++i) vocabulary.emplace(base.vocabulary[i].id, i);
  for (const domain::ImportedVocabulary& entry : incoming.vocabulary) {
    // The size before appending is the index the new entry will get. With three entries stored, a
    // new id maps to 3, and the same id later in the list finds 3 and updates that entry instead
    // of adding a twin.
    auto [found, fresh] = vocabulary.try_emplace(entry.id, base.vocabulary.size());
    fold_entry(base.vocabulary, fresh ? nullptr : &found->second, entry, outcome.vocabulary_added,
               outcome.vocabulary_updated);
  }

  // Leaves before the flag is set below, so a stored `true` survives an import without history.
  if (!incoming.history_included) return outcome;
  for (const domain::ImportedVoiceHistory& entry : incoming.history) {
    auto found = std::ranges::find(base.history, entry.id, &domain::ImportedVoiceHistory::id);
    // For an id not found this equals the size and is not passed on.
    std::size_t position = static_cast<std::size_t>(found - base.history.begin());
    fold_entry(base.history, found == base.history.end() ? nullptr : &position, entry, outcome.history_added,
               outcome.history_updated);
  }
  base.history_included = true;
  return outcome;
}

DbResult<std::optional<domain::VoiceLibrary>> load(Connection& connection, std::string_view key) {
  Statement query = VZ_TRY(connection.prepare(kLoadLibrary));
  VZ_TRY(query.bind(1, key));
  VZ_TRY(query.bind(2, static_cast<std::int64_t>(kMaxDocumentBytes)));
  if (!VZ_TRY(query.step())) return std::nullopt;
  // Tested before the text is parsed, so a row of another version is reported as such even if its
  // text would not read.
  if (VZ_TRY(query.column_int64(0)) != kRowVersion) return std::unexpected(AppError::unsupported_schema());
  const std::optional<std::string> text = VZ_TRY(query.column_optional_text(1));
  auto parsed = core::parse_json(text.value_or(""), {.max_bytes = kMaxDocumentBytes});
  if (!parsed) return std::unexpected(AppError::persisted_data_invalid());
  auto library = domain::read_voice_library(*parsed);
  if (!library || !library->valid()) return std::unexpected(AppError::persisted_data_invalid());
  return std::move(*library);
}

DbResult<VoiceImportOutcome> import(Connection& writer, std::string_view key, const domain::VoiceLibrary& incoming) {
  // Immediate takes SQLite's write lock before the load, so the row cannot change between the load
  // and the upsert.
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  const std::optional<domain::VoiceLibrary> stored = VZ_TRY(load(writer, key));
  domain::VoiceLibrary combined = stored.value_or(domain::VoiceLibrary{});
  VoiceImportOutcome outcome = merge_into(combined, incoming);
  // Two valid libraries can still be too large together.
  if (!combined.valid()) return std::unexpected(AppError::invalid_request(kPastLimits));
  // `stored` is tested too, so a first import of an empty library still creates the row.
  if (stored && combined == *stored) {
    VZ_TRY(transaction.commit());
    // Fresh counts, because the merge can count updates that cancel out: stored a=1 with incoming
    // a=2, then a=1, counts two.
    VoiceImportOutcome unchanged;
    unchanged.history_included = incoming.history_included;
    return unchanged;
  }
  const std::string text = core::write_json(domain::to_json(combined));
  // The loader applies the same cap, so a longer text would be written but never read again.
  if (text.size() > kMaxDocumentBytes) return std::unexpected(AppError::invalid_request(kPastStorage));
  VZ_TRY(upsert_document(writer, key, kRowVersion, text));
  VZ_TRY(transaction.commit());
  outcome.did_write = true;
  return outcome;
}

}  // namespace vz::persistence::voice_library

namespace vz::persistence {

boost::asio::awaitable<DbResult<std::optional<domain::VoiceLibrary>>> load_voice_library(PersistenceService service,
                                                                                        std::string owner) {
  auto key = voice_library::owner_key(owner);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto loading =
      service.read([key = std::move(*key)](Connection& reader) { return voice_library::load(reader, key); });
  co_return co_await std::move(loading);
}

boost::asio::awaitable<DbResult<voice_library::VoiceImportOutcome>> import_voice_library(PersistenceService service,
                                                                                        std::string owner,
                                                                                        domain::VoiceLibrary library) {
  // Has to come before the library is moved into the lambda below.
  if (!library.valid()) co_return std::unexpected(AppError::invalid_request(voice_library::kInvalidLibrary));
  auto key = voice_library::owner_key(owner);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto importing = service.write([key = std::move(*key), library = std::move(library)](Connection& writer) {
    return voice_library::import(writer, key, library);
  });
  co_return co_await std::move(importing);
}

}  // namespace vz::persistence
