#pragma once

// The `tickets` item: the older application's task board handed whole to
// the tickets store (`TicketStore::import_board`), which takes it only
// where no tasks are here yet; what the user has here wins
// (`rustDataExists`). The board's tool connections and task runs are not
// carried, only noted.
//
// The source at the location is "tickets.json", a workspace document of
// the tickets library's format: its "issues" are the tickets counted, its
// "connections" the connections noted, and a non-empty "taskRuns" array the
// task runs noted. A missing file is `notPresent`.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"
#include "libs/core/json/json.hpp"
#include "libs/tickets/ticket_error.hpp"

namespace vz::import::legacy_swift_migration::boards {

inline constexpr std::string_view kTicketsFileName = "tickets.json";

// The failure reason of a tickets library error code.
MigrationReason reason_for(tickets::Error error);

boost::asio::awaitable<ItemOutcome> migrate_tickets(std::shared_ptr<LegacySwiftMigration> service,
                                                    std::shared_ptr<const profile::ProfileContext> context);

// The import of a board read.
boost::asio::awaitable<ItemOutcome> carry_tickets(std::shared_ptr<const profile::ProfileContext> context,
                                                  core::Json board);

}  // namespace vz::import::legacy_swift_migration::boards
