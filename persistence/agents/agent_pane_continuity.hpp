#pragma once

// The continuity record of one agent pane: which conversation of the agent
// program the pane runs, in which workspace, folder and account, and the
// pane's earlier conversations, so that after a restart the pane reopens
// its conversation or the user picks an earlier one. One document per pane,
// "agent-pane-continuity:" + the pane id, compact JSON, keys in the order of
// the members below:
//
//   {"schemaVersion":2,"workspaceId":"…","engine":"claude-code",
//    "conversation":{"id":"…","state":"confirmed","confirmedAtUnixMs":5}|null,
//    "directory":["src"],"account":{"kind":"external"},"origin":"native",
//    "title":"…","saved":false,"updatedAtUnixMs":9,"attention":"resumeFailed",
//    "history":[{"key":"…","engine":"…","conversation":{…},"directory":[],
//                "account":{…},"archivedAtUnixMs":7}]}
//
// `title` and `attention` are left out when absent and `history` when empty.
// A document is at most 65,536 bytes (the oldest history entries give way)
// and at most 2,048 exist (a new pane evicts the oldest saved record). A
// damaged document is set aside into `quarantined_documents` by the next
// edit or load; a newer build's document is never touched.
//
// Every edit and every prune is one "BEGIN IMMEDIATE" transaction on the
// writer. The plain functions block: call them on the blocking pool, as the
// PersistenceService overloads do.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"

namespace vz::persistence {

class PersistenceService;

enum class AgentConversationState : std::uint8_t { Assigned, Confirmed };
enum class AgentPaneOrigin : std::uint8_t { Native, SwiftMigration };
enum class AgentPaneAttention : std::uint8_t { ResumeFailed };

// One conversation of the agent program: the provider session id, and
// whether the program confirmed it (when).
struct AgentConversation {
  std::string id;
  AgentConversationState state = AgentConversationState::Assigned;
  std::optional<std::int64_t> confirmed_at_unix_ms;

  static AgentConversation assigned(std::string id) { return {std::move(id), AgentConversationState::Assigned, {}}; }
  static AgentConversation confirmed(std::string id, std::int64_t at) {
    return {std::move(id), AgentConversationState::Confirmed, at};
  }

  friend bool operator==(const AgentConversation&, const AgentConversation&) = default;
};

struct ArchivedConversation {
  core::Uuid key;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  AgentConversation conversation;
  std::vector<std::string> directory;
  AgentPaneAccount account;
  std::int64_t archived_at_unix_ms = 0;

  friend bool operator==(const ArchivedConversation&, const ArchivedConversation&) = default;
};

inline constexpr std::size_t kMaxArchivedConversations = 8;

struct AgentPaneContinuity {
  std::uint16_t schema_version = 2;
  core::Uuid workspace_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::optional<AgentConversation> conversation;
  std::vector<std::string> directory;  // below the workspace root
  AgentPaneAccount account;
  AgentPaneOrigin origin = AgentPaneOrigin::Native;
  std::optional<std::string> title;
  bool saved = false;  // the pane left its layout; kept for a reopening
  std::int64_t updated_at_unix_ms = 0;
  std::optional<AgentPaneAttention> attention;
  std::vector<ArchivedConversation> history;  // newest first

  // InvalidRequest "The agent pane continuity record is invalid." when any
  // rule of the record is broken.
  DbResult<void> validate() const;

  // Moves the current conversation to the front of the history under a new
  // key (at most 8 kept; an older entry of the same id goes). Clears the
  // attention in any case; true when there was a conversation to move.
  bool archive_current(std::int64_t now);
  // Brings back the history entry `key` with its folder and account,
  // archiving the current conversation first. False, unchanged, for an
  // unknown key.
  bool restore_archived(const core::Uuid& key, std::int64_t now);
  // Makes `next` current: a current conversation of another id is archived
  // first, one of the same id is replaced (its state changes).
  void adopt(AgentConversation next, std::int64_t now);

