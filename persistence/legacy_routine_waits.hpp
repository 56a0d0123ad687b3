#pragma once

// The account waits of routines carried over from the older Mac
// application: one document per routine under
// "legacy-routine-account-wait:<routine id>", saying whether the routine
// still waits for an account to be connected. Only the hand-over to the
// builder lives here so far: when an Agent's engine changes, the waits of
// its routines no longer apply.
//
// Runs on the writer inside the caller's transaction; takes no lock.

#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence::legacy_routine_waits {

// Marks every routine of the Agent as the builder's: each gets the document
// {"schemaVersion":2,"state":"builderOwned","wait":null,"digest":null},
// whatever it held before. The first failed write is returned.
DbResult<void> agent_changed(Connection& writer, const core::Uuid& agent_id);

}  // namespace vz::persistence::legacy_routine_waits
