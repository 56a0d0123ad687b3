#pragma once

// Agent and routine chats and the engine settings of a chat.
//
// The constructors and settings operations are ChatThread members (declared
// in chat_thread.hpp, defined in chat_settings.cpp). Each settings operation
// works on a copy, validates it whole and only then replaces the thread, so a
// failure leaves the thread unchanged.
//
// A chat's provider is always a chat engine. When an Agent moves to an engine
// that cannot chat, its chats keep the chat engine they had (and the Agent's
// other defaults still apply) instead of taking an engine no chat list shows.
//
// Plain values and pure functions; any thread may call them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

// What a chat takes from its Agent's profile: identity, engine, granted
// places and the chat defaults. The caller fills it from a profile that has
// passed AgentProfile::validate (whose failure it returns first), so these
// operations see only valid profiles.
struct AgentChatProfile {
  core::Uuid id;
  std::int64_t created_at_unix_ms = 0;
  AgentEngine engine = AgentEngine::ClaudeCode;
  std::vector<std::string> places;  // normalized, in the profile's order
  std::optional<ChatRunMode> default_mode;
  bool default_plan = false;
  std::optional<std::string> default_model;
  std::vector<ChatProviderOptionSelection> default_provider_options;

  friend bool operator==(const AgentChatProfile&, const AgentChatProfile&) = default;
};

// The resolved places of an Agent chat must be drawn from the profile's
// places, in the profile's order, each a valid absolute non-root path given
// once. An empty list always passes.
std::expected<void, AppError> validate_resolved_profile_places(const std::vector<std::string>& profile_places,
                                                               const std::vector<std::string>& resolved_places);

}  // namespace vz::domain
