/*
 * Carries a voice library (preferences, vocabulary and history) from a JSON document into the
 * signed-in owner's stored library. Each list element goes through a converter that yields an
 * entry or nothing, and one shared routine sorts the results into new, already stored, or skipped.
 * Only what the stored library lacks is gathered and handed to the store in a single import. The
 * tally collects counts and reasons along the way; a failed load or import returns a bare reason
 * instead, and the tally is dropped.
 */
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "import/legacy_swift_migration/item_sources.hpp"
#include "import/legacy_swift_migration/later_items/voice_items.hpp"
#include "persistence/voice/voice_library_store.hpp"

namespace vz::import::legacy_swift_migration::stores {
namespace {

using Reason = MigrationReason;

// A text of 1 to `max` bytes without NUL.
std::optional<std::string> text_within(const core::Json* value, std::size_t max) {
  // The type test must come first, since get_ref throws on a value of another type. The bound
  // counts bytes, not characters, so a two-byte letter uses up two.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > max || text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// Absent or null: none (the outer optional holds); otherwise the text rule.
std::optional<std::optional<std::string>> nullable_text(const core::Json& object, std::string_view key,
                                                        std::size_t max) {
  const core::Json* value = core::find_member(object, key);
  // The inner type is spelled out because a plain nullopt would leave the outer optional empty,
  // which callers read as a malformed field.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = text_within(value, max);
  if (!text) return std::nullopt;
  return std::optional<std::string>(std::move(*text));
}

// Absent, null, fractional and negative values all give none.
std::optional<std::uint64_t> count_member(const core::Json& object, std::string_view key) {
  const core::Json* value = core::find_member(object, key);
  // An unsigned number above the signed 64-bit maximum turns negative in this conversion, so it is
  // refused as well; the largest count accepted is 2^63 - 1.
  if (value == nullptr || !value->is_number_integer() || value->get<std::int64_t>() < 0) return std::nullopt;
  return value->get<std::uint64_t>();
}

// How one list's elements fared.
struct Handed {
  // handed counts elements moved to the output; present counts those whose id was already stored.
  // Refused elements appear in neither, only in the tally.
  std::uint64_t handed = 0;
  std::uint64_t present = 0;
};

// Sorts a source list against the stored one and appends the new entries to out, in source order.
// With limit 5, 4 stored entries and source ids [a stored, b, b, c], room is 1: a counts as
// present, the first b is handed over, the second b is RowSkipped and c is VoiceLibraryFull. A
// missing or non-array source gives zeros and no reason.
template <typename Entry, typename Convert>
Handed hand_over(const core::Json* source, const std::vector<Entry>& stored, std::size_t limit, Convert convert,
                 std::vector<Entry>& out, Tally& tally) {
  Handed result;
  if (source == nullptr || !source->is_array()) return result;
  std::set<std::string> stored_ids, seen;
  for (const Entry& entry : stored) stored_ids.insert(entry.id);
  // The comparison keeps the unsigned subtraction from wrapping when the stored list is already at
  // or over the limit.
  std::size_t room = stored.size() >= limit ? 0 : limit - stored.size();
  for (const core::Json& element : *source) {
    std::optional<Entry> entry = convert(element);
    const bool fresh = entry && !stored_ids.contains(entry->id);
    if (entry && !fresh) ++result.present;
    // Stored ids leave here before room is touched, so a full library still reports them as
    // present and repeating the import does not turn them into skips.
    if (entry && !fresh) continue;
    // The id is recorded even when no room is left, so a later copy of it counts as a skipped row
    // and not as a second overflow.
    const bool usable = entry && seen.insert(entry->id).second;
    if (usable && room > 0) {
      --room;
      ++result.handed;
      out.push_back(std::move(*entry));
      continue;
    }
    // usable can only be true here when room ran out; malformed elements and repeated ids take the
    // other reason.
    tally.skip(usable ? Reason::VoiceLibraryFull : Reason::RowSkipped);
  }
  return result;
}

// The source's preferences, when it carries readable ones.
std::optional<domain::ImportedVoicePreferences> preferences_of(const core::Json& source) {
  const core::Json* value = core::find_member(source, "preferences");
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto read = domain::read_imported_voice_preferences(*value);
  // Yields none just like absent preferences, so the caller counts nothing and notes no reason.
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

// The rule for timestamps here: their length is checked, but they are not parsed as dates.
std::optional<std::string> bounded(const core::Json* value) { return text_within(value, 64); }

// All or nothing: one missing or malformed required field refuses the whole row.
std::optional<domain::ImportedVocabulary> vocabulary_entry(const core::Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = text_within(core::find_member(element, "legacyID"), 128);
  auto original = text_within(core::find_member(element, "original"), 2'048);
  auto replacement = text_within(core::find_member(element, "replacement"), 2'048);
  auto category = nullable_text(element, "sourceCategory", 64);
  const core::Json* review = core::find_member(element, "requiresReview");
  auto created = text_within(core::find_member(element, "createdAt"), 64);
  auto updated = bounded(core::find_member(element, "updatedAt"));
  // category is tested on its outer optional, so an absent category passes and only a malformed
  // one refuses the row.
  if (!id || !original || !replacement || !category || review == nullptr || !review->is_boolean() || !created ||
      !updated) {
    return std::nullopt;
  }
  return domain::ImportedVocabulary{.id = std::move(*id), .original = std::move(*original),
                                    .replacement = std::move(*replacement), .category = std::move(*category),
                                    .requires_review = review->get<bool>(), .created_at = std::move(*created),
                                    .updated_at = std::move(*updated)};
}

// Follows the same all-or-nothing rule as vocabulary_entry, with transcriptionMilliseconds as the
// one exception.
std::optional<domain::ImportedVoiceHistory> history_entry(const core::Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = text_within(core::find_member(element, "legacyID"), 128);
  auto text = text_within(core::find_member(element, "text"), 100'000);
  auto raw = nullable_text(element, "rawText", 100'000);
  const auto words = count_member(element, "wordCount");
  const auto duration = count_member(element, "durationSeconds");
  auto model = nullable_text(element, "model", 128);
  auto timestamp = bounded(core::find_member(element, "timestamp"));
  if (!id || !text || !raw || !words || !duration || !model || !timestamp) return std::nullopt;
  // A missing or malformed transcriptionMilliseconds just stays empty here, as its result is not
  // among the fields tested above.
  return domain::ImportedVoiceHistory{.id = std::move(*id), .text = std::move(*text), .raw_text = std::move(*raw),
                                      .word_count = *words, .duration_seconds = *duration,
                                      .transcription_milliseconds = count_member(element, "transcriptionMilliseconds"),
                                      .model = std::move(*model), .timestamp = std::move(*timestamp)};
}

boost::asio::awaitable<ItemOutcome> migrate_voice_library(std::shared_ptr<LegacySwiftMigration> service,
                                                          std::shared_ptr<const profile::ProfileContext> context) {
  // context is still needed after this step, so its pool is passed here and the pointer itself is
  // moved only into the carrying step.
  auto reading = sources::item_document(std::move(service), context->pool, std::string(kVoiceLibraryFileName), sources::Shape::Object);
  auto read = co_await std::move(reading);
  if (!read) co_return std::move(read.error());
  auto carrying = carry_voice_library(std::move(context), std::move(*read));
  co_return co_await std::move(carrying);
}

// source must not be null, as it is dereferenced unchecked. Without a signed-in owner the store is
// neither read nor written.
boost::asio::awaitable<ItemOutcome> carry_voice_library(std::shared_ptr<const profile::ProfileContext> context,
                                                        std::shared_ptr<const core::Json> source) {
  auto asking = sources::signed_in_owner(context);
  std::optional<std::string> owner = co_await std::move(asking);
  if (!owner) co_return Tally::with_status(ItemStatus::WaitingForSignIn);
  auto loading = persistence::load_voice_library(context->persistence, *owner);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    // A library with an unsupported schema is reported as existing data, which sets it apart from
    // a store that could not be read.
    const bool newer = loaded.error().kind() == domain::AppErrorKind::UnsupportedSchema;
    co_return std::unexpected(newer ? Reason::RustDataExists : Reason::TargetUnavailable);
  }
  // No stored library is treated as an empty one, so every valid entry then counts as new, up to
  // the limits.
  const domain::VoiceLibrary stored = loaded->value_or(domain::VoiceLibrary{});
  Tally tally;
  domain::VoiceLibrary incoming;
  std::uint64_t handed = 0;
  if (auto preferences = preferences_of(*source)) {
    // Preferences are taken whole or not at all: stored ones win and are never mixed with the
    // source's.
    if (stored.preferences) {
      tally.note(Reason::RustDataExists);
    } else {
      incoming.preferences = std::move(*preferences);
      ++handed;
    }
  }
  const Handed words = hand_over(core::find_member(*source, "vocabulary"), stored.vocabulary,
                                 domain::kMaxVoiceVocabulary, vocabulary_entry, incoming.vocabulary, tally);
  const Handed history = hand_over(core::find_member(*source, "history"), stored.history, domain::kMaxVoiceHistory,
                                   history_entry, incoming.history, tally);
  incoming.history_included = history.handed > 0;
  handed += words.handed + history.handed;
  // With nothing new the import is skipped, so a repeated run over the same source writes nothing.
  if (handed > 0) {
    auto merging = persistence::import_voice_library(context->persistence, std::move(*owner), std::move(incoming));
    auto merged = co_await std::move(merging);
    if (!merged) co_return std::unexpected(Reason::TargetUnavailable);
  }
  const std::uint64_t present = words.present + history.present;
  // Entries already stored count as migrated too. With 2 new and 3 present, 5 are added as
  // migrated and AlreadyPresent grows by 3.
  tally.add_migrated(handed + present);
  if (present > 0) tally.reasons[Reason::AlreadyPresent] = saturating_add(tally.reasons[Reason::AlreadyPresent], present);
  co_return tally;
}

}  // namespace vz::import::legacy_swift_migration::stores
