/*
 * Remembers, for each chat provider, the setup last used with it, and which provider was used
 * last. Setups go through the settings documents as JSON, the last provider through one row of the
 * chat archive's metadata, and both are named by the keys of chat_provider_key. The functions that
 * take a Database check the engine first where they are given one, then take a connection and work
 * on it. The awaitable ones wrap these calls in a closure and hand it to PersistenceService::run.
 */
#include "persistence/chat/chat_thread_setups.hpp"

#include <array>
#include <utility>

#include "libs/core/try.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/settings_document.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

using domain::AgentEngine;

namespace {

// Written with each save and compared on load, so raising it makes the setups already stored read
// as none.
constexpr std::uint16_t kChatThreadSetupRowVersion = 1;
constexpr std::string_view kSetupKeyPrefix = "chat-thread-setup:";
constexpr std::string_view kLastProviderKey = "last_provider";

// Must list the same engines as chat_provider_key, since this is what the reverse lookup walks. An
// engine added only there could be saved as the last provider, but loading it would then fail as
// invalid data.
constexpr std::array<AgentEngine, 5> kChatProviders{AgentEngine::ClaudeCode, AgentEngine::Codex, AgentEngine::OpenCode,
                                                    AgentEngine::Cursor, AgentEngine::Grok};

AppError not_a_chat_provider() { return AppError::invalid_request("The selected provider does not support chat."); }

// The view points at a string literal in chat_provider_key, so it outlives the call and can be
// held across the database work.
DbResult<std::string_view> require_provider_key(AgentEngine engine) {
  std::optional<std::string_view> key = chat_provider_key(engine);
  if (!key) return std::unexpected(not_a_chat_provider());
  return *key;
}

// Tries the key of each chat engine in turn: "opencode" finds OpenCode, while the engine id
// "open-code" matches none.
std::optional<AgentEngine> engine_of_provider_key(std::string_view key) {
  for (AgentEngine engine : kChatProviders) {
    if (chat_provider_key(engine) == key) return engine;
  }
  return std::nullopt;
}

DbResult<void> refuse_newer_chat_archive_for_setups(Connection& connection) {
  // Version 1 passes, 2 and above are refused. A version that cannot be read returns its own error
  // through VZ_TRY.
  if (VZ_TRY(chat_archive_schema_version(connection)) >= 2) return std::unexpected(AppError::unsupported_schema());
  return {};
}

DbResult<AgentEngine> read_last_provider(Connection& reader) {
  // Comes before the value is looked at, so an archive of a newer build is reported as unsupported
  // and not as invalid data when it holds a provider unknown here.
  VZ_TRY(refuse_newer_chat_archive_for_setups(reader));
  Statement query = VZ_TRY(reader.prepare("SELECT value FROM chat_archive_metadata WHERE key = ?1"));
  VZ_TRY(query.bind(1, kLastProviderKey));
  // A missing row and a null value both mean that nothing was chosen yet.
  if (!VZ_TRY(query.step()) || query.column_is_null(0)) return AgentEngine::ClaudeCode;
  const std::optional<AgentEngine> engine = engine_of_provider_key(VZ_TRY(query.column_text(0)));
  if (!engine) return std::unexpected(AppError::persisted_data_invalid());
  return *engine;
}

DbResult<void> write_last_provider(Connection& writer, std::string_view key) {
  VZ_TRY(refuse_newer_chat_archive_for_setups(writer));
  Statement upsert =
      VZ_TRY(writer.prepare("INSERT INTO chat_archive_metadata(key, value) VALUES (?1, ?2) "
                            "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  VZ_TRY(upsert.bind_all(kLastProviderKey, key));
  VZ_TRY(upsert.run());
  // An insert and an overwrite each change one row, even when the value stays the same. Any other
  // count returns here, before save_last_chat_provider commits.
  if (writer.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
  return {};
}

}  // namespace

core::Json to_json(const StoredChatThreadSetup& setup) {
  core::Json json = core::Json::object();
  if (setup.model) json["model"] = *setup.model;
  if (!setup.provider_options.empty()) {
    core::Json options = core::Json::array();
    for (const auto& selection : setup.provider_options) options.push_back(domain::to_json(selection));
    json["providerOptions"] = std::move(options);
  }
  json["mode"] = domain::to_json(setup.mode);
  return json;
}

// These strings are stored data, in the document keys and in the last provider row; a changed one
// no longer finds what was saved under the old.
std::optional<std::string_view> chat_provider_key(domain::AgentEngine engine) {
  switch (engine) {
    case domain::AgentEngine::ClaudeCode:
      return "claude";
    case domain::AgentEngine::Codex:
      return "codex";
    case domain::AgentEngine::OpenCode:
      return "opencode";
    case domain::AgentEngine::Cursor:
      return "cursor";
    case domain::AgentEngine::Grok:
      return "grok";
    // Takes in engines without chat, such as Gemini and Terminal, and also any engine added later
    // until it gets a case of its own.
    default:
      return std::nullopt;
  }
}

std::expected<StoredChatThreadSetup, core::JsonError> read_stored_chat_thread_setup(const core::Json& value) {
  core::JsonObjectReader reader(value, "$", "struct StoredChatThreadSetup");
  StoredChatThreadSetup setup;
  setup.model = reader.optional_string("model");
  if (const core::Json* options = reader.optional_array("providerOptions")) {
    // A bad selection returns at once, with its path under providerOptions.
    auto selections =
        VZ_TRY(domain::read_chat_provider_option_selections(*options, reader.member_path("providerOptions")));
    setup.provider_options = std::move(selections);
  }
  // Without a readable mode the default AcceptEdits stays in `setup`; it is finish() below that
  // keeps such a setup from being returned.
  if (auto mode = reader.nested<domain::ChatRunMode>("mode", domain::read_chat_run_mode)) setup.mode = *mode;
  VZ_TRY(reader.finish(core::UnknownMembers::Refuse));
  return setup;
}

std::optional<std::string> chat_thread_setup_key(AgentEngine engine) {
  std::optional<std::string_view> key = chat_provider_key(engine);
  if (!key) return std::nullopt;
  return std::string(kSetupKeyPrefix) + std::string(*key);
}

DbResult<std::optional<StoredChatThreadSetup>> load_chat_thread_setup(const Database& database, AgentEngine engine) {
  // Only the refusal matters here. Once it has passed, the key on the next line has a value, as
  // both go by chat_provider_key.
  VZ_TRY(require_provider_key(engine));
  const std::string key = *chat_thread_setup_key(engine);
  ConnectionGuard reader = VZ_TRY(database.read_lock());
  std::optional<StoredDocument> row = VZ_TRY(read_document_within(*reader, key, kMaxChatThreadSetupBytes));
  // From here on an unusable row gives none, while failures of the database itself have already
  // returned as errors above.
  if (!row || row->version != kChatThreadSetupRowVersion) return std::nullopt;
  auto json = core::parse_json(row->text);
  if (!json) return std::nullopt;
  auto setup = read_stored_chat_thread_setup(*json);
  if (!setup) return std::nullopt;
  return std::move(*setup);
}

DbResult<void> save_chat_thread_setup(const Database& database, AgentEngine engine,
                                      const StoredChatThreadSetup& setup) {
  VZ_TRY(require_provider_key(engine));
  const std::string key = *chat_thread_setup_key(engine);
  std::string text;
  // The JSON library throws on text it cannot write (invalid UTF-8).
  try {
    text = core::write_json(to_json(setup));
  } catch (const std::exception& error) {
    return std::unexpected(AppError::serialization(error.what()));
  }
  // Counts the bytes of the JSON, not of the model name alone. It is the same cap the load passes
  // on, so a setup that is accepted here is not too long to be read back.
  if (text.size() > kMaxChatThreadSetupBytes) {
    return std::unexpected(AppError::invalid_request("The chat setup is too large to remember."));
  }
  // Taken only after the text is built and checked, so the writer is not held during serialization
  // or for a setup that is refused.
  ConnectionGuard writer = VZ_TRY(database.lock());
  return save_settings_document(*writer, key, kChatThreadSetupRowVersion, text);
}

DbResult<AgentEngine> load_last_chat_provider(const Database& database) {
  ConnectionGuard reader = VZ_TRY(database.read_lock());
  // Keeps the version check and the read of the value on one snapshot of the database.
  Transaction transaction = VZ_TRY(Transaction::begin(*reader, TransactionKind::Deferred));
  const AgentEngine engine = VZ_TRY(read_last_provider(*reader));
  VZ_TRY(transaction.commit());
  return engine;
}

DbResult<void> save_last_chat_provider(const Database& database, AgentEngine engine) {
  const std::string_view key = VZ_TRY(require_provider_key(engine));
  ConnectionGuard writer = VZ_TRY(database.lock());
  // Takes the write lock at the start, so no other connection can change the schema version
  // between the check and the upsert.
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  VZ_TRY(write_last_provider(*writer, key));
  return transaction.commit();
}

boost::asio::awaitable<DbResult<std::optional<StoredChatThreadSetup>>> load_chat_thread_setup(
    PersistenceService service, AgentEngine engine) {
  // The engine is captured by value, as the closure runs through the service and not in this call.
  // The Database argument selects the blocking overload.
  auto body = [engine](const Database& database) { return load_chat_thread_setup(database, engine); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> save_chat_thread_setup(PersistenceService service, AgentEngine engine,
                                                              StoredChatThreadSetup setup) {
  // The setup is moved into the closure, which then owns it for as long as the service needs to
  // run the save.
  auto body = [engine, setup = std::move(setup)](const Database& database) {
    return save_chat_thread_setup(database, engine, setup);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<AgentEngine>> load_last_chat_provider(PersistenceService service) {
  auto body = [](const Database& database) { return load_last_chat_provider(database); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<void>> save_last_chat_provider(PersistenceService service, AgentEngine engine) {
  auto body = [engine](const Database& database) { return save_last_chat_provider(database, engine); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