  friend bool operator==(const AgentPaneContinuity&, const AgentPaneContinuity&) = default;
};

// What one look at a running agent pane tells: the pane as it was launched
// (workspace, engine, account, origin, launch folder when there was one) and
// what the program reported (its session, its folder, a title).
struct AgentPaneObservation {
  core::Uuid workspace_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  AgentPaneAccount account;
  AgentPaneOrigin origin = AgentPaneOrigin::Native;
  std::optional<std::vector<std::string>> launch_directory;
  std::optional<std::string> session;
  std::optional<std::vector<std::string>> observed_directory;
  std::optional<std::string> title;
};

// A fresh record for a pane carried over from the older Mac application: no
// current conversation, the carried session as one confirmed history entry.
// None when that record would be invalid.
std::optional<AgentPaneContinuity> carried_fresh(const LegacyAgentPane& carried, std::int64_t now);
// The record to store after `observation`, or none when nothing changes.
std::optional<AgentPaneContinuity> merge(const std::optional<AgentPaneContinuity>& current,
                                         const AgentPaneObservation& observation, std::int64_t now);

// The user's answer for a pane: keep its conversation, start fresh, or bring
// back the history entry with this key.
struct PaneChoice {
  struct Keep {};
  struct Fresh {};
  struct Restore {
    core::Uuid key;
  };
  std::variant<Keep, Fresh, Restore> value;
};

namespace continuity_edit {

struct Choose {
  core::Uuid workspace_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  PaneChoice choice;
  std::optional<LegacyAgentPane> carried;
  std::int64_t now = 0;
};
struct Assign {
  core::Uuid workspace_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  AgentPaneOrigin origin = AgentPaneOrigin::Native;
  AgentPaneAccount account;
  std::string conversation_id;
  std::vector<std::string> directory;
  bool discard_unconfirmed = false;
  std::int64_t now = 0;
};
struct MarkResumeFailed {
  core::Uuid workspace_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  AgentPaneOrigin origin = AgentPaneOrigin::Native;
  AgentPaneAccount account;
  std::string conversation_id;
  std::int64_t confirmed_at_unix_ms = 0;
  std::optional<std::vector<std::string>> directory;
  std::int64_t now = 0;
};
struct Reopened {
  core::Uuid workspace_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
};
struct Apply {
  AgentPaneObservation observation;
  std::int64_t now = 0;
};

}  // namespace continuity_edit

using ContinuityEdit = std::variant<continuity_edit::Choose, continuity_edit::Assign,
                                    continuity_edit::MarkResumeFailed, continuity_edit::Reopened,
                                    continuity_edit::Apply>;

// The record an edit leaves, given the stored one (none: no record); none
// when nothing is to be written. Pure: the transaction is the caller's.
std::optional<AgentPaneContinuity> apply_continuity_edit(const std::optional<AgentPaneContinuity>& found,
                                                         const ContinuityEdit& edit);

namespace agent_pane_continuity {

inline constexpr std::string_view kKeyPrefix = "agent-pane-continuity:";
inline constexpr std::size_t kMaxDocumentBytes = 65'536;
inline constexpr std::size_t kMaxRecords = 2'048;
inline constexpr std::string_view kQuarantineReason = "invalid_agent_pane_continuity";

std::string key(const core::Uuid& pane_id);
// The compact document text (the record as it is; `write` stamps it).
std::string encode(const AgentPaneContinuity& record);

// One stored document read: a valid record, a newer build's document, a
// damaged one (with what is needed to set it aside), or none.
struct Found {
  AgentPaneContinuity record;
};
struct Newer {};
struct Damaged {
  std::int64_t version = 0;
  std::string text;
};
struct Missing {};
using ContinuityRead = std::variant<Found, Newer, Damaged, Missing>;

ContinuityRead decode(std::int64_t version, std::int64_t byte_length, std::string_view text);
DbResult<ContinuityRead> read_row(Connection& connection, const core::Uuid& pane_id);
// Validates, shrinks the history to fit, evicts the oldest saved record at
// the cap when `existed` is false, then upserts stamped now.
DbResult<void> write(Connection& writer, const core::Uuid& pane_id, AgentPaneContinuity record, bool existed);
// The valid records in key order (at most 2,049 documents looked at).
DbResult<std::vector<std::pair<core::Uuid, AgentPaneContinuity>>> all(Connection& connection);
// Sets a damaged document aside; a failure is logged and dropped.
void quarantine(Connection& writer, const core::Uuid& pane_id, std::int64_t version, std::string_view text);

}  // namespace agent_pane_continuity

DbResult<std::optional<AgentPaneContinuity>> load_agent_pane_continuity(const Database& database,
                                                                       const core::Uuid& pane_id);
DbResult<std::vector<std::pair<core::Uuid, AgentPaneContinuity>>> list_agent_pane_continuity(
    const Database& database);
DbResult<void> prune_agent_pane_continuity(const Database& database, const core::Uuid& workspace_id,
                                           const std::unordered_set<core::Uuid>& keep);
// Whether a record was written: a newer build's record, and an edit that
// changes nothing, write none.
DbResult<bool> edit_agent_pane_continuity(const Database& database, const core::Uuid& pane_id,
                                          const ContinuityEdit& edit);
// InvalidRequest "The workspace does not exist." for an unregistered
// workspace; otherwise whether it has a saved layout.
DbResult<bool> workspace_has_saved_layout(const Database& database, const core::Uuid& workspace_id);

boost::asio::awaitable<DbResult<std::optional<AgentPaneContinuity>>> load_agent_pane_continuity(
    PersistenceService service, core::Uuid pane_id);
boost::asio::awaitable<DbResult<std::vector<std::pair<core::Uuid, AgentPaneContinuity>>>> list_agent_pane_continuity(
    PersistenceService service);
boost::asio::awaitable<DbResult<void>> prune_agent_pane_continuity(PersistenceService service,
                                                                   core::Uuid workspace_id,
                                                                   std::unordered_set<core::Uuid> keep);
boost::asio::awaitable<DbResult<bool>> edit_agent_pane_continuity(PersistenceService service, core::Uuid pane_id,
                                                                  ContinuityEdit edit);
boost::asio::awaitable<DbResult<bool>> workspace_has_saved_layout(PersistenceService service,
                                                                  core::Uuid workspace_id);

}  // namespace vz::persistence
