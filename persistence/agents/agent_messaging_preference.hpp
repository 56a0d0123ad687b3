#pragma once

// The builder's switch for Agent mail, one small document in `documents`
// under "agent-messaging-preference" (row version 1):
//
//   {"schemaVersion":1,"enabled":true,"generation":"<uuid v4>"}
//
// also read as the array [1, true, "<uuid>"] (the generation may be left
// off in either form). Every write carries a fresh generation, so every
// write makes a new revision. The revision is the SHA-256 hex digest of
// the stored text exactly as read, or "default" when no document is stored.
//
// What a read answers:
//   no row                       enabled, revision "default"
//   an acceptable document       its `enabled`
//   anything else (another row   off and damaged, with the digest of the
//   version or schemaVersion,    text as read; a text over 1,024 bytes is
//   bad JSON or shape, over      never loaded and reads as the empty text
//   1,024 bytes)
// Reads never write: damage reads as mail off, the safe side.
//
// A write is a compare-and-swap on the revision, in one "BEGIN IMMEDIATE"
// transaction on the writer: another revision is "The messaging preference
// changed."; a newer build's document (a row version or a schemaVersion
// above 1) is refused with UnsupportedSchema and left as it is; a damaged
// document that the caller saw (its revision matches) is set aside into
// `quarantined_documents` and replaced, and the window is told once at its
// next first-screen load.
//
// The connection functions run inside the caller's transaction; the
// Database ones take their own connection and block (call them on the
// blocking pool, as the PersistenceService overloads do).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "persistence/database.hpp"
#include "persistence/recovery_notice.hpp"

namespace vz::persistence {

class PersistenceService;

struct AgentMessagingPreference {
  std::uint16_t schema_version = 1;
  bool enabled = true;
  std::string revision = "default";
  bool damaged = false;  // a stored document that cannot be accepted

  friend bool operator==(const AgentMessagingPreference&, const AgentMessagingPreference&) = default;
};

namespace agent_messaging_preferences {

inline constexpr std::string_view kKey = "agent-messaging-preference";
inline constexpr std::size_t kMaxDocumentBytes = 1'024;
inline constexpr std::string_view kDefaultRevision = "default";
inline constexpr RecoveryNotice kRecoveredNotice{
    "agent_messaging_preference_recovered",
    "Your Agent messaging setting was damaged. Velmora set it aside and saved your new choice."};

// The document's `enabled`, or none when the text is not an acceptable
// document.
std::optional<bool> read_document(std::string_view text);
// A fresh document with a new generation, compact.
std::string write_document(bool enabled);

// The preference on `connection`; damage is a value, never a failure.
DbResult<AgentMessagingPreference> read(Connection& connection);
// Only `enabled` of read.
DbResult<bool> enabled(Connection& connection);

}  // namespace agent_messaging_preferences

// On a reader.
DbResult<AgentMessagingPreference> load_agent_messaging_preference(const Database& database);
// The compare-and-swap write; answers the preference as stored after it.
DbResult<AgentMessagingPreference> set_agent_messaging_preference(const Database& database,
                                                                  std::string_view expected_revision, bool enabled);

// The preference carried over from another installation, stored as given
// (stamped 0) only when no document exists; true when it was stored. An
// existing row, whatever it holds, is left as it is.
DbResult<bool> save_agent_messaging_preference_if_absent(const Database& database, std::string_view document_json);

boost::asio::awaitable<DbResult<AgentMessagingPreference>> agent_messaging_preference(PersistenceService service);
boost::asio::awaitable<DbResult<bool>> save_agent_messaging_preference_if_absent(PersistenceService service,
                                                                                 std::string document_json);
boost::asio::awaitable<DbResult<AgentMessagingPreference>> set_agent_messaging_preference(PersistenceService service,
                                                                                          std::string expected_revision,
                                                                                          bool enabled);

}  // namespace vz::persistence
