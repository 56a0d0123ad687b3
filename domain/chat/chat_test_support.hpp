#pragma once

// Builders shared by the chat model's tests.

#include <expected>
#include <string>
#include <string_view>

#include "domain/chat/chat_settings.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain::chat_testing {

// The refusal sentence of a failed result, or "ok".
template <typename T>
std::string outcome(const std::expected<T, AppError>& result) {
  if (result) return "ok";
  return std::string(result.error().sentence());
}

inline core::Uuid id_from(std::string_view text) { return core::Uuid::parse(text).value(); }

inline ChatItem item(std::string id, ChatItemKind kind, std::string text, std::int64_t at = 1000) {
  ChatItem out;
  out.id = std::move(id);
  out.kind = kind;
  out.text = std::move(text);
  out.created_at_unix_ms = at;
  return out;
}

// A general chat with a fixed id, created at 1000.
inline ChatThread general_chat(AgentEngine provider = AgentEngine::ClaudeCode) {
  ChatThread thread = ChatThread::new_general(provider, std::nullopt, 1000);
  thread.id = id_from("6f1c1a52-3d3e-4b8a-9c55-2d4f0e7a1b01");
  return thread;
}

inline AgentChatProfile agent_profile(AgentEngine engine = AgentEngine::ClaudeCode) {
  AgentChatProfile profile;
  profile.id = id_from("0b7d3c9e-8a41-4f2b-a6d1-5c3e2f1a9b02");
  profile.created_at_unix_ms = 500;
  profile.engine = engine;
  profile.places = {"/home/ada/work", "/home/ada/notes", "/srv/data"};
  return profile;
}

}  // namespace vz::domain::chat_testing
