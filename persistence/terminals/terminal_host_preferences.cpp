/*
 * Keeps the terminal host preferences in one JSON document and changes them one member at a time.
 * A save loads the current document, sets the chosen member and writes everything back inside one
 * transaction. Content that can't be read is not an error on loading: it gives the defaults with
 * `unreadable` set, and a save that meets this flag refuses to write.
 */
#include "persistence/terminals/terminal_host_preferences.hpp"

#include "libs/core/json/json.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

constexpr std::uint16_t kRowVersion = 1;

// An oversized text arrives empty and fails the parse.
constexpr std::string_view kLoad =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json ELSE '' END "
    "FROM documents WHERE key=?1";

TerminalHostPreferences unreadable_preferences() {
  TerminalHostPreferences defaults;
  defaults.unreadable = true;
  return defaults;
}

}  // namespace

std::optional<TerminalHostPreferences> read_terminal_host_preferences(std::string_view text) {
  // The size cap is applied here as well as in the query, so text that didn't come from the table
  // is held to it too.
  auto parsed = core::parse_json(text, {.max_bytes = kMaxTerminalHostPreferencesBytes, .max_depth = 2});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  core::JsonObjectReader reader(*parsed, "$", "TerminalHostPreferences");
  const auto version = reader.integer_as<std::uint16_t>("schemaVersion");
  TerminalHostPreferences preferences;
  preferences.save_scrollback = reader.boolean("saveScrollback");
  preferences.keep_agents_running = reader.optional_boolean("keepAgentsRunning");
  // The member reads above are not checked one by one; `finish` is where a missing, mistyped or
  // unknown member turns into none. The version is compared only after that.
  if (!reader.finish(core::UnknownMembers::Refuse) || version != 1) return std::nullopt;
  return preferences;
}

std::string write_terminal_host_preferences(const TerminalHostPreferences& preferences) {
  core::Json document = core::Json::object();
  document["schemaVersion"] = 1;
  document["saveScrollback"] = preferences.save_scrollback;
  // An unset choice is left out, so it reads back as unset. Writing false instead would turn
  // "never chosen" into a choice.
  if (preferences.keep_agents_running) document["keepAgentsRunning"] = *preferences.keep_agents_running;
  return document.dump();
}

DbResult<TerminalHostPreferences> load_terminal_host_preferences(Connection& connection) {
  Statement query = VZ_TRY(connection.prepare(kLoad));
  VZ_TRY(query.bind(1, kTerminalHostPreferencesKey));
  VZ_TRY(query.bind(2, static_cast<std::int64_t>(kMaxTerminalHostPreferencesBytes)));
  // No row means plain defaults with `unreadable` left unset, which is what allows the first save
  // to write.
  if (!VZ_TRY(query.step())) return TerminalHostPreferences{};
  // Another row version is given up on before its text is read. A save then refuses, so that row
  // is not overwritten.
  if (VZ_TRY(query.column_int64(0)) != kRowVersion) return unreadable_preferences();
  const std::optional<std::string> text = VZ_TRY(query.column_optional_text(1));
  auto preferences = read_terminal_host_preferences(text.value_or(""));
  if (!preferences) return unreadable_preferences();
  return *preferences;
}

DbResult<void> save_terminal_host_preference(Connection& writer, TerminalHostPreference member, bool enabled) {
  // The write lock is taken before the load, so no other connection can change the document
  // between reading and writing it. Otherwise two saves of different members could each write back
  // an old value of the other's.
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  TerminalHostPreferences preferences = VZ_TRY(load_terminal_host_preferences(writer));
  // Returning here leaves the transaction uncommitted and the stored text as it was.
  if (preferences.unreadable) return std::unexpected(AppError::unsupported_schema());
  // Only one member changes: with keepAgentsRunning stored as false, turning scrollback on writes
  // both, and false stays false.
  if (member == TerminalHostPreference::SaveScrollback) {
    preferences.save_scrollback = enabled;
  } else {
    preferences.keep_agents_running = enabled;
  }
  VZ_TRY(
      upsert_document(writer, kTerminalHostPreferencesKey, kRowVersion, write_terminal_host_preferences(preferences)));
  return transaction.commit();
}

boost::asio::awaitable<DbResult<TerminalHostPreferences>> load_terminal_host_preferences(PersistenceService service) {
  // Loading needs only a read connection, while the save below asks for the writer.
  auto loading = service.read([](Connection& reader) { return load_terminal_host_preferences(reader); });
  co_return co_await std::move(loading);
}

boost::asio::awaitable<DbResult<void>> save_terminal_host_preference(PersistenceService service,
                                                                     TerminalHostPreference member, bool enabled) {
  auto saving = service.write(
      [member, enabled](Connection& writer) { return save_terminal_host_preference(writer, member, enabled); });
  co_return co_await std::move(saving);
}

}  // namespace vz::persistence
