/*
 * Reads and writes one small settings document that holds a single switch. `load` tells three
 * outcomes apart: no row, a usable document and one that must be left alone. `save` runs that same
 * `load` inside its transaction and goes on only when the result is not unreadable. The two
 * coroutines at the end wrap these functions for callers of the service.
 */
#include "persistence/shell/keep_alive_preference.hpp"

#include "libs/core/json/json.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::keep_alive {
namespace {

// The version of the table row, checked apart from the schemaVersion inside the text; a document
// has to pass both.
constexpr std::uint16_t kRowVersion = 1;

// An oversized text arrives empty and fails the parse.
constexpr std::string_view kLoadPreference =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE key=?1";

constexpr StoredKeepAlivePreference kUnreadablePreference{.enabled = false, .unreadable = true};

}  // namespace

// The values read are trusted only once `finish` has succeeded, since a missing or mistyped member
// is reported there. A schemaVersion of 65536 does not fit 16 bits and is refused instead of
// wrapping to 0.
std::optional<bool> read_document(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kMaxDocumentBytes, .max_depth = 2});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  core::JsonObjectReader reader(*parsed, "$", "KeepAlivePreference");
  const auto version = reader.integer_as<std::uint16_t>("schemaVersion");
  const bool enabled = reader.boolean("enabled");
  if (!reader.finish(core::UnknownMembers::Refuse) || version != 1) return std::nullopt;
  return enabled;
}

std::string write_document(bool enabled) {
  core::Json document = core::Json::object();
  document["schemaVersion"] = 1;
  document["enabled"] = enabled;
  return document.dump();
}

DbResult<StoredKeepAlivePreference> load(Connection& connection) {
  Statement query = VZ_TRY(connection.prepare(kLoadPreference));
  VZ_TRY(query.bind(1, kKey));
  VZ_TRY(query.bind(2, static_cast<std::int64_t>(kMaxDocumentBytes)));
  // No row gives the plain default, which is not marked unreadable, so a first save may create the
  // document.
  if (!VZ_TRY(query.step())) return StoredKeepAlivePreference{};
  if (VZ_TRY(query.column_int64(0)) != kRowVersion) return kUnreadablePreference;
  const std::optional<std::string> text = VZ_TRY(query.column_optional_text(1));
  const auto enabled = read_document(text.value_or(""));
  if (!enabled) return kUnreadablePreference;
  return StoredKeepAlivePreference{.enabled = *enabled};
}

DbResult<void> save(Connection& writer, bool enabled) {
  // Immediate takes SQLite's write lock before the check, so no other connection can store a newer
  // document between `load` and the upsert.
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  const StoredKeepAlivePreference stored = VZ_TRY(load(writer));
  if (stored.unreadable) return std::unexpected(AppError::unsupported_schema());
  VZ_TRY(upsert_document(writer, kKey, kRowVersion, write_document(enabled)));
  return transaction.commit();
}

}  // namespace vz::persistence::keep_alive

namespace vz::persistence {

boost::asio::awaitable<DbResult<keep_alive::StoredKeepAlivePreference>> load_keep_alive_preference(
    PersistenceService service) {
  auto loading = service.read([](Connection& reader) { return keep_alive::load(reader); });
  co_return co_await std::move(loading);
}

boost::asio::awaitable<DbResult<void>> save_keep_alive_preference(PersistenceService service, bool enabled) {
  auto saving = service.write([enabled](Connection& writer) { return keep_alive::save(writer, enabled); });
  co_return co_await std::move(saving);
}

}  // namespace vz::persistence
