#pragma once

// What each engine accepts for a chat: run modes, plan mode, models and
// engine options, and the two normalizers that turn whatever a chat or an
// Agent profile holds into what the engine takes. Every settings operation
// and the Agent defaults go through them, so a stored chat never holds a
// model or option its engine would refuse.
//
// Also the vocabulary shared with the Agent profile: ChatRunMode and
// ChatProviderOptionSelection. This header stays free of the chat thread so
// that the profile can include it cheaply.
//
// Plain values and pure functions; any thread may call them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

// How far the agent of a turn may act. JSON: "acceptEdits", "fullAccess", "readOnly".
enum class ChatRunMode : std::uint8_t {
  AcceptEdits,  // may edit files; the default of every new chat
  FullAccess,   // may act without asking
  ReadOnly,     // may only read
};

std::string_view chat_run_mode_name(ChatRunMode mode);
core::Json to_json(ChatRunMode mode);
std::expected<ChatRunMode, core::JsonError> read_chat_run_mode(const core::Json& value, const std::string& path = "$");
VZ_DESCRIBED(ChatRunMode);

// An engine option's value: a JSON boolean or a JSON string.
using ChatProviderOptionValue = std::variant<bool, std::string>;

// One selected engine option, such as {"id":"effort","value":"high"}.
struct ChatProviderOptionSelection {
  std::string id;
  ChatProviderOptionValue value;

  friend bool operator==(const ChatProviderOptionSelection&, const ChatProviderOptionSelection&) = default;
};

core::Json to_json(const ChatProviderOptionValue& value);
core::Json to_json(const ChatProviderOptionSelection& selection);
VZ_DESCRIBED(ChatProviderOptionSelection);
// Tries the boolean first, then the string; anything else is refused.
std::expected<ChatProviderOptionValue, core::JsonError> read_chat_provider_option_value(const core::Json& value,
                                                                                        const std::string& path = "$");
// Both members required; other members refused.
std::expected<ChatProviderOptionSelection, core::JsonError> read_chat_provider_option_selection(
    const core::Json& value, const std::string& path = "$");
std::expected<std::vector<ChatProviderOptionSelection>, core::JsonError> read_chat_provider_option_selections(
    const core::Json& value, const std::string& path = "$");

// The engines that can run a chat: claude-code, codex, open-code, cursor, grok.
bool is_chat_engine(AgentEngine engine);
// Plan mode is offered exactly by the chat engines.
bool offers_plan_mode(AgentEngine engine);
// Every run mode on the chat engines except fullAccess on codex; none elsewhere.
bool run_mode_available(AgentEngine engine, ChatRunMode mode);

// The model if `engine` accepts it exactly as given, else nothing. claude-code
// and codex take the identifiers of their catalogs; open-code, cursor and grok
// any identifier of 1 to 256 characters without control or white-space
// characters; other engines none.
std::optional<std::string> normalized_provider_model(AgentEngine engine, const std::optional<std::string>& model);

// The options `engine` takes for the (already normalized) model: claude-code
// and codex get exactly one effort selection (the first matching selection's
// value when it is an allowed effort word, else the engine's default); cursor
// keeps the whole list when it is a well-formed Cursor selection list, else
// nothing; other engines nothing.
std::vector<ChatProviderOptionSelection> normalized_provider_options(
    AgentEngine engine, const std::optional<std::string>& model,
    const std::vector<ChatProviderOptionSelection>& selections);

// The provider defaults of an Agent profile brought within its engine: the
// model normalized first, then the options for that model. The profile's
// `normalize_agent_profile_provider_defaults` is this applied to its engine,
// default model and default provider options. Never fails.
void normalize_provider_defaults(AgentEngine engine, std::optional<std::string>& default_model,
                                 std::vector<ChatProviderOptionSelection>& default_provider_options);

}  // namespace vz::domain
