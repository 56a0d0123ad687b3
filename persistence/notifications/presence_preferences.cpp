/*
 * Keeps a presence level for an owner as a small JSON document, in a row whose key is a prefix
 * plus the SHA-256 of the owner. Reading is strict: a row with another version or an unexpected
 * text yields Off marked as unreadable, and save refuses to overwrite such a row. A missing row is
 * not unreadable, so a first save goes through. Loading takes a finished key from owner_key, while
 * the awaitable save takes the owner and derives the key itself.
 */
#include "persistence/notifications/presence_preferences.hpp"

#include "libs/core/crypto.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::presence {
namespace {

constexpr std::uint16_t kRowVersion = 1;

// An oversized text arrives empty and fails the parse.
constexpr std::string_view kLoad =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE key=?1";

// Off goes with the flag, so a caller that looks at the level alone shares nothing by mistake.
constexpr StoredPresencePreferences kUnreadable{.level = PresenceLevel::Off, .unreadable = true};

}  // namespace

// These words are the stored form; changing one makes documents already saved with it unreadable.
std::string_view name(PresenceLevel level) {
  switch (level) {
    case PresenceLevel::Off:
      return "off";
    case PresenceLevel::General:
      return "general";
    case PresenceLevel::Detailed:
      return "detailed";
  }
  return "off";
}

// Searches through name(), so the words exist in one place. The match is exact: "Off" gives
// nullopt. A new level must be added to this list as well, or it could be saved but not read back.
std::optional<PresenceLevel> level_named(std::string_view text) {
  for (PresenceLevel level : {PresenceLevel::Off, PresenceLevel::General, PresenceLevel::Detailed}) {
    if (name(level) == text) return level;
  }
  return std::nullopt;
}

// Hashing gives the key a fixed length, 64 hex digits after the prefix, and keeps the owner's text
// out of the table. The limit counts bytes.
DbResult<std::string> owner_key(std::string_view owner) {
  if (owner.empty() || owner.size() > kMaxOwnerBytes) {
    return std::unexpected(AppError::invalid_request("Invalid presence owner."));
  }
  return std::string(kKeyPrefix) + core::sha256_hex(owner);
}

std::optional<PresenceLevel> read_document(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kMaxDocumentBytes, .max_depth = 2});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  core::JsonObjectReader reader(*parsed, "$", "PresencePreferences");
  const auto version = reader.integer_as<std::uint16_t>("schemaVersion");
  const std::string level = reader.string("level");
  // An extra member, or a version other than 1, rejects the document; `level` is interpreted after
  // this check has passed.
  if (!reader.finish(core::UnknownMembers::Refuse) || version != 1) return std::nullopt;
  return level_named(level);
}

std::string write_document(PresenceLevel level) {
  core::Json document = core::Json::object();
  document["schemaVersion"] = 1;
  document["level"] = std::string(name(level));
  return document.dump();
}

DbResult<StoredPresencePreferences> load(Connection& connection, std::string_view key) {
  Statement query = VZ_TRY(connection.prepare(kLoad));
  VZ_TRY(query.bind(1, key));
  // The limit is applied inside the query, so an oversized text is not copied out of the database.
  VZ_TRY(query.bind(2, static_cast<std::int64_t>(kMaxDocumentBytes)));
  if (!VZ_TRY(query.step())) return StoredPresencePreferences{};
  // Any other version counts, lower ones too, and the text is then not looked at.
  if (VZ_TRY(query.column_int64(0)) != kRowVersion) return kUnreadable;
  const std::optional<std::string> text = VZ_TRY(query.column_optional_text(1));
  const auto level = read_document(text.value_or(""));
  if (!level) return kUnreadable;
  return StoredPresencePreferences{.level = *level};
}

DbResult<void> save(Connection& writer, std::string_view key, PresenceLevel level) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the row between the load and the upsert.
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  const StoredPresencePreferences stored = VZ_TRY(load(writer, key));
  // Returns before the commit with the stored row as it was.
  if (stored.unreadable) return std::unexpected(AppError::unsupported_schema());
  VZ_TRY(upsert_document(writer, key, kRowVersion, write_document(level)));
  return transaction.commit();
}

}  // namespace vz::persistence::presence

namespace vz::persistence {

boost::asio::awaitable<DbResult<presence::StoredPresencePreferences>> load_presence_preferences(
    PersistenceService service, std::string key) {
  // Runs on a reader, since this load changes nothing in the database.
  auto loading = service.read([key = std::move(key)](Connection& reader) { return presence::load(reader, key); });
  co_return co_await std::move(loading);
}

boost::asio::awaitable<DbResult<void>> save_presence_preferences(PersistenceService service, std::string owner,
                                                                 presence::PresenceLevel level) {
  auto key = presence::owner_key(owner);
  // A bad owner ends here, before any work is handed to the service.
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto saving = service.write(
      [key = std::move(*key), level](Connection& writer) { return presence::save(writer, key, level); });
  co_return co_await std::move(saving);
}

}  // namespace vz::persistence
