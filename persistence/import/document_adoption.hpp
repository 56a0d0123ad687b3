#pragma once

// Carrying the older Mac application's small settings documents and archived
// chats into this application's stores. What the user already has here wins:
// a document is written only when its key is absent (whatever the stored one
// holds, a newer or a damaged one included), and a chat is shelved only when
// neither the chat store nor the archive shelf holds its id. Each operation
// says whether it wrote anything.
//
// Every body runs under the writer guard, so an adoption never interleaves
// with another write of the process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/chat/chat_grid.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/chat/chat_thread.hpp"
#include "domain/notification/notification.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/chat/chat_thread_setups.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

namespace legacy_presentation {

// Inserts the document unless its key exists ("ON CONFLICT(key) DO
// NOTHING"), stamped now, on the caller's connection and inside whatever
// transaction it holds. Checks neither size nor JSON. True when inserted.
DbResult<bool> insert_document(Connection& connection, std::string_view key, std::uint16_t schema_version,
                               std::string_view document_json);

}  // namespace legacy_presentation

// The chat setup record, its writer and the provider keys are the chat
// thread store's (chat_thread_setups.hpp).

// Blocking bodies: each takes the writer guard itself.
DbResult<bool> adopt_notification_preferences(const Database& database,
                                              const domain::NotificationPreferences& preferences);
DbResult<bool> adopt_chat_thread_setup(const Database& database, domain::AgentEngine provider,
                                       const StoredChatThreadSetup& setup);
// "workspace-layout:<id>" (schema 2) for an enrolled workspace; an id the
// registry does not know is "The workspace does not exist.".
DbResult<bool> adopt_legacy_workspace_layout(const Database& database, const core::Uuid& workspace_id,
                                             std::string_view layout_json);
// Puts a converted chat on the archive shelf (plugin results redacted, a
// fresh revision) unless its id is already shelved or in the chat store, in
// any letter case. A chat that does not validate is refused with its
// validation error before anything is locked. The shelf's space check applies before the insert.
DbResult<bool> shelve_legacy_chat(const Database& database, const domain::ChatThread& chat,
                                  std::int64_t archived_at_unix_ms);

// The thread grid "thread-grid" (row version 1) unless a grid is stored; a
// grid that validation refuses is "The thread layout is invalid.".
DbResult<bool> adopt_thread_grid(const Database& database, const domain::ThreadGridDocument& grid);

// Facade methods. The request checks that need no database (schema version,
// engine, serialisation, size) run on the calling task.
boost::asio::awaitable<DbResult<bool>> adopt_notification_preferences(PersistenceService service,
                                                                      domain::NotificationPreferences preferences);
boost::asio::awaitable<DbResult<bool>> adopt_chat_thread_setup(PersistenceService service, domain::AgentEngine provider,
                                                               StoredChatThreadSetup setup);
boost::asio::awaitable<DbResult<bool>> adopt_legacy_workspace_layout(PersistenceService service,
                                                                     core::Uuid workspace_id, std::string layout_json);
boost::asio::awaitable<DbResult<bool>> shelve_legacy_chat(PersistenceService service, domain::ChatThread chat,
                                                          std::int64_t archived_at_unix_ms);

boost::asio::awaitable<DbResult<bool>> adopt_thread_grid(PersistenceService service, domain::ThreadGridDocument grid);

}  // namespace vz::persistence
