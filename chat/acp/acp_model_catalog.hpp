#pragma once

// The models a chat's model picker offers (views/chat_provider_models.hpp),
// by the protocol agent's kind. Cursor's catalog is refreshed from a
// short-lived agent program at most once a minute.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_directory.hpp"
#include "chat/acp/acp_session.hpp"
#include "chat/service/views/chat_provider_models.hpp"
#include "chat/service/views/chat_provider_view.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/chat/acp_model_catalog_store.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::chat {

class ChatAcpRuntime;

inline constexpr std::chrono::seconds kCursorDiscoveryInterval{60};

// "cursor", "grok", "opencode".
std::string_view acp_catalog_name(acp::AcpAgentKind kind);
// "auto" for Cursor and OpenCode, "grok-build" for Grok.
std::string_view acp_automatic_model_id(acp::AcpAgentKind kind);

// "Automatic" first, then the stored models but the automatic id (and, for
// Cursor, "default").
std::vector<ChatProviderModel> acp_models_view(acp::AcpAgentKind kind,
                                               const std::vector<persistence::StoredAcpModel>& stored);
// The stored catalog as a list; an unreadable one counts as empty.
boost::asio::awaitable<std::vector<ChatProviderModel>> load_acp_models_view(persistence::PersistenceService persistence,
                                                                            acp::AcpAgentKind kind);
// Replaces the kind's stored catalog; a failure is logged, not reported.
boost::asio::awaitable<void> remember_reported_models(persistence::PersistenceService persistence,
                                                      acp::AcpAgentKind kind,
                                                      std::vector<persistence::StoredAcpModel> models);

// What listing a provider's models needs. Without a backend or a working
// directory Cursor's catalog is never refreshed.
struct ProviderModelsContext {
  std::shared_ptr<persistence::PersistenceService> persistence;
  std::shared_ptr<agents::ProviderProcessBackend> backend;
  std::optional<agents::ProviderWorkingDirectory> working_directory;
  std::shared_ptr<ChatAcpRuntime> runtime;
  acp::AcpSessionContext session_context;
};

// The models of a provider; never fails.
boost::asio::awaitable<std::vector<ChatProviderModel>> list_provider_models(ProviderModelsContext context,
                                                                            ChatProviderView provider);

}  // namespace vz::chat
