#pragma once

// The account waits of routines carried over from the older Mac
// application: one document per routine under
// "legacy-routine-account-wait:<routine id>", saying whether the routine
// still waits for an account to be connected, was resumed, or was taken
// over by the builder (an edit, a pause, a deletion or an engine change of
// its Agent), after which no automatic change applies to it.
//
// Runs on the writer inside the caller's transaction; takes no lock.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/routine/routine.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence {
class Database;
class PersistenceService;
}  // namespace vz::persistence

namespace vz::persistence::legacy_routine_waits {

// The key of one routine's document.
std::string document_key(const core::Uuid& routine_id);

// The provider account a routine waits for: "claude" (Claude Code) or
// "codex" (Codex).
enum class WaitProvider : std::uint8_t { Claude, Codex };

struct LegacyRoutineWait {
  core::Uuid routine_id;
  core::Uuid agent_id;
  WaitProvider provider = WaitProvider::Claude;
  core::Uuid account_id;

  friend bool operator==(const LegacyRoutineWait&, const LegacyRoutineWait&) = default;
};

enum class WaitState : std::uint8_t { Waiting, Completed, BuilderOwned };

// {"schemaVersion":2,"state":...,"wait":...,"digest":...}
struct Document {
  std::uint16_t schema_version = 2;
  WaitState state = WaitState::BuilderOwned;
  std::optional<LegacyRoutineWait> wait;
  std::optional<std::string> digest;  // 64 lower-case hex digits

  friend bool operator==(const Document&, const Document&) = default;
};

// Compact JSON, keys in the order above.
std::string write_document(const Document& document);
// Strict: schemaVersion and state required, wait and digest null when
// missing, nothing else; none for anything that does not read.
std::optional<Document> read_document(std::string_view text);
// SHA-256 of the routine's compact JSON, in lower-case hex.
DbResult<std::string> digest(const domain::Routine& routine);
DbResult<void> write(Connection& writer, const core::Uuid& routine_id, const Document& document);
DbResult<bool> exists(Connection& connection, const core::Uuid& routine_id);

// What a whole-book replacement does to the wait documents.
struct NoWaitChange {};
// The builder changed or removed this routine: its document becomes
// builder-owned, whatever it held before.
struct BuilderOwned {
  core::Uuid routine_id;
};
// The Mac app migration: the Agent must still have `engine`; every changed
// routine gets a document ("waiting" with its wait, or "completed").
struct ImportWaits {
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::vector<LegacyRoutineWait> waits;
};
// The account a routine waited for is connected: its document becomes
// "completed" in the commit that re-enables it.
struct CompleteWait {
  LegacyRoutineWait wait;
};
using RoutineWaitIntent = std::variant<NoWaitChange, BuilderOwned, ImportWaits, CompleteWait>;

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

// The writer under its lock, one upsert: the routine becomes builder-owned.
DbResult<void> clear_legacy_routine_wait(const Database& database, const core::Uuid& routine_id);
// Every routine id with a document, in any state.
DbResult<std::set<core::Uuid>> handled_legacy_routines(const Database& database);
// The waits of documents still waiting, at most 1,024, in key order; a
// document that does not read is skipped.
DbResult<std::vector<LegacyRoutineWait>> waiting_legacy_routines(const Database& database);

boost::asio::awaitable<DbResult<void>> clear_legacy_routine_wait(PersistenceService service, core::Uuid routine_id);
boost::asio::awaitable<DbResult<std::set<core::Uuid>>> handled_legacy_routines(PersistenceService service);
boost::asio::awaitable<DbResult<std::vector<LegacyRoutineWait>>> waiting_legacy_routines(PersistenceService service);

}  // namespace vz::persistence::legacy_routine_waits
