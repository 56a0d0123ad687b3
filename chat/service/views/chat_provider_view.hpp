#pragma once

// The chat engines as the window and the companion name them.
//
//   "claude"   claude-code      "grok"      grok
//   "codex"    codex            "opencode"  open-code
//   "cursor"   cursor
//
// No other engine has a provider name. Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/agent/agent_engine.hpp"
#include "libs/core/json/json.hpp"

namespace vz::chat {

enum class ChatProviderView : std::uint8_t { Claude, Codex, Cursor, Grok, OpenCode };

std::string_view chat_provider_view_name(ChatProviderView provider);
domain::AgentEngine chat_engine_of(ChatProviderView provider);
// None for an engine that cannot chat.
std::optional<ChatProviderView> chat_provider_view_of(domain::AgentEngine engine);

core::Json to_json(ChatProviderView provider);
// One of the five texts exactly (case matters), or an object with one of
// them as its only key and null as its value. An unknown text fails with
// the five texts listed; a non-null value in the object form is a type error.
std::expected<ChatProviderView, core::JsonError> read_chat_provider_view(const core::Json& value,
                                                                         const std::string& path = "$");

}  // namespace vz::chat
