#pragma once

// The record of one standing Agent: identity and engine, the name and brief
// the user gave it, its face, the defaults its chats start with, the folders
// it may work in, its memory budget, the plugins it may not use, how it
// reflects after a turn and whether it may schedule routines and message
// other Agents. The agent store keeps it as a JSON document.
//
// Every operation is a plain function on values (no storage, clock or file
// system); any thread may call them. Failures are invalid-request errors with
// one fixed sentence each.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_avatar.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/chat/chat_settings.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

struct AgentSummary;

// What happens to memory after a turn. JSON: "ask", "auto", "off".
enum class AgentReflectionMode : std::uint8_t { Ask, Auto, Off };

std::string_view agent_reflection_mode_name(AgentReflectionMode mode);
VZ_DESCRIBED(AgentReflectionMode);

inline constexpr std::size_t kAgentNameMaxGraphemes = 80;
inline constexpr std::size_t kAgentBriefMaxGraphemes = 4'000;
inline constexpr std::size_t kAgentModelMaxGraphemes = 256;
inline constexpr std::size_t kAgentProviderOptionsMax = 32;
inline constexpr std::size_t kAgentProviderOptionValueMaxGraphemes = 256;

struct AgentProfileWire;

struct AgentProfile {
  core::Uuid id{};
  std::string name{};
  AgentEngine engine = AgentEngine::ClaudeCode;
  std::string brief{};  // may span lines; never trimmed
  std::optional<AgentAvatarChoice> avatar{};
  std::int64_t created_at_unix_ms = 0;
  std::optional<ChatRunMode> default_mode{};
  bool default_plan = false;
  std::optional<std::string> default_model{};
  std::vector<ChatProviderOptionSelection> default_provider_options{};
  std::vector<std::string> places{};  // normalized, unique
  std::optional<std::uint64_t> memory_budget{};
  std::vector<std::string> disabled_plugin_ids{};  // sorted, unique
  AgentReflectionMode reflection_mode = AgentReflectionMode::Ask;
  bool allow_agent_scheduling = true;
  bool allow_agent_messaging = true;

  // A new Agent's profile: the name trimmed, every other field at its
  // new-Agent value, then validated.
  static std::expected<AgentProfile, AppError> create(const core::Uuid& id, std::string_view name, AgentEngine engine,
                                                      std::string brief, std::int64_t created_at_unix_ms);
  // The first failing rule, in a fixed order (creation time, name, brief,
  // face, places, plugin opt-outs, memory budget, model, options, engine).
  static std::expected<void, AppError> validate(const AgentProfile& profile);
  // Trims, normalizes places (expanding "~" against `home`) and plugin
  // opt-outs, brings the chat defaults within the engine, then validates.
  static std::expected<AgentProfile, AppError> normalize_and_validate(AgentProfile profile,
                                                                      const std::optional<std::string_view>& home);
  // A stored profile as read; older profiles list granted plugins instead
  // of opt-outs.
  static std::expected<AgentProfile, AppError> from_wire(AgentProfileWire wire,
                                                         const std::optional<std::string_view>& home);
  static std::expected<void, AppError> validate_engine_capabilities(const AgentProfile& profile);
  // The rail's row. Never fails.
  static AgentSummary summary(const AgentProfile& profile);

  friend bool operator==(const AgentProfile&, const AgentProfile&) = default;
};

// Brings the profile's default model, then its default options for that
// model, within what its engine accepts. Never fails.
void normalize_agent_profile_provider_defaults(AgentProfile& profile);

// What the profile's chats take from it. A profile that does not validate
// gives its own failure, so chats are only ever built from valid profiles.
std::expected<AgentChatProfile, AppError> agent_chat_profile(const AgentProfile& profile);

// The form in which a stored profile is read: every key but `id`, `name` and
// `createdAtUnixMs` may be missing, and `enabledPluginIDs` (the older form of
// plugin grants) is read but never written.
struct AgentProfileWire {
  core::Uuid id{};
  std::string name{};
  AgentEngine engine = AgentEngine::ClaudeCode;
  std::string brief{};
  std::optional<AgentAvatarChoice> avatar{};
  std::int64_t created_at_unix_ms = 0;
  std::optional<ChatRunMode> default_mode{};
  bool default_plan = false;
  std::optional<std::string> default_model{};
  std::vector<ChatProviderOptionSelection> default_provider_options{};
  std::vector<std::string> places{};
  std::optional<std::uint64_t> memory_budget{};
  std::optional<std::vector<std::string>> disabled_plugin_ids{};
  std::optional<std::vector<std::string>> enabled_plugin_ids{};
  AgentReflectionMode reflection_mode = AgentReflectionMode::Ask;
  bool allow_agent_scheduling = true;
  bool allow_agent_messaging = true;
};

// 1 to `max_graphemes` grapheme clusters of UTF-8 without control characters.
bool valid_single_line_text(std::string_view text, std::size_t max_graphemes);

// At most 32 selections with valid, unique ids and string values of 1 to 256
// clusters on one line.
std::expected<void, AppError> validate_provider_options(const std::vector<ChatProviderOptionSelection>& options);

// The sixteen members in declared order; "avatar" left out when absent, the
// other absent values written as null.
core::Json to_json(const AgentProfile& profile);
// Strict: unknown and repeated keys refused, nulls taken for optional values.
std::expected<AgentProfileWire, core::JsonError> read_agent_profile_wire(const core::Json& value,
                                                                         const std::string& path = "$");

// An agent record of the older application, as the profile import plans it.
struct ImportedAgentRecord {
  core::Uuid id{};
  AgentEngine engine = AgentEngine::ClaudeCode;  // see agent_engine_from_legacy_id
  std::string name{};
  std::string brief{};
  std::int64_t created_at_unix_ms = 0;
  std::optional<std::uint64_t> memory_budget{};
  AgentReflectionMode reflection_mode = AgentReflectionMode::Ask;
  bool allow_agent_scheduling = true;
  bool allow_agent_messaging = true;
  std::vector<std::string> disabled_plugin_ids{};
  bool plan = false;
  std::optional<ChatRunMode> mode{};
  std::optional<std::string> model{};
};

// The engine of an older engine id ("claude", "copilot", "shell" ...).
std::optional<AgentEngine> agent_engine_from_legacy_id(std::string_view legacy_id);

// The profile an imported record becomes (no face, places or options), validated.
std::expected<AgentProfile, AppError> profile_from_imported_record(const ImportedAgentRecord& record);

}  // namespace vz::domain
