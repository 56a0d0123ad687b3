/*
 * Reads and writes the terminal host switches as one small JSON document. A single codec record
 * describes the form for both directions, so what a save writes is what the reader accepts.
 * Loading passes through the size cap in the query, the parse, the record and two version checks,
 * and a document that fails one of them gives no switches. Saving builds the whole text anew and
 * upserts it without looking at the stored one.
 */
#include "persistence/terminals/runtime_config.hpp"

#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/settings_document.hpp"

namespace vz::persistence {

namespace {

namespace codec = core::codec;

// The cap is applied in the query: a longer text comes back empty.
constexpr std::string_view kReadCapped =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= 1024 THEN document_json ELSE '' END "
    "FROM documents WHERE key=?1";

struct RuntimeConfigDocument {
  std::uint16_t schema_version = 1;
  TerminalHostSwitches terminal_host;
  std::int64_t fetched_at_unix_ms = 0;  // checked for form only when read
};

// These names are the stored form, and their order is the order they are written in. Renaming one
// makes documents already stored unreadable.
constexpr auto kSwitches = codec::record<TerminalHostSwitches>(
    "TerminalHostSwitches", codec::field("macos", &TerminalHostSwitches::macos),
    codec::field("windows", &TerminalHostSwitches::windows), codec::field("linux", &TerminalHostSwitches::linux));

constexpr auto kDocument = codec::record<RuntimeConfigDocument>(
    "RuntimeConfig", codec::field("schemaVersion", &RuntimeConfigDocument::schema_version),
    codec::field("terminalHost", &RuntimeConfigDocument::terminal_host, codec::nested(kSwitches)),
    codec::field("fetchedAtUnixMs", &RuntimeConfigDocument::fetched_at_unix_ms));

// The switches of a document whose own "schemaVersion" is 1.
std::optional<TerminalHostSwitches> read_document_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = core::parse_json(text);
  if (!parsed) return std::nullopt;
  auto document = kDocument.read(*parsed, "$");
  // This is the version inside the text; the row's own version is checked separately by the
  // caller.
  if (!document || document->schema_version != 1) return std::nullopt;
  return document->terminal_host;
}

}  // namespace

namespace zenth_runtime_config {

DbResult<std::optional<TerminalHostSwitches>> load(Connection& connection) {
  // Changing the constant alone stops the build here, so it can't drift from the number in the
  // query.
  static_assert(kMaxRuntimeConfigBytes == 1'024, "the cap is written into the query");
  auto query = VZ_TRY(connection.prepare(kReadCapped));
  VZ_TRY(query.bind_all(kRuntimeConfigKey));
  auto row = VZ_TRY(query.step());
  if (!row) return std::nullopt;
  auto version = VZ_TRY(query.column_int64(0));
  auto text = VZ_TRY(query.column_text(1));
  auto switches = read_document_text(text);
  // The version is compared as a 64-bit integer. Cut to 16 bits, 65,537 would become 1 and pass.
  if (version != 1) return std::nullopt;
  return switches;
}

}  // namespace zenth_runtime_config

std::string runtime_config_json(const TerminalHostSwitches& switches, std::int64_t fetched_at_unix_ms) {
  return core::write_json(kDocument.write(RuntimeConfigDocument{1, switches, fetched_at_unix_ms}));
}

DbResult<void> save_runtime_config(Connection& writer, const TerminalHostSwitches& switches) {
  // The fetch time stored is the time of this save, taken through the writer; the caller passes
  // none.
  return upsert_document(writer, kRuntimeConfigKey, 1, runtime_config_json(switches, now_unix_ms(writer)));
}

boost::asio::awaitable<DbResult<void>> save_runtime_config(PersistenceService service, TerminalHostSwitches switches) {
  auto body = [switches](Connection& writer) { return save_runtime_config(writer, switches); };
  auto pending = service.write(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
