#pragma once

// What the next new general chat starts with: the setup last chosen with
// each chat provider (model, provider options, run mode) and which provider
// was chosen last.
//
// A setup is the settings document "chat-thread-setup:<provider key>" (row
// version 1, text at most 16,384 bytes); the last provider is the row
// 'last_provider' of `chat_archive_metadata`. Provider keys are "claude",
// "codex", "opencode", "cursor" and "grok" (not the engines' JSON ids).
//
// An unusable stored setup (another row version, too long, unparsable)
// reads as none and stays where it is until the next save; nothing is set
// aside, reported or logged. A setup row written by a newer build is
// read-only: saving over it is refused with UnsupportedSchema, as every
// settings document's save is, instead of silently keeping the newer row.
//
// The `Database` functions take their connection themselves and block.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::size_t kMaxChatThreadSetupBytes = 16'384;

// The remembered setup of one chat provider, as the store keeps it under
// "chat-thread-setup:<provider key>": "model" (only when present),
// "providerOptions" (only when not empty), "mode". The adoption of the
// older application's setups writes the same record
// (import/document_adoption.hpp).
struct StoredChatThreadSetup {
  std::optional<std::string> model;
  std::vector<domain::ChatProviderOptionSelection> provider_options;
  domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits;
};
core::Json to_json(const StoredChatThreadSetup& setup);

// The provider key of a chat engine's setup document ("claude", "codex",
// "opencode", "cursor", "grok"); none for an engine without chat.
std::optional<std::string_view> chat_provider_key(domain::AgentEngine engine);

// Strict: `mode` required, no other member than the three, a null model
// reads as none.
std::expected<StoredChatThreadSetup, core::JsonError> read_stored_chat_thread_setup(const core::Json& value);

// "chat-thread-setup:" and the provider key.
std::optional<std::string> chat_thread_setup_key(domain::AgentEngine engine);

// Each refuses an engine that cannot chat first ("The selected provider
// does not support chat.").
DbResult<std::optional<StoredChatThreadSetup>> load_chat_thread_setup(const Database& database,
                                                                      domain::AgentEngine engine);
// "The chat setup is too large to remember." for JSON over 16,384 bytes.
DbResult<void> save_chat_thread_setup(const Database& database, domain::AgentEngine engine,
                                      const StoredChatThreadSetup& setup);

// claude-code when none is stored. A chat archive of a newer build is
// UnsupportedSchema; a stored value that is not a provider key
// PersistedDataInvalid.
DbResult<domain::AgentEngine> load_last_chat_provider(const Database& database);
DbResult<void> save_last_chat_provider(const Database& database, domain::AgentEngine engine);

boost::asio::awaitable<DbResult<std::optional<StoredChatThreadSetup>>> load_chat_thread_setup(
    PersistenceService service, domain::AgentEngine engine);
boost::asio::awaitable<DbResult<void>> save_chat_thread_setup(PersistenceService service, domain::AgentEngine engine,
                                                              StoredChatThreadSetup setup);
boost::asio::awaitable<DbResult<domain::AgentEngine>> load_last_chat_provider(PersistenceService service);
boost::asio::awaitable<DbResult<void>> save_last_chat_provider(PersistenceService service, domain::AgentEngine engine);

}  // namespace vz::persistence
