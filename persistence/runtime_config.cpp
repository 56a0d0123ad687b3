#include "persistence/runtime_config.hpp"

#include "libs/core/json.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/settings_document.hpp"

namespace vz::persistence {

namespace {

// The cap is applied in the query: a longer text comes back empty.
constexpr std::string_view kReadCapped =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= 1024 THEN document_json ELSE '' END "
    "FROM documents WHERE key=?1";

std::optional<TerminalHostSwitches> read_switches(const core::Json& value) {
  core::JsonObjectReader reader(value, "$.terminalHost", "TerminalHostSwitches");
  TerminalHostSwitches switches;
  switches.macos = reader.boolean("macos");
  switches.windows = reader.boolean("windows");
  switches.linux = reader.boolean("linux");
  if (!reader.finish(core::UnknownMembers::Refuse)) return std::nullopt;
  return switches;
}

// The switches of a document whose own "schemaVersion" is 1.
std::optional<TerminalHostSwitches> read_document_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  core::JsonObjectReader reader(*parsed, "$", "RuntimeConfig");
  const std::uint16_t version = reader.integer_as<std::uint16_t>("schemaVersion");
  const core::Json* terminal_host = reader.object("terminalHost");
  reader.integer_as<std::int64_t>("fetchedAtUnixMs");  // checked for form only
  if (!reader.finish(core::UnknownMembers::Refuse) || version != 1) return std::nullopt;
  return read_switches(*terminal_host);
}

}  // namespace

namespace zenth_runtime_config {

DbResult<std::optional<TerminalHostSwitches>> load(Connection& connection) {
  static_assert(kMaxRuntimeConfigBytes == 1'024, "the cap is written into the query");
  auto query = connection.prepare(kReadCapped);
  if (!query) return std::unexpected(query.error());
  if (auto bound = query->bind(1, kRuntimeConfigKey); !bound) return std::unexpected(bound.error());
  auto row = query->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto version = query->column_int64(0);
  if (!version) return std::unexpected(version.error());
  auto text = query->column_text(1);
  if (!text) return std::unexpected(text.error());
  auto switches = read_document_text(*text);
  if (*version != 1) return std::nullopt;
  return switches;
}

}  // namespace zenth_runtime_config

std::string runtime_config_json(const TerminalHostSwitches& switches, std::int64_t fetched_at_unix_ms) {
  core::Json terminal_host = core::Json::object();
  terminal_host["macos"] = switches.macos;
  terminal_host["windows"] = switches.windows;
  terminal_host["linux"] = switches.linux;
  core::Json document = core::Json::object();
  document["schemaVersion"] = 1;
  document["terminalHost"] = std::move(terminal_host);
  document["fetchedAtUnixMs"] = fetched_at_unix_ms;
  return core::write_json(document);
}

DbResult<void> save_runtime_config(Connection& writer, const TerminalHostSwitches& switches) {
  return upsert_document(writer, kRuntimeConfigKey, 1, runtime_config_json(switches, now_unix_ms()));
}

boost::asio::awaitable<DbResult<void>> save_runtime_config(PersistenceService service, TerminalHostSwitches switches) {
  auto body = [switches](Connection& writer) { return save_runtime_config(writer, switches); };
  auto pending = service.write(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
