#pragma once

// The arrangement of the Agents on the rail: which are pinned (that group
// always comes first) and the order inside each group. Stored as one small
// document, "agent-arrangement", holding only ids, pin flags and positions:
//
//   {"schemaVersion":1,"entries":[{"id":"…","pinned":true,"order":0},…]}
//
// The document is never shown as stored. Every read merges it with the
// Agents that exist (the store's readable profiles): Agents without an
// entry follow their group's placed ones, oldest first; entries of Agents
// that are gone are ignored; positions are renumbered 0, 1, 2, … within
// each group. Every change is one read-merge-write on the writer inside one
// "BEGIN IMMEDIATE" transaction and rewrites the whole document from the
// merged result. There is no revision: a change applies to the arrangement
// as it is inside its transaction.
//
// Stored text that cannot be used (it does not parse strictly, its versions
// are not 1, it has more than 2,000 entries, a nil or repeated id, or is
// longer than 262,144 bytes) is set aside into `quarantined_documents` by
// the next listing or change, which then orders the Agents by creation
// time; the window is told once, at its next first-screen load. A document
// of a newer build is never touched: every read answers UnsupportedSchema.
//
// `read` runs on any connection it is given; `list` and `arrange` take
// their own and block (call them on the blocking pool, as the
// PersistenceService overloads do).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_avatar.hpp"
#include "domain/agent/agent_engine.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"
#include "persistence/recovery_notice.hpp"

namespace vz::persistence {

class PersistenceService;

// One Agent as the rail shows it; built by every read, never stored.
struct ArrangedAgentSummary {
  std::string name;
  std::string purpose;  // the Agent's brief
  core::Uuid id;
  std::int64_t created_at_unix_ms = 0;
  std::optional<domain::AgentAvatarChoice> avatar;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::uint32_t order = 0;  // 0-based position within its group
  bool pinned = false;

  friend bool operator==(const ArrangedAgentSummary&, const ArrangedAgentSummary&) = default;
};

// {"id","name","engine","purpose","avatar" (left out when none),
//  "createdAtUnixMs","pinned","order"}
core::Json to_json(const ArrangedAgentSummary& summary);
VZ_DESCRIBED(ArrangedAgentSummary);

namespace agent_order {

inline constexpr std::string_view kKey = "agent-arrangement";
inline constexpr std::size_t kMaxDocumentBytes = 262'144;
inline constexpr std::size_t kMaxAgents = 2'000;
inline constexpr RecoveryNotice kRecoveredNotice{
    "agent_arrangement_recovered",
    "The saved order of your agents was damaged. Velmora set it aside and listed them by creation time."};

struct Entry {
  core::Uuid id;
  bool pinned = false;
  std::uint32_t order = 0;

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Document {
  std::uint16_t schema_version = 1;
  std::vector<Entry> entries;
};

// The compact text, members in the order above.
std::string write_document(const Document& document);

// The merged arrangement. A stored document that cannot be used is
// PersistedDataInvalid here (only the writer may set it aside). Every
// readable Agent is listed, also beyond the 2,000 a document can place (a
// database of an older build that capped nothing). Writes nothing.
DbResult<std::vector<ArrangedAgentSummary>> read(Connection& connection);

// The merged arrangement, read on a reader; a damaged document is set aside
// on the writer first.
DbResult<std::vector<ArrangedAgentSummary>> list(const Database& database);

// Moves the Agent to `position` in its group (the end when none), or into
// the group `pinned` names (at its end). Answers the arrangement after the
// change. Refusals: a nil id "The agent identifier is invalid."; an Agent
// not in the merged list "The agent no longer exists."; a position past the
// end of its group "The agent position is invalid."; a change that would
// store more than 2,000 entries "You have more than 2,000 agents, the most
// Velmora can arrange. Delete some before moving or pinning one.". A pin
// flag the Agent already has writes nothing (a position beside it is not
// looked at).
DbResult<std::vector<ArrangedAgentSummary>> arrange(const Database& database, const core::Uuid& agent_id,
                                                    std::optional<bool> pinned, std::optional<std::uint32_t> position);

}  // namespace agent_order

// The async forms, each one body on the blocking pool.
boost::asio::awaitable<DbResult<std::vector<ArrangedAgentSummary>>> list_agent_arrangement(PersistenceService service);
boost::asio::awaitable<DbResult<std::vector<ArrangedAgentSummary>>> move_agent(PersistenceService service,
                                                                               core::Uuid agent_id,
                                                                               std::uint32_t to_index);
boost::asio::awaitable<DbResult<std::vector<ArrangedAgentSummary>>> set_agent_pinned(PersistenceService service,
                                                                                     core::Uuid agent_id, bool pinned);

}  // namespace vz::persistence
