#pragma once

// The `agentSessions` item: the older application's saved agent sessions
// carried as carried-over agent panes (`saved`), each under the id derived
// from its session, in ascending order of session id. A session whose
// conversation a carried layout pane already holds counts as present and
// writes nothing; a rerun finds every pane it stored.
//
// The source at the location is "saved-agent-sessions.json", an object
// keyed by session UUID: {"workspace": <workspace reference>, "agent":
// <older engine id>, "directory"?, "continuity"?: {"provider",
// "nativeSessionID", "managedAccountID"?}, "title"?, "updatedAtUnixMs"?}.
// Entries that do not read so are left out. A missing file is `notPresent`.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"
#include "import/legacy_swift_migration/profile_items/pane_records.hpp"
#include "libs/core/json/json.hpp"

namespace vz::import::legacy_swift_migration::agent_sessions {

inline constexpr std::string_view kSavedSessionsFileName = "saved-agent-sessions.json";

SavedSessions read_saved_sessions(const core::Json& document);

boost::asio::awaitable<ItemOutcome> migrate_agent_sessions(std::shared_ptr<LegacySwiftMigration> service,
                                                           std::shared_ptr<const profile::ProfileContext> context,
                                                           Journal& journal);

// The walk over sessions read.
boost::asio::awaitable<ItemOutcome> carry_sessions(std::shared_ptr<LegacySwiftMigration> service,
                                                   std::shared_ptr<const profile::ProfileContext> context,
                                                   const Journal& journal, std::shared_ptr<const SavedSessions> sessions);

}  // namespace vz::import::legacy_swift_migration::agent_sessions
