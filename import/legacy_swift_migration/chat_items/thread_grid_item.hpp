#pragma once

// The item `threadGrid`: the general chats the older Mac application showed
// side by side, and the focused one, as this application's thread grid.
// Only chats that exist here as general chats are placed (at most six, in
// grid order, each once); the grid is inserted only where none is stored,
// so a grid the user has here wins (`rustDataExists`). The journal is not
// touched.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::import::legacy_swift_migration::extras {

// `grid` is the older grid object (its "focusedThreadID"); `candidates`
// its chat ids in grid order.
boost::asio::awaitable<ItemOutcome> migrate_thread_grid(persistence::PersistenceService persistence, core::Json grid,
                                                        std::vector<core::Uuid> candidates);

}  // namespace vz::import::legacy_swift_migration::extras
