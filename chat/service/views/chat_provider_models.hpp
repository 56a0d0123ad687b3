#pragma once

// The models a chat's model picker offers. Claude Code and Codex carry a
// built-in list; Cursor, Grok and OpenCode show what their agents reported,
// remembered per agent as the settings document "acp-models:<name>", after
// a synthetic "Automatic" entry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/service/views/chat_provider_view.hpp"
#include "domain/agent/agent_engine.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/chat/acp_model_catalog_store.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::chat {

struct ChatProviderModel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::vector<core::Json> config_options;
  friend bool operator==(const ChatProviderModel&, const ChatProviderModel&) = default;
};

// {"id", "name", "description" (null when absent), "configOptions" (only
// when there are options)}.
VZ_DESCRIBED(ChatProviderModel);
core::Json to_json(const ChatProviderModel& model);

// The built-in list of Claude Code or Codex; empty for the others.
std::vector<ChatProviderModel> static_models(ChatProviderView provider);

// Of a protocol engine (Cursor, Grok, OpenCode): "cursor", "grok",
// "opencode".
std::string_view protocol_catalog_name(domain::AgentEngine engine);
// "auto" for Cursor and OpenCode, "grok-build" for Grok.
std::string_view protocol_automatic_model_id(domain::AgentEngine engine);
// "Automatic" first, then the stored models but the automatic id (and, for
// Cursor, "default").
std::vector<ChatProviderModel> protocol_models_view(domain::AgentEngine engine,
                                                    const std::vector<persistence::StoredAcpModel>& stored);
// The stored catalog as a list; an unreadable one counts as empty.
boost::asio::awaitable<std::vector<ChatProviderModel>> load_protocol_models_view(
    persistence::PersistenceService persistence, domain::AgentEngine engine);

}  // namespace vz::chat
