#pragma once

// The hosted service's runtime configuration as this application keeps it:
// the terminal host switch of each operating system, stored as the document
// "zenth-runtime-config" (schema 1):
//
//   {"schemaVersion":1,"terminalHost":{"macos":true,"windows":false,
//    "linux":true},"fetchedAtUnixMs":1700000000000}
//
// Unlike the adoptions, a save replaces the stored document: the latest
// fetched configuration wins.
//
// The reader, `zenth_runtime_config::load`, takes anything it cannot use
// as no configuration: only a failure of the database itself is an error.
// It never sets a document aside, reports or writes.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "persistence/connection.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::string_view kRuntimeConfigKey = "zenth-runtime-config";

struct TerminalHostSwitches {
  bool macos = false;
  bool windows = false;
  bool linux = false;

  friend bool operator==(const TerminalHostSwitches&, const TerminalHostSwitches&) = default;
};

inline constexpr std::size_t kMaxRuntimeConfigBytes = 1'024;

namespace zenth_runtime_config {

// The stored switches, on the connection the caller holds (a reader at
// start-up). None when no document is stored, when its text is over 1,024
// bytes, when it is not exactly the form above (every member present, no
// other or repeated member, booleans as booleans), or when the row's
// version or the text's "schemaVersion" is not 1.
DbResult<std::optional<TerminalHostSwitches>> load(Connection& connection);

}  // namespace zenth_runtime_config

// The document text for the switches fetched at `fetched_at_unix_ms`.
std::string runtime_config_json(const TerminalHostSwitches& switches, std::int64_t fetched_at_unix_ms);

// One upsert statement on the writer (outside an explicit transaction), so
// readers see the old or the new document.
DbResult<void> save_runtime_config(Connection& writer, const TerminalHostSwitches& switches);

// Facade: one blocking-pool body under the writer guard.
boost::asio::awaitable<DbResult<void>> save_runtime_config(PersistenceService service, TerminalHostSwitches switches);

}  // namespace vz::persistence
