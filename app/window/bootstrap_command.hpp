#pragma once

// `bootstrap`: the front end's first call, which answers everything the main
// window needs to draw its first screen (the shell preferences, the rail's
// Agents and workspaces, the notices to show once, whether the database is
// read-only) with the token of the main web view's current document.
//
// In order: the request's schema version (only 1); the current document
// token ("browser_unavailable" without one); a wait of at most 10 s for the
// Mac app migration's start-up gate (its `profile_settled`, which the
// disabled migration of this platform holds true, so the wait ends at
// once); the shared side of the session's effect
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
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/shell/shell_preferences.hpp"
#include "domain/shell/workspace_summary.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/json/described.hpp"

namespace vz::account {
class AuthenticatedResources;
}  // namespace vz::account
namespace vz::browser {
class BrowserService;
}  // namespace vz::browser
namespace vz::core {
class Clock;
}  // namespace vz::core
namespace vz::import::legacy_swift_migration {
class LegacySwiftMigration;
}  // namespace vz::import::legacy_swift_migration
namespace vz::persistence {
class PersistenceService;
}  // namespace vz::persistence

namespace vz::app {

class ShellLiveSettings;

inline constexpr std::chrono::seconds kMigrationGateWait{10};
inline constexpr domain::CommandError kUnsupportedFirstScreen{"unsupported_schema",
                                                              "This state was written by a newer Velmora build."};

// The call's argument `request`: {"supportedSchemaVersion": n} (no other
// member) or [n].
struct BootstrapRequest {
  std::uint16_t supported_schema_version = 0;
};
VZ_DESCRIBED(BootstrapRequest);

// Where named durations go (the performance log), and whether the first
// screen has its answer: work that would take a core from it waits for that.
struct ShellDurations {
  std::function<void(std::string_view id, std::chrono::nanoseconds duration)> record;
  core::Watch<bool> first_screen_answered;
};

// A notice of a stored document the load could not use as stored.
struct FirstScreenNotice {
  std::string code;
  std::string message;
  friend bool operator==(const FirstScreenNotice&, const FirstScreenNotice&) = default;
};

// {"schemaVersion", "preferences", "agents", "workspaces",
// "recoveryNotices", "persistenceReadOnly", "browserDocumentToken"}.
struct BootstrapReply {
  std::uint16_t schema_version = 1;
  domain::ShellPreferences preferences;
  std::vector<domain::AgentSummary> agents;
  std::vector<domain::WorkspaceSummary> workspaces;
  std::vector<FirstScreenNotice> recovery_notices;
  bool persistence_read_only = false;
  std::string browser_document_token;
};
VZ_DESCRIBED(BootstrapReply);

boost::asio::awaitable<std::expected<BootstrapReply, domain::CommandFailure>> bootstrap(
    std::shared_ptr<const core::Clock> clock, std::shared_ptr<ShellDurations> durations,
    std::shared_ptr<browser::BrowserService> browser, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<ShellLiveSettings> live,
    std::shared_ptr<import::legacy_swift_migration::LegacySwiftMigration> migration, BootstrapRequest request);

}  // namespace vz::app
