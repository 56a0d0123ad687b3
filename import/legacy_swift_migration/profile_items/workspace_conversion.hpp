#pragma once

// The `workspaces` item: the older application's workspace list carried
// into the workspace registry. Local folders are adopted (a folder that is
// already a workspace keeps its name, pin and place), SSH workspaces are
// enrolled unless one with the same host, user, port and folder exists,
// and for the workspaces made here the older list's custom names, pins and
// rail order are applied. The journal's `workspaceIds` records what each
// older workspace became; a workspace made here stays in
// `unsettledWorkspaces` (written at once by a checkpoint) until its
// presentation is applied, so a rerun finishes an interrupted run without
// touching what the user had. Last, the places of carried Agents are
// pointed at the carried workspaces. Every problem is a counted reason;
// the item never fails.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"

namespace vz::import::legacy_swift_migration::profile {

inline constexpr std::size_t kMaxCarriedAgentPlaces = 64;

// Reads the located profile (none, or no workspace list: `notPresent`).
boost::asio::awaitable<ItemOutcome> migrate_workspaces(std::shared_ptr<LegacySwiftMigration> service,
                                                       std::shared_ptr<const ProfileContext> context, Journal& journal);

// The conversion over the rows read.
boost::asio::awaitable<Tally> carry_workspaces(std::shared_ptr<LegacySwiftMigration> service,
                                               std::shared_ptr<const ProfileContext> context, Journal& journal,
                                               std::vector<core::Json> rows, ssh::SavedConnections connections,
                                               std::vector<core::Json> agent_rows);

// Rail order, workspace, added-at time of one workspace presented here.
struct RailEntry {
  std::optional<double> order;
  core::Uuid workspace;
  std::int64_t added_at_unix_ms = 0;
};

// Reorders the rail groups made only of carried workspaces; then settles
// every workspace that got an entry.
boost::asio::awaitable<void> restore_rail_order(std::shared_ptr<const ProfileContext> context, Journal& journal,
                                                std::vector<RailEntry> entries, Tally& tally);

boost::asio::awaitable<void> restore_agent_places(std::shared_ptr<const ProfileContext> context,
                                                  const Journal& journal, std::vector<core::Json> agent_rows,
                                                  Tally& tally);

}  // namespace vz::import::legacy_swift_migration::profile
