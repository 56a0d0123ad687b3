#pragma once

// `bootstrap`: the front end's first call, which answers everything the main
// window needs to draw its first screen (the shell preferences, the rail's
// Agents and workspaces, the notices to show once, whether the database is
// read-only) with the token of the main web view's current document.
//
// In order: the request's schema version (only 1); the current document
// token ("browser_unavailable" without one); a wait of at most 10 s for the
// Mac app migration's start-up gate; the shared side of the session's effect
// gate, taken after that wait so that a sign-out is never held up by a
// first screen; the first-screen load on the blocking pool; the migration's
// notice appended to the recovery notices; the stored preferences the core
// acts on applied; the token checked again (a reload meanwhile answers
// "browser_unavailable"); the durations logged ("performance.shell_bootstrap")
// and recorded ("shell.bootstrap"); the gate released with the reply.
//
// The body runs as a task of its own; its waits suspend only that task.
// Several calls may run at once; each reads its own token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json.hpp"

namespace vz::app {

class AppState;
struct AppServices;

inline constexpr std::chrono::seconds kMigrationGateWait{10};
inline constexpr domain::CommandError kUnsupportedFirstScreen{"unsupported_schema",
                                                              "This state was written by a newer Velmora build."};

// The call's argument `request`: {"supportedSchemaVersion": n} (no other
// member) or [n].
struct BootstrapRequest {
  std::uint16_t supported_schema_version = 0;
};

std::expected<BootstrapRequest, core::JsonError> read_bootstrap_request(const core::Json& value,
                                                                        const std::string& path = "$");

boost::asio::awaitable<std::expected<core::Json, domain::CommandFailure>> bootstrap(AppState& state,
                                                                                    const AppServices& services,
                                                                                    BootstrapRequest request);

}  // namespace vz::app
