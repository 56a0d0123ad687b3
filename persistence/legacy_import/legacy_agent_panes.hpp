#pragma once

// Agent panes carried over from the older Mac application. The migration
// stores one small record per converted pane, once, under
// "legacy-agent-pane:" + the pane id; terminal start and resume read it back
// by pane id to reopen the carried conversation. A record is never
// rewritten: a second save of the same pane answers false and keeps the
// first.
//
//   {"schemaVersion":1,"workspaceId":"…","engine":"claude-code",
//    "providerSession":"…"|null,"directory":["src"],"account":{"kind":"external"},
//    "title":"…"|null,"updatedAtUnixMs":0,"saved":false}
//
// Also here, because the pane continuity record shares them: the provider
// account a pane runs under, the rule for one stored directory component
// and the rule for a pane title.
//
// The plain functions take their own connection and block: call them on the
// blocking pool, as the PersistenceService overloads do.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

// The account an agent program runs under: one of the user's provider
// accounts that the application keeps (by its id), or the program's own
// home, which the application does not manage.
struct AgentPaneAccount {
  struct Managed {
    core::Uuid id;
    friend bool operator==(const Managed&, const Managed&) = default;
  };
  struct External {
    friend bool operator==(const External&, const External&) = default;
  };
  std::variant<Managed, External> value = External{};

  static AgentPaneAccount managed(core::Uuid id) { return AgentPaneAccount{Managed{id}}; }
  static AgentPaneAccount external() { return AgentPaneAccount{External{}}; }
  // A managed account needs a non-nil id.
  bool valid() const;

  friend bool operator==(const AgentPaneAccount&, const AgentPaneAccount&) = default;
};

// {"kind":"managed","id":"…"} or {"kind":"external"}.
core::Json to_json(const AgentPaneAccount& account);
std::expected<AgentPaneAccount, core::JsonError> read_agent_pane_account(const core::Json& value,
                                                                        const std::string& path = "$");

// A stored engine: its id as a JSON string, nothing else.
std::expected<domain::AgentEngine, core::JsonError> read_stored_agent_engine(const core::Json& value,
                                                                            const std::string& path = "$");

inline constexpr std::size_t kMaxDirectoryComponents = 64;

// One stored directory component: 1 to 255 bytes, not "." or "..", no "/",
// "\" and no control character (U+0000 to U+001F, U+007F to U+009F).
bool valid_component(std::string_view component);
// At most 64 components, each valid.
bool valid_directory_components(const std::vector<std::string>& components);
// A pane title: 1 to 80 characters, no white space at either end, no
// control character.
bool valid_pane_title(std::string_view title);

struct LegacyAgentPane {
  std::uint16_t schema_version = 1;
  core::Uuid workspace_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::optional<std::string> provider_session;
  std::vector<std::string> directory;
  AgentPaneAccount account;
  std::optional<std::string> title;
  std::int64_t updated_at_unix_ms = 0;
  bool saved = false;

  // InvalidRequest "The carried-over agent pane is invalid." when a rule is
  // broken: version 1, a workspace, not a terminal, a session valid for the
  // engine, valid directory, account and title, a time at or after the
  // epoch, and `saved` only with a session.
  DbResult<void> validate() const;

  friend bool operator==(const LegacyAgentPane&, const LegacyAgentPane&) = default;
};

namespace legacy_pane_documents {

inline constexpr std::string_view kKeyPrefix = "legacy-agent-pane:";
inline constexpr std::size_t kMaxDocumentBytes = 16'384;
inline constexpr std::size_t kMaxRecords = 2'048;

std::string key(const core::Uuid& pane_id);
// The compact document text.
std::string encode(const LegacyAgentPane& pane);
// A stored row: a version other than 1 is UnsupportedSchema; an empty,
// unreadable or rule-breaking text is PersistedDataInvalid.
DbResult<LegacyAgentPane> decode(std::int64_t schema_version, std::string_view document_json);
// The pane's record on `connection`, or none without a document.
DbResult<std::optional<LegacyAgentPane>> load(Connection& connection, const core::Uuid& pane_id);
// Every readable record in key order; unreadable ones are left out.
DbResult<std::vector<std::pair<core::Uuid, LegacyAgentPane>>> all(Connection& connection);

}  // namespace legacy_pane_documents

// In one "BEGIN IMMEDIATE" transaction on the writer: true when stored now,
// false when the pane already has a document (left unchanged).
DbResult<bool> save_legacy_agent_pane_if_absent(const Database& database, const core::Uuid& pane_id,
                                                const LegacyAgentPane& pane);
// On a reader.
DbResult<std::optional<LegacyAgentPane>> load_legacy_agent_pane(const Database& database, const core::Uuid& pane_id);
DbResult<std::vector<std::pair<core::Uuid, LegacyAgentPane>>> legacy_agent_panes(const Database& database);

boost::asio::awaitable<DbResult<bool>> save_legacy_agent_pane_if_absent(PersistenceService service,
                                                                        core::Uuid pane_id, LegacyAgentPane pane);
boost::asio::awaitable<DbResult<std::optional<LegacyAgentPane>>> load_legacy_agent_pane(PersistenceService service,
                                                                                       core::Uuid pane_id);
boost::asio::awaitable<DbResult<std::vector<std::pair<core::Uuid, LegacyAgentPane>>>> legacy_agent_panes(
    PersistenceService service);

}  // namespace vz::persistence
