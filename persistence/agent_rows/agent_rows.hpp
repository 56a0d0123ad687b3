#pragma once

// The rows of `agents` as every store reads them: each standing Agent is
// one row, five plain columns the rest of the program reads without the
// profile (id, name, engine, purpose, creation time) and the whole profile
// as versioned JSON. This file decodes rows into profiles, keeps the
// decoded rows of the latest listing so that an unchanged row is not
// decoded again, and loads and lists Agents; the chat stores check here
// that an Agent chat's Agent exists and reads. Writing rows is the Agent
// store's (persistence/agents/agent_store.hpp).
//
// Decoding a row (decode_agent_profile), in order; every refusal is
// AppError::PersistedDataInvalid unless said otherwise:
//   1. the id is a UUID other than nil;
//   2. `engine_json` is an engine id as JSON;
//   3. both profile columns null: a row from before stored profiles, built
//      from its columns (AgentProfile::create); a version above 1:
//      UnsupportedSchema; version 1 with 2 to 524,288 bytes of JSON: the
//      profile's JSON read strictly (unknown or repeated members refused)
//      and normalized and validated; any other pairing refused;
//   4. the columns id, name, engine, purpose and creation time must give
//      the very summary the profile projects.
//
// Identifiers are bound as 36-character lower-case hyphenated text and rows
// looked up by that exact text. The functions over a `Connection&` run
// inside the caller's transaction; the `Database` ones take their own
// connection and block (call them on the blocking pool, as the
// PersistenceService overloads do).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

// The most bytes of a stored profile's JSON (the table checks the same).
inline constexpr std::size_t kMaxAgentProfileBytes = 524'288;

// One row of `agents` as read, columns in the order of the agents query.
struct StoredAgentRow {
  std::string id;
  std::string name;
  std::string engine_json;
  std::string purpose;
  std::int64_t created_at_unix_ms = 0;
  std::optional<std::int64_t> profile_schema_version;
  std::optional<std::string> profile_json;
};

// The current row of a query over the seven columns in the order above. A
// text column holding another type, or a creation time that is no integer,
// is the database failure of that column read.
DbResult<StoredAgentRow> stored_agent_row(const Statement& row);

// The profile a row carries (the steps above).
DbResult<domain::AgentProfile> decode_agent_profile(const StoredAgentRow& row);

// The row of the Agent with `agent_id`; none when there is none.
DbResult<std::optional<StoredAgentRow>> read_agent_row(Connection& connection, const core::Uuid& agent_id);

// The Agent's profile; no row is "The agent no longer exists."
DbResult<domain::AgentProfile> load_required_agent_profile(Connection& connection, const core::Uuid& agent_id);
// The same, for callers that only need the Agent to exist and read.
DbResult<void> require_valid_agent_profile(Connection& connection, const core::Uuid& agent_id);
// "SELECT EXISTS(SELECT 1 FROM agents WHERE id = ?1)".
DbResult<bool> agent_exists(Connection& connection, const core::Uuid& agent_id);

struct ReadableAgentProfiles {
  std::vector<domain::AgentProfile> profiles;  // oldest first, ties by id text
  std::uint64_t skipped = 0;                   // unreadable rows passed over
};
// Every row in creation order; rows that decode to PersistedDataInvalid or
// UnsupportedSchema are counted and passed over (one warning
// `agents.unreadable_rows_skipped` after the scan), any other failure ends
// the listing.
DbResult<ReadableAgentProfiles> list_readable_agent_profiles(Connection& connection);

struct SharedAgentProfiles {
  std::vector<std::shared_ptr<const domain::AgentProfile>> profiles;  // oldest first, ties by id text
  std::uint64_t skipped = 0;
};
// The same listing with the profiles shared instead of copied: a row that is
// unchanged since an earlier read gives the very same profile object, so a
// caller may keep what it derived from a profile by the object's address
// for as long as it holds the profile.
DbResult<SharedAgentProfiles> list_shared_agent_profiles(Connection& connection);

// --- Database operations ----------------------------------------------------

// On a reader: the profile, none when no row has the id; a damaged row is
// its error.
DbResult<std::optional<domain::AgentProfile>> load_agent_profile(const Database& database, const core::Uuid& agent_id);
// On a reader: the readable profiles (the skip count goes to the log).
DbResult<std::vector<domain::AgentProfile>> list_agent_profiles(const Database& database);
DbResult<std::vector<std::shared_ptr<const domain::AgentProfile>>> list_shared_agent_profiles(const Database& database);

// --- The async forms, each one body on the blocking pool ---------------------

boost::asio::awaitable<DbResult<std::optional<domain::AgentProfile>>> load_agent_profile(PersistenceService service,
                                                                                         core::Uuid agent_id);
boost::asio::awaitable<DbResult<std::vector<domain::AgentProfile>>> list_agent_profiles(PersistenceService service);
boost::asio::awaitable<DbResult<std::vector<std::shared_ptr<const domain::AgentProfile>>>> list_shared_agent_profiles(
    PersistenceService service);

}  // namespace vz::persistence
