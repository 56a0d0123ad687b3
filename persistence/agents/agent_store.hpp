#pragma once

// The Agent store's writes: every standing Agent is one row of `agents`
// (agent_rows.hpp, which also loads and lists them). This file encodes
// profiles into rows and creates and updates Agents, an update carried into
// the chats the Agent owns where asked.
//
// Identifiers are bound as 36-character lower-case hyphenated text and rows
// looked up by that exact text. Every write encodes before it takes the
// writer, reads the stored row again inside its "BEGIN IMMEDIATE"
// transaction and rolls back on any failure. The functions over a
// `Connection&` run inside the caller's transaction; the `Database` ones
// take their own connection and block (call them on the blocking pool, as
// the PersistenceService overloads do).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_profile.hpp"
#include "domain/shell/workspace_summary.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/agent_rows/agent_rows.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"

namespace vz::core {
class Clock;
}

namespace vz::persistence {

class PersistenceService;

// The most Agents the program keeps: the rail's arrangement holds no more,
// so creating one beyond it is refused.
inline constexpr std::int64_t kMaxAgents = 2'000;

struct EncodedAgentProfile {
  std::string engine_json;   // the engine id as JSON text
  std::string profile_json;  // the profile's JSON form
};
// Refuses a nil id ("Agent identifiers must not be empty."), an invalid
// profile (its own error), a name over 80 or a brief over 4,000 code points,
// which the table's checks would refuse ("This agent's name or brief has too
// many characters to store. Shorten it."), and a profile JSON over 524,288
// bytes ("The agent profile exceeds the safe persistence limit."). Touches no
// database.
DbResult<EncodedAgentProfile> encode_agent_profile(const domain::AgentProfile& profile);

// --- Database operations ----------------------------------------------------

struct NewAgent {
  std::string name;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::string brief;
  std::optional<domain::AgentAvatarChoice> avatar;
};
// A new Agent by hand: a random id, created now on `clock` (0 before the
// epoch), every other setting at its default; stored with
// create_agent_profile. Answers its rail summary.
DbResult<domain::AgentSummary> create_agent(const Database& database, const NewAgent& agent, const core::Clock& clock);
// Inserts a complete profile in one transaction: an id already stored is
// "An agent with this identifier already exists."; with kMaxAgents rows
// stored, "You already have 2,000 agents, the most Velmora keeps. Delete one
// before creating another." Answers the profile as stored.
DbResult<domain::AgentProfile> create_agent_profile(const Database& database, const domain::AgentProfile& profile);
// Rewrites the Agent's row from the new profile: false when no Agent has
// its id; a different creation time is "An agent's identity and creation
// time cannot be changed."; a changed engine first marks the Agent's
// routines as the builder's.
DbResult<bool> update_agent_profile(const Database& database, const domain::AgentProfile& profile);
// The same, and in the same transaction every chat the Agent owns follows
// the update (ChatThread::apply_agent_profile_update); a chat it leaves as
// it was is not rewritten and keeps its update time. Any damaged or
// foreign chat, a rewritten chat over the thread limit ("A chat exceeded
// the safe archive size limit.") or an archive over the live limit after
// the change ("The chat archive is too large.") rolls everything back.
DbResult<bool> update_agent_profile_and_owned_chats(const Database& database, const domain::AgentProfile& profile,
                                                    const ChatThreadLimits& limits = kChatThreadLimits);

// --- The async forms, each one body on the blocking pool ---------------------

boost::asio::awaitable<DbResult<domain::AgentSummary>> create_agent(PersistenceService service, NewAgent agent,
                                                                    const core::Clock& clock);
boost::asio::awaitable<DbResult<domain::AgentProfile>> create_agent_profile(PersistenceService service,
                                                                            domain::AgentProfile profile);
boost::asio::awaitable<DbResult<bool>> update_agent_profile(PersistenceService service, domain::AgentProfile profile);
boost::asio::awaitable<DbResult<bool>> update_agent_profile_and_owned_chats(PersistenceService service,
                                                                            domain::AgentProfile profile);

}  // namespace vz::persistence
