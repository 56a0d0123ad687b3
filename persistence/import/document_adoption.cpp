/*
 * Writes documents and chats from an older application into the store only where nothing is held
 * yet, and reports true when a row was written and false when an existing one was kept. A settings
 * document is first checked and serialised into a PreparedDocument, which needs no database, and
 * then inserted under the writer. Workspace layouts and chats depend on other rows, so their
 * lookups and the insert share one immediate transaction. Each operation has a blocking form that
 * locks the database itself and a coroutine form that hands the same body to the service's write.
 */
#include "persistence/import/document_adoption.hpp"

#include <utility>

#include "libs/core/crypto.hpp"
#include "libs/core/try.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/chat/chat_thread_grid.hpp"
#include "persistence/import/legacy_import.hpp"
#include "persistence/notifications/notification_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"
#include "persistence/workspaces/workspace_layout_store.hpp"

namespace vz::persistence {

namespace {

// The provider's key follows the colon, so a Codex setup is stored under chat-thread-setup:codex.
constexpr std::string_view kChatThreadSetupKeyPrefix = "chat-thread-setup:";

// One row ready to insert, holding its own strings so that a coroutine can move it into a body
// that runs later. Building one is where a document is checked; insert_prepared adds no check of
// its own.
struct PreparedDocument {
  std::string key;
  std::uint16_t schema_version = 1;
  std::string json;
};

// The preferences must carry exactly kSchemaVersion. Another version is refused rather than
// converted: 2, for example, fails here before a row is built.
DbResult<PreparedDocument> notification_document(const domain::NotificationPreferences& preferences) {
  if (preferences.schema_version != domain::NotificationPreferences::kSchemaVersion) {
    return std::unexpected(AppError::invalid_request("Notification settings are invalid."));
  }
  return PreparedDocument{std::string(kNotificationPreferencesKey), 1, core::write_json(domain::to_json(preferences))};
}

// The provider is checked before anything is serialised; one without a chat key, such as Gemini,
// has no row to be stored under.
DbResult<PreparedDocument> setup_document(domain::AgentEngine provider, const StoredChatThreadSetup& setup) {
  auto key = chat_provider_key(provider);
  if (!key) return std::unexpected(AppError::invalid_request("The selected provider does not support chat."));
  std::string json = core::write_json(to_json(setup));
  // The limit applies to the serialised bytes and is inclusive: a setup of exactly
  // kMaxChatThreadSetupBytes is kept, one byte more is refused.
  if (json.size() > kMaxChatThreadSetupBytes) {
    return std::unexpected(AppError::invalid_request("The chat setup is too large to remember."));
  }
  return PreparedDocument{std::string(kChatThreadSetupKeyPrefix) + std::string(*key), 1, std::move(json)};
}

// Validation comes before serialisation, so a grid that fails it cannot occupy the single thread
// grid key and block a later valid one.
DbResult<PreparedDocument> thread_grid_document(const domain::ThreadGridDocument& grid) {
  if (!grid.validate()) return std::unexpected(AppError::invalid_request("The thread layout is invalid."));
  return PreparedDocument{std::string(kThreadGridKey), domain::kThreadGridSchemaVersion,
                          core::write_json(domain::to_json(grid))};
}

DbResult<bool> insert_prepared(Connection& writer, const PreparedDocument& document) {
  return legacy_presentation::insert_document(writer, document.key, document.schema_version, document.json);
}

// For callers that do not hold the writer yet: the guard lives until the insert has returned. One
// insert needs no transaction of its own, since SQLite makes a single statement atomic.
DbResult<bool> insert_unlocked(const Database& database, const PreparedDocument& document) {
  auto writer = VZ_TRY(database.lock());
  return insert_prepared(*writer, document);
}

// True when the query yields a row. The statement must take the id as its one parameter and do its
// own case folding; this function adds no COLLATE clause.
DbResult<bool> exists_nocase(Connection& connection, std::string_view sql, const core::Uuid& id) {
  auto query = VZ_TRY(connection.prepare(sql));
  VZ_TRY(query.bind_all(id));
  return query.step();
}

DbResult<bool> layout_in_transaction(Connection& writer, const core::Uuid& workspace_id, std::string_view layout_json) {
  // Immediate takes SQLite's write lock at the start, so another connection cannot remove the
  // workspace between the check and the insert. An unknown workspace returns before the commit and
  // leaves nothing written.
  auto transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  VZ_TRY(ensure_workspace_exists(writer, workspace_id));
  auto inserted = VZ_TRY(legacy_presentation::insert_document(writer, workspace_layout_key(workspace_id),
                                                              kWorkspaceLayoutRowVersion, layout_json));
  // Reached for a kept layout as well: inserted is then false and the commit has nothing to write.
  VZ_TRY(transaction.commit());
  return inserted;
}

// The row's id and profile come from the chat, the payload from the caller, who must already have
// redacted it and checked its size. Skipping those steps would put plugin results on the shelf.
DbResult<void> insert_shelved(Connection& writer, const domain::ChatThread& chat, std::int64_t archived_at_unix_ms,
                              std::string_view payload) {
  const std::string id = chat.id.to_string();
  // The random UUID makes the revision differ for each shelving, even of the same id; the hash
  // gives 64 hexadecimal digits.
  const std::string revision = core::sha256_hex("legacy-swift:" + id + ":" + core::Uuid::v4().to_string());
  auto insert = VZ_TRY(writer.prepare(
      "INSERT INTO archived_chat_threads(id, profile_id, schema_version, archived_at_unix_ms, revision, payload) "
      "VALUES (?1, ?2, 1, ?3, ?4, ?5)"));
  VZ_TRY(insert.bind_all(id, chat.profile_id, archived_at_unix_ms, revision, Blob{payload}));
  return insert.run();
}

// Returns false when the chat is already held, true after a commit, and an error otherwise. The
// lookups come before the agent check, so a chat that is already held yields false even if its
// agent has since been deleted.
DbResult<bool> shelve_in_transaction(Connection& writer, const domain::ChatThread& chat,
                                     std::int64_t archived_at_unix_ms) {
  // Every return before the commit drops the transaction: nothing is written.
  auto transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  auto version = VZ_TRY(chat_archive_schema_version(writer));
  // This code writes rows of version 1, so a shelf marked 2 or higher is refused before its rows
  // are queried or changed.
  if (version >= 2) return std::unexpected(AppError::unsupported_schema());

  auto shelved =
      VZ_TRY(exists_nocase(writer, "SELECT 1 FROM archived_chat_threads WHERE id = ?1 COLLATE NOCASE", chat.id));
  if (shelved) return false;
  // FIXME: the chat store's own load (which also refuses a damaged row)
  // belongs here once it exists; any row with this id already means "keep".
  auto live = VZ_TRY(exists_nocase(writer, "SELECT 1 FROM chat_threads WHERE id = ?1 COLLATE NOCASE", chat.id));
  if (live) return false;
  if (chat.profile_id) {
    VZ_TRY(require_valid_agent_profile(writer, *chat.profile_id));
  }

  // Redaction works on a copy because the caller's chat is const. The size check below then counts
  // the redacted payload, which is what gets stored.
  domain::ChatThread redacted = chat;
  redacted.redact_plugin_results();
  const std::string payload = domain::write_chat_thread_json(redacted);
  // The shelf's own bound (the table's payload cap and the shelf total), so a
  // chat too large for the shelf is refused with the shelf's sentence.
  VZ_TRY(check_archive_shelf_space(writer, static_cast<std::int64_t>(payload.size())));
  VZ_TRY(insert_shelved(writer, chat, archived_at_unix_ms, payload));
  VZ_TRY(transaction.commit());
  return true;
}

}  // namespace

namespace legacy_presentation {

// Opens no transaction: the insert joins the caller's, which layout_in_transaction relies on to
// commit its workspace check and insert together.
DbResult<bool> insert_document(Connection& connection, std::string_view key, std::uint16_t schema_version,
                               std::string_view document_json) {
  return insert_document_if_absent(connection, key, schema_version, document_json);
}

}  // namespace legacy_presentation

DbResult<bool> adopt_notification_preferences(const Database& database,
                                              const domain::NotificationPreferences& preferences) {
  // Checked before the lock, so a refused document does not wait for the writer.
  auto document = VZ_TRY(notification_document(preferences));
  return insert_unlocked(database, document);
}

DbResult<bool> adopt_chat_thread_setup(const Database& database, domain::AgentEngine provider,
                                       const StoredChatThreadSetup& setup) {
  auto document = VZ_TRY(setup_document(provider, setup));
  return insert_unlocked(database, document);
}

DbResult<bool> adopt_thread_grid(const Database& database, const domain::ThreadGridDocument& grid) {
  auto document = VZ_TRY(thread_grid_document(grid));
  return insert_unlocked(database, document);
}

DbResult<bool> adopt_legacy_workspace_layout(const Database& database, const core::Uuid& workspace_id,
                                             std::string_view layout_json) {
  auto writer = VZ_TRY(database.lock());
  return layout_in_transaction(*writer, workspace_id, layout_json);
}

DbResult<bool> shelve_legacy_chat(const Database& database, const domain::ChatThread& chat,
                                  std::int64_t archived_at_unix_ms) {
  VZ_TRY(chat.validate_scoped());
  auto writer = VZ_TRY(database.lock());
  return shelve_in_transaction(*writer, chat, archived_at_unix_ms);
}

// Parameters are taken by value because a coroutine can outlive the expression that called it; a
// reference to a temporary would dangle after a suspension.
boost::asio::awaitable<DbResult<bool>> adopt_notification_preferences(PersistenceService service,
                                                                      domain::NotificationPreferences preferences) {
  auto document = notification_document(preferences);
  if (!document) co_return std::unexpected(document.error());
  // The body owns the document, so it holds what it needs wherever the service runs it.
  auto body = [document = std::move(*document)](Connection& writer) { return insert_prepared(writer, document); };
  auto pending = service.write(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> adopt_chat_thread_setup(PersistenceService service, domain::AgentEngine provider,
                                                               StoredChatThreadSetup setup) {
  auto document = setup_document(provider, setup);
  if (!document) co_return std::unexpected(document.error());
  auto body = [document = std::move(*document)](Connection& writer) { return insert_prepared(writer, document); };
  auto pending = service.write(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> adopt_legacy_workspace_layout(PersistenceService service,
                                                                     core::Uuid workspace_id, std::string layout_json) {
  // No check comes before the write, because the one test made here, that the workspace exists,
  // needs the database and has to share the insert's transaction.
  auto body = [workspace_id, layout_json = std::move(layout_json)](Connection& writer) {
    return layout_in_transaction(writer, workspace_id, layout_json);
  };
  auto pending = service.write(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> shelve_legacy_chat(PersistenceService service, domain::ChatThread chat,
                                                          std::int64_t archived_at_unix_ms) {
  // Validation has to precede the move into the body below, after which chat must not be read.
  if (auto valid = chat.validate_scoped(); !valid) co_return std::unexpected(valid.error());
  auto body = [chat = std::move(chat), archived_at_unix_ms](Connection& writer) {
    return shelve_in_transaction(writer, chat, archived_at_unix_ms);
  };
  auto pending = service.write(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> adopt_thread_grid(PersistenceService service, domain::ThreadGridDocument grid) {
  auto document = thread_grid_document(grid);
  if (!document) co_return std::unexpected(document.error());
  auto body = [document = std::move(*document)](Connection& writer) { return insert_prepared(writer, document); };
  auto pending = service.write(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
