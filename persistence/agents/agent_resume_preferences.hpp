#pragma once

// The agent resume preference: whether, after a restart, the agents'
// conversations are reopened in their panes without asking. One small
// document, "agent-resume-preferences":
//
//   {"schemaVersion":1,"alwaysResume":true}
//
// read strictly (both members required, nothing else, nothing after the
// object but white space) and never longer than 1,024 bytes.
//
// A document of a newer build (a row version or a "schemaVersion" above 1)
// reads as off and read-only, and every save over it is refused with
// UnsupportedSchema; it is never touched. Any other text that cannot be
// used is set aside into `quarantined_documents` by the next load or save,
// and the preference reads as off and changeable again; the window is told
// once, at its next first-screen load.
//
// The functions take their own connection and block: call them on the
// blocking pool, as the PersistenceService overloads do.

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "persistence/database.hpp"
#include "persistence/recovery_notice.hpp"

namespace vz::persistence {

class PersistenceService;

struct AgentResumePreferences {
  bool always_resume = false;  // false when nothing usable is stored
  bool read_only = false;      // a newer build's document: shown, never changed

  friend bool operator==(const AgentResumePreferences&, const AgentResumePreferences&) = default;
};

namespace agent_resume_preferences {

inline constexpr std::string_view kKey = "agent-resume-preferences";
inline constexpr std::size_t kMaxDocumentBytes = 1'024;
inline constexpr RecoveryNotice kRecoveredNotice{
    "agent_resume_preferences_recovered",
    "Your choice to always resume agents was damaged. Velmora set it aside and will ask again."};

}  // namespace agent_resume_preferences

// On a reader; a damaged document is set aside on the writer first.
DbResult<AgentResumePreferences> load_agent_resume_preferences(const Database& database);
// In one "BEGIN IMMEDIATE" transaction on the writer: refuses a newer
// build's document, sets a damaged one aside, then writes the choice
// stamped now (saving the stored value writes again).
DbResult<void> save_agent_resume_always(const Database& database, bool always_resume);

boost::asio::awaitable<DbResult<AgentResumePreferences>> load_agent_resume_preferences(PersistenceService service);
boost::asio::awaitable<DbResult<void>> save_agent_resume_always(PersistenceService service, bool always_resume);

}  // namespace vz::persistence
