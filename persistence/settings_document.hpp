#pragma once

// The rules every settings document follows. A settings document is one row
// of `documents`: a key, the version of its stored text form, compact JSON
// text and the time of its last write. Each key's own file says what its
// text is, which versions it reads and how it lifts older ones; this file
// reads, sets aside and writes rows for all of them.
//
// Loading (`load_settings_document`) answers one of three states:
//   usable     no notice, not read-only: the stored value lifted to the
//              current form in memory, or the key's fallback when no row
//              exists. Loading never rewrites a row.
//   read-only  one "future_…" notice: the row was written by a newer build.
//              Its text is left unread (or, for keys that show it, read but
//              never written back), the row is left as it is, and every
//              save of the key must be refused.
//   recovered  one "…_recovered" notice: the text was damaged (it does not
//              parse strictly, its version is no longer read, or its value
//              breaks the key's checks). The row now lives in
//              `quarantined_documents`, so the next load finds no row and
//              the notice is told once.
// A failing query, a stored version outside 0..65535 or a failed move is an
// error of the load, never damage; nothing is set aside on its account.
//
// Caches and received configuration (model catalogs, the usage meter cache,
// the runtime configuration) never set anything aside: they read rows with
// `read_document` or `read_document_within` and take anything unusable as
// absent.
//
// Saving: a plain save checks its value, refuses a stored newer version and
// upserts (`save_settings_document`); insert-if-absent never replaces a row;
// compare-and-swap (`save_settings_document_if_unchanged`) writes only when
// the stored value still equals the one the caller loaded. Every write
// stamps `updated_at_unix_ms` with the wall clock in milliseconds (0 before
// the epoch).
//
// Every function takes a borrowed connection and runs on the caller's
// thread; none takes a lock. Loads that may set a document aside and every
// write run on the writer (Database::lock), so no save can come between a
// load's read and its quarantine; the others may run on a reader.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/core/try.hpp"
#include "persistence/connection.hpp"
#include "persistence/recovery_notice.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

// One row as stored.
struct StoredDocument {
  std::uint16_t version = 0;
  std::string text;
};

// What a load answers. `notices` is empty or holds one notice.
template <typename Value>
struct SettingsLoad {
  std::vector<RecoveryNotice> notices;
  Value value;
  bool read_only = false;
};

// Whether a row written by a newer build is parsed to be shown read-only.
enum class NewerDocuments : std::uint8_t { LeftUnread, ShownReadOnly };

// What is particular to a key that sets damage aside.
struct SettingsDocumentRules {
  // The version saves write; a stored version above it is a newer build's.
  std::uint16_t current_version = 1;
  RecoveryNotice future_notice;
  RecoveryNotice recovered_notice;
  // The reason code of the quarantined row, "invalid_…".
  std::string_view quarantine_reason;
  NewerDocuments newer = NewerDocuments::LeftUnread;
};

// A key's reading of one stored row: the value lifted to the current form,
// or none when the text is damaged for that version.
template <typename Decode, typename Value>
concept DocumentDecoder = requires(Decode decode, std::uint16_t version, std::string_view text) {
  { decode(version, text) } -> std::same_as<std::optional<Value>>;
};

// "SELECT schema_version, document_json FROM documents WHERE key = ?1": the
// row, or none. A version outside 0..65535 is AppError::Database.
DbResult<std::optional<StoredDocument>> read_document(Connection& connection, std::string_view key);

// The same for keys read under a byte cap: a text longer than `max_bytes`
// is not read at all and the row answers as if it did not exist.
DbResult<std::optional<StoredDocument>> read_document_within(Connection& connection, std::string_view key,
                                                             std::size_t max_bytes);

// "SELECT schema_version FROM documents WHERE key = ?1": the stored
// version, or none. Out of range is AppError::Database.
DbResult<std::optional<std::uint16_t>> read_document_version(Connection& connection, std::string_view key);

// Moves the row, exactly as read, into `quarantined_documents` with
// `reason`: inside the caller's transaction when one is open, otherwise in
// a transaction of its own, so either the copy exists and the row is gone
// or nothing changed.
DbResult<void> set_document_aside(Connection& writer, std::string_view key, const StoredDocument& row,
                                  std::string_view reason);

// AppError::UnsupportedSchema when the stored row's version is above
// `highest`; no row is fine.
DbResult<void> refuse_newer_document(Connection& writer, std::string_view key, std::uint16_t highest);

// Writes the row whatever is stored, stamped now.
DbResult<void> upsert_document(Connection& writer, std::string_view key, std::uint16_t version, std::string_view text);

// The plain save: refuses a stored version above `version`, then upserts.
DbResult<void> save_settings_document(Connection& writer, std::string_view key, std::uint16_t version,
                                      std::string_view text);

// Inserts the row unless the key exists; never replaces a stored row. True
// when a row was inserted.
DbResult<bool> insert_document_if_absent(Connection& writer, std::string_view key, std::uint16_t version,
                                         std::string_view text);

// Notes in the log that a load met a newer build's row.
void log_newer_document(std::string_view key, std::uint16_t version);

// Loads a key that sets damage aside. `fallback` is answered when no row
// exists, when the row is a newer build's (unless the key shows such rows
// and `decode` reads it) and after damage was set aside.
template <typename Value, DocumentDecoder<Value> Decode>
DbResult<SettingsLoad<Value>> load_settings_document(Connection& writer, std::string_view key,
                                                     const SettingsDocumentRules& rules, Value fallback,
                                                     Decode&& decode) {
  auto row = VZ_TRY(read_document(writer, key));
  if (!row) return SettingsLoad<Value>{{}, std::move(fallback), false};
  const StoredDocument& stored = *row;
  if (stored.version > rules.current_version) {
    log_newer_document(key, stored.version);
    SettingsLoad<Value> load{{rules.future_notice}, std::move(fallback), true};
    if (rules.newer == NewerDocuments::ShownReadOnly) {
      if (std::optional<Value> shown = decode(stored.version, stored.text)) load.value = std::move(*shown);
    }
    return load;
  }
  if (std::optional<Value> value = decode(stored.version, stored.text)) {
    return SettingsLoad<Value>{{}, std::move(*value), false};
  }
  VZ_TRY(set_document_aside(writer, key, stored, rules.quarantine_reason));
  return SettingsLoad<Value>{{rules.recovered_notice}, std::move(fallback), false};
}

// The compare-and-swap save. In one immediate transaction: reads the row;
// refuses a newer build's row (AppError::UnsupportedSchema, row untouched);
// takes no row as `empty` and a row that `decode` does not read as no value
// at all, which never matches; when the stored value equals `expected`,
// upserts `next_text` at the current version and answers true, otherwise
// rolls back and answers false. Any failure rolls back.
template <typename Value, DocumentDecoder<Value> Decode>
DbResult<bool> save_settings_document_if_unchanged(Connection& writer, std::string_view key,
                                                   const SettingsDocumentRules& rules, const Value& empty,
                                                   Decode&& decode, const Value& expected, std::string_view next_text) {
  auto transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  auto row = VZ_TRY(read_document(writer, key));
  std::optional<Value> current;
  if (!row) {
    current = empty;
  } else if (row->version > rules.current_version) {
    return std::unexpected(AppError::unsupported_schema());
  } else {
    current = decode(row->version, row->text);
  }
  if (!current || !(*current == expected)) {
    transaction.rollback();
    return false;
  }
  VZ_TRY(upsert_document(writer, key, rules.current_version, next_text));
  VZ_TRY(transaction.commit());
  return true;
}

}  // namespace vz::persistence
