/*
 * Stores the terminal host switches as one JSON document in the documents table, under a single
 * key that every save overwrites. The awaitable overload passes the synchronous one to the service
 * as a write; that one builds the JSON, takes its times from the connection's clock and upserts
 * the row.
 */
#include "persistence/runtime_config.hpp"

#include "libs/core/json.hpp"
#include "libs/core/try.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence {

// The time is a parameter, so the text depends on the arguments alone. Members are written in the
// order they are added here, and a test pins that exact text.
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
  const std::string json = runtime_config_json(switches, now_unix_ms(writer));
  const std::int64_t updated_at = now_unix_ms(writer);
  auto upsert = writer.prepare(
      "INSERT INTO documents(key,schema_version,document_json,updated_at_unix_ms) VALUES(?1,?2,?3,?4) "
      "ON CONFLICT(key) DO UPDATE SET schema_version=excluded.schema_version,"
      "document_json=excluded.document_json,updated_at_unix_ms=excluded.updated_at_unix_ms");
  if (!upsert) return std::unexpected(upsert.error());
  // The version column must stay equal to the schemaVersion written inside the JSON; both are 1.
  VZ_TRY(upsert->bind_all(kRuntimeConfigKey, std::int64_t{1}, json, updated_at));
  return upsert->run();
}

boost::asio::awaitable<DbResult<void>> save_runtime_config(PersistenceService service, TerminalHostSwitches switches) {
  // The switches are captured by value, so the write body carries its own copy wherever it runs.
  auto body = [switches](Connection& writer) { return save_runtime_config(writer, switches); };
  auto pending = service.write(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
