#pragma once

// The account waits of routines carried over from the older Mac
// application: one document per routine under
// "legacy-routine-account-wait:<routine id>", saying whether the routine
// still waits for an account to be connected, was resumed, or was taken
// over by the builder (an edit, a pause, a deletion or an engine change of
// its Agent), after which no automatic change applies to it.
//
// Runs on the writer inside the caller's transaction; takes no lock.

#include <string>
#include <variant>
#include <vector>

#include "domain/routine/routine.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence::legacy_routine_waits {

// The key of one routine's document.
std::string document_key(const core::Uuid& routine_id);

// What a whole-book replacement does to the wait documents.
struct NoWaitChange {};
// The builder changed or removed this routine: its document becomes
// builder-owned, whatever it held before.
struct BuilderOwned {
  core::Uuid routine_id;
};
using RoutineWaitIntent = std::variant<NoWaitChange, BuilderOwned>;

// Marks one routine as the builder's: the document
// {"schemaVersion":2,"state":"builderOwned","wait":null,"digest":null}.
DbResult<void> mark_builder_owned(Connection& writer, const core::Uuid& routine_id);

// Evaluates the intent inside a replacement, after the compare-and-swap
// passed: true when the replacement goes on, false when the intent no
// longer applies. May write documents in either case.
DbResult<bool> prepare_write(Connection& writer, const core::Uuid& agent_id,
                             const std::vector<domain::Routine>& stored, const std::vector<domain::Routine>& next,
                             const RoutineWaitIntent& intent);

// Marks every routine of the Agent as the builder's: each gets the
// builder-owned document, whatever it held before. The first failed write
// is returned.
DbResult<void> agent_changed(Connection& writer, const core::Uuid& agent_id);

// Deletes the documents of the Agent's routines: those of its stored
// routines, and any whose wait names the Agent. Runs inside the Agent's
// deletion, before its row goes.
DbResult<void> delete_for_agent(Connection& writer, const core::Uuid& agent_id);

}  // namespace vz::persistence::legacy_routine_waits
