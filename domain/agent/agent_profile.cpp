/*
 * Builds, repairs, checks and converts Agent profiles. Wire profiles from storage or older
 * releases go through from_wire, which settles the plugin opt-outs, and then
 * normalize_and_validate, which cleans the fields before validate has the last word. New and
 * imported profiles get lighter preparation and the same final check. One table of engine
 * abilities drives both the repair and the refusal of unsupported defaults, so the two agree. A
 * field added to the profile needs its place in the shared record description and in from_wire.
 */
#include "domain/agent/agent_profile.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "domain/agent/agent_places.hpp"
#include "domain/record_codecs.hpp"
#include "domain/shell/workspace_summary.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

// The stored names of the modes. The record description, the described codec and
// agent_reflection_mode_name all use this table.
constexpr std::array<std::pair<AgentReflectionMode, std::string_view>, 3> kReflectionModes{{
    {AgentReflectionMode::Ask, "ask"},
    {AgentReflectionMode::Auto, "auto"},
    {AgentReflectionMode::Off, "off"},
}};

// The plugins of the older releases, in their catalogue order. A profile
// that listed grants gets the others of this list as opt-outs.
constexpr std::array<std::string_view, 26> kLegacyPluginIds{
    "x",          "diruru",     "vidiq",     "higgsfield", "fal",     "youtube", "github", "linear",     "stripe",
    "revenuecat", "cloudflare", "gmail",     "supabase",   "vercel",  "shopify", "slack",  "notion",     "sentry",
    "resend",     "metaads",    "googleads", "ryze",       "blender", "unreal",  "unity",  "quickbooks",
};

struct LegacyEngine {
  std::string_view legacy_id;
  AgentEngine engine;
};

// Ids of the older releases, kept apart from the current ones because five of them differ:
// "claude", "copilot", "opencode", "deepseek" and "shell".
constexpr LegacyEngine kLegacyEngines[] = {
    {"claude", AgentEngine::ClaudeCode},
    {"codex", AgentEngine::Codex},
    {"cursor", AgentEngine::Cursor},
    {"gemini", AgentEngine::Gemini},
    {"copilot", AgentEngine::GitHubCopilot},
    {"droid", AgentEngine::Droid},
    {"opencode", AgentEngine::OpenCode},
    {"deepseek", AgentEngine::DeepSeek},
    {"grok", AgentEngine::Grok},
    {"kimi", AgentEngine::Kimi},
    {"amp", AgentEngine::Amp},
    {"antigravity", AgentEngine::Antigravity},
    {"aider", AgentEngine::Aider},
    {"muse", AgentEngine::Muse},
    {"shell", AgentEngine::Terminal},
};

// What the chat defaults of each engine may hold.
struct EngineDefaults {
  // These initial values match the default case of defaults_of: full access, but no plan, model or
  // options.
  bool full_access = true;
  bool plan = false;
  bool model_and_options = false;
};

// Codex is the one engine without full access and Claude Code the one with plan mode. An engine
// without a case of its own, such as Gemini or Terminal, may store neither a model nor provider
// options.
EngineDefaults defaults_of(AgentEngine engine) {
  switch (engine) {
    case AgentEngine::ClaudeCode:
      return {.full_access = true, .plan = true, .model_and_options = true};
    case AgentEngine::Codex:
      return {.full_access = false, .plan = false, .model_and_options = true};
    case AgentEngine::OpenCode:
    case AgentEngine::Cursor:
    case AgentEngine::Grok:
      return {.full_access = true, .plan = false, .model_and_options = true};
    default:
      return {.full_access = true, .plan = false, .model_and_options = false};
  }
}

// An empty brief passes. Tab, line feed and carriage return are the only control characters
// allowed, as a brief may span lines.
bool valid_brief(std::string_view brief) {
  if (!core::is_valid_utf8(brief) || !core::grapheme_count_at_most(brief, kAgentBriefMaxGraphemes)) return false;
  // The callback has no way to stop the walk, so the finding is kept in a flag.
  bool ok = true;
  core::for_each_scalar(brief, [&](char32_t c) {
    if (core::is_control(c) && c != U'\t' && c != U'\n' && c != U'\r') ok = false;
  });
  return ok;
}

std::expected<void, AppError> validate_places(const std::vector<std::string>& places) {
  if (places.size() > kMaxAgentPlaces)
    return std::unexpected(AppError::invalid_request("An agent may grant at most 64 places."));
  // Without a home: a stored "~" place is refused, as it cannot be resolved.
  auto normalized = VZ_TRY(normalize_agent_places(places, std::nullopt));
  // Compares order and spelling as well as content, so `/home/ada/` is refused although it names
  // the same folder as `/home/ada`.
  if (normalized != places) {
    return std::unexpected(AppError::invalid_request("Agent place grants must be normalized and unique."));
  }
  return {};
}

std::expected<void, AppError> validate_opt_outs(const std::vector<std::string>& ids) {
  // Checked ahead of normalize_plugin_grants, which has the same limit but words its refusal for
  // grants and not for opt-outs.
  if (ids.size() > kMaxPluginGrants)
    return std::unexpected(AppError::invalid_request("An agent may disable at most 64 plugins."));
  auto normalized = VZ_TRY(normalize_plugin_grants(ids));
  if (normalized != ids) {
    return std::unexpected(AppError::invalid_request("Agent plugin opt-outs must be sorted and unique."));
  }
  return {};
}

// Lowers unsupported defaults instead of refusing them. After a switch from Claude Code to Codex,
// full access becomes AcceptEdits and plan is turned off, while the model and options stay. After
// a switch to Gemini full access stays, but plan, model and options are cleared.
void bring_within_engine(AgentProfile& profile) {
  const EngineDefaults allowed = defaults_of(profile.engine);
  if (!allowed.full_access && profile.default_mode == ChatRunMode::FullAccess) {
    profile.default_mode = ChatRunMode::AcceptEdits;
  }
  if (!allowed.plan) profile.default_plan = false;
  if (!allowed.model_and_options) {
    profile.default_model.reset();
    profile.default_provider_options.clear();
  }
}

// The opt-outs of a wire profile: given directly, or derived from the older
// list of granted plugins.
std::expected<std::vector<std::string>, AppError> opt_outs_of(AgentProfileWire& wire) {
  // A direct list wins even when it is empty, and the older list is then ignored. Both lists are
  // moved from, so the wire profile must not be asked for them again.
  if (wire.disabled_plugin_ids) return normalize_plugin_grants(std::move(*wire.disabled_plugin_ids));
  // An empty older list counts like a missing one: it opts out of nothing, not of the whole
  // catalogue.
  if (!wire.enabled_plugin_ids || wire.enabled_plugin_ids->empty()) return std::vector<std::string>{};
  auto granted = VZ_TRY(normalize_plugin_grants(std::move(*wire.enabled_plugin_ids)));
  std::vector<std::string> opt_outs;
  // Grants of "github" and "slack" leave the other 24 catalogue ids as opt-outs. A granted id
  // outside the catalogue has no effect. The result is in catalogue order, starting with "x", so
  // it still has to be sorted by normalize_and_validate.
  for (std::string_view id : kLegacyPluginIds) {
    // The binary search relies on the byte order that normalize_plugin_grants has just produced.
    if (!std::binary_search(granted.begin(), granted.end(), id)) opt_outs.emplace_back(id);
  }
  return opt_outs;
}

namespace codec = core::codec;

// A stored profile and the wire form it is read as share their members;
// the wire form also takes the older list of granted plugins. Written, the
// avatar is left out when there is none. Read, members that older profiles
// lack take their defaults (null refused), and the avatar, default mode,
// model, memory budget and plugin lists may also be null.
template <typename Profile, typename... Extra>
constexpr auto profile_record(Extra... extra) {
  // Writing and reading share this one list of members, so a field added here reaches both. The
  // extra fields are placed after the opt-outs.
  return codec::record<Profile>(
      "struct AgentProfileWire", codec::field("id", &Profile::id), codec::field("name", &Profile::name),
      codec::field("engine", &Profile::engine, codecs::kAgentEngine).defaulted(),
      codec::field("brief", &Profile::brief).defaulted(),
      codec::field("avatar", &Profile::avatar, codecs::kAgentAvatar).omit_when_empty(),
      codec::field("createdAtUnixMs", &Profile::created_at_unix_ms),
      codec::field("defaultMode", &Profile::default_mode, codec::via<ChatRunMode>(read_chat_run_mode)),
      codec::field("defaultPlan", &Profile::default_plan).defaulted(),
      codec::field("defaultModel", &Profile::default_model),
      codec::field("defaultProviderOptions", &Profile::default_provider_options,
                   codec::array_of(codec::via<ChatProviderOptionSelection>(read_chat_provider_option_selection)))
          .defaulted(),
      codec::field("places", &Profile::places).defaulted(), codec::field("memoryBudget", &Profile::memory_budget),
      codec::field("disabledPluginIDs", &Profile::disabled_plugin_ids), extra...,
      codec::field("reflectionMode", &Profile::reflection_mode, codec::enumeration(kReflectionModes)).defaulted(),
      codec::field("allowAgentScheduling", &Profile::allow_agent_scheduling).defaulted(),
      codec::field("allowAgentMessaging", &Profile::allow_agent_messaging).defaulted());
}

constexpr auto kReflectionModeCodec = codec::enumeration(kReflectionModes);
// Used for writing. It has no field for the older grants, so a profile that is read with them is
// written back with opt-outs only.
constexpr auto kProfile = profile_record<AgentProfile>();
// Used for reading, and the only one of the two that knows "enabledPluginIDs".
constexpr auto kWire =
    profile_record<AgentProfileWire>(codec::field("enabledPluginIDs", &AgentProfileWire::enabled_plugin_ids));

}  // namespace

VZ_DESCRIBE(kReflectionModeCodec)

std::string_view agent_reflection_mode_name(AgentReflectionMode mode) {
  return core::enum_name(mode, core::EnumNames<AgentReflectionMode>(kReflectionModes));
}

// Tabs and line breaks count as control characters and are refused. The length is in graphemes, so
// a letter with a combining accent counts once. Surrounding spaces are accepted here; callers that
// forbid them check separately.
bool valid_single_line_text(std::string_view text, std::size_t max_graphemes) {
  if (text.empty() || !core::is_valid_utf8(text) || core::has_control(text)) return false;
  return core::grapheme_count_at_most(text, max_graphemes);
}

std::expected<void, AppError> validate_provider_options(const std::vector<ChatProviderOptionSelection>& options) {
  if (options.size() > kAgentProviderOptionsMax) {
    return std::unexpected(AppError::invalid_request("An agent may store at most 32 provider options."));
  }
  // Holds views of the ids in `options`, which stays unchanged during the loop.
  std::set<std::string_view> seen;
  for (const ChatProviderOptionSelection& option : options) {
    const auto* text = std::get_if<std::string>(&option.value);
    // Only text values have a rule to meet; a value of another type passes as it is.
    const bool value_ok = text == nullptr || valid_single_line_text(*text, kAgentProviderOptionValueMaxGraphemes);
    // A repeated id is refused even if both values are equal, since a reader could not tell which
    // one counts. Ids that differ in case are distinct.
    if (!valid_identifier(option.id) || !seen.insert(option.id).second || !value_ok) {
      return std::unexpected(AppError::invalid_request("An agent provider option is invalid."));
    }
  }
  return {};
}

// Trims the name but takes the brief as given. Fields without a parameter keep the defaults of the
// type, and nothing is returned unless the whole profile passes.
std::expected<AgentProfile, AppError> AgentProfile::create(const core::Uuid& id, std::string_view name,
                                                           AgentEngine engine, std::string brief,
                                                           std::int64_t created_at_unix_ms) {
  AgentProfile profile;
  profile.id = id;
  profile.name = std::string(core::trim_white_space(name));
  profile.engine = engine;
  profile.brief = std::move(brief);
  profile.created_at_unix_ms = created_at_unix_ms;
  VZ_TRY(validate(profile));
  return profile;
}

// Checks without changing anything and stops at the first broken rule, so the order here decides
// which sentence the user sees. Lists must already be in canonical form; untidy input belongs in
// normalize_and_validate.
std::expected<void, AppError> AgentProfile::validate(const AgentProfile& profile) {
  if (profile.created_at_unix_ms < 0) {
    return std::unexpected(AppError::invalid_request("Agent creation time must not be negative."));
  }
  // Trimming only removes characters, so an equal size means that there was no surrounding white
  // space.
  if (core::trim_white_space(profile.name).size() != profile.name.size() ||
      !valid_single_line_text(profile.name, kAgentNameMaxGraphemes)) {
    return std::unexpected(AppError::invalid_request("Agent names must be 1 to 80 visible characters."));
  }
  if (!valid_brief(profile.brief)) {
    return std::unexpected(AppError::invalid_request("Agent briefs must be at most 4,000 visible characters."));
  }
  // Swatches count from zero, so the count itself is already out of range.
  if (profile.avatar && profile.avatar->swatch >= kAgentAvatarSwatchCount) {
    return std::unexpected(AppError::invalid_request("That agent face uses a colour this version does not have."));
  }
  VZ_TRY(validate_places(profile.places));
  VZ_TRY(validate_opt_outs(profile.disabled_plugin_ids));
  // An unset budget does not equal zero and passes; only an explicit zero is refused.
  if (profile.memory_budget == 0u) {
    return std::unexpected(AppError::invalid_request("Agent memory budgets must be positive character counts."));
  }
  if (profile.default_model && !valid_single_line_text(*profile.default_model, kAgentModelMaxGraphemes)) {
    return std::unexpected(AppError::invalid_request("The agent's default model identifier is invalid."));
  }
  VZ_TRY(validate_provider_options(profile.default_provider_options));
  return validate_engine_capabilities(profile);
}

// The strict counterpart of bring_within_engine: it reads the same abilities but reports a
// conflict instead of removing it. A mode other than full access is never the reason for a
// refusal.
std::expected<void, AppError> AgentProfile::validate_engine_capabilities(const AgentProfile& profile) {
  const EngineDefaults allowed = defaults_of(profile.engine);
  const bool refused =
      (!allowed.full_access && profile.default_mode == ChatRunMode::FullAccess) ||
      (!allowed.plan && profile.default_plan) ||
      (!allowed.model_and_options && (profile.default_model.has_value() || !profile.default_provider_options.empty()));
  if (refused) return std::unexpected(AppError::invalid_request("The agent defaults are not supported by its engine."));
  return {};
}

std::expected<AgentProfile, AppError> AgentProfile::normalize_and_validate(
    AgentProfile profile, const std::optional<std::string_view>& home) {
  // validate refuses surrounding white space, so it has to go before that call. A blank name
  // becomes empty and is then refused.
  profile.name = std::string(core::trim_white_space(profile.name));
  if (profile.default_model) {
    std::string model(core::trim_white_space(*profile.default_model));
    // A blank model means no choice, so it is unset; kept as an empty string it would fail
    // validation.
    if (model.empty()) {
      profile.default_model.reset();
    } else {
      profile.default_model = std::move(model);
    }
  }
  // The only step that uses the home. Stored "~" places become absolute here, and validate, which
  // has no home, can then accept them.
  auto places = VZ_TRY(normalize_agent_places(std::move(profile.places), home));
  profile.places = std::move(places);
  auto opt_outs = VZ_TRY(normalize_plugin_grants(std::move(profile.disabled_plugin_ids)));
  profile.disabled_plugin_ids = std::move(opt_outs);
  // Comes before validate, which would otherwise refuse a profile whose engine was changed under
  // its old defaults.
  bring_within_engine(profile);
  VZ_TRY(validate(profile));
  return profile;
}

// The home may be left out if no place starts with "~"; otherwise the call fails.
std::expected<AgentProfile, AppError> AgentProfile::from_wire(AgentProfileWire wire,
                                                              const std::optional<std::string_view>& home) {
  // Settles the two plugin lists first, since the profile has room only for the opt-outs. An
  // invalid plugin id therefore fails the call before a bad name or place is noticed.
  auto opt_outs = VZ_TRY(opt_outs_of(wire));
  AgentProfile profile{
      .id = wire.id,
      .name = std::move(wire.name),
      .engine = wire.engine,
      .brief = std::move(wire.brief),
      .avatar = wire.avatar,
      .created_at_unix_ms = wire.created_at_unix_ms,
      .default_mode = wire.default_mode,
      .default_plan = wire.default_plan,
      .default_model = std::move(wire.default_model),
      .default_provider_options = std::move(wire.default_provider_options),
      .places = std::move(wire.places),
      .memory_budget = wire.memory_budget,
      .disabled_plugin_ids = std::move(opt_outs),
      .reflection_mode = wire.reflection_mode,
      .allow_agent_scheduling = wire.allow_agent_scheduling,
      .allow_agent_messaging = wire.allow_agent_messaging,
  };
  return normalize_and_validate(std::move(profile), home);
}

// Copies the few fields that a list of Agents shows, with the brief as the purpose. Nothing is
// validated here.
AgentSummary AgentProfile::summary(const AgentProfile& profile) {
  return AgentSummary{
      .id = profile.id,
      .name = profile.name,
      .engine = profile.engine,
      .purpose = profile.brief,
      .avatar = profile.avatar,
      .created_at_unix_ms = profile.created_at_unix_ms,
  };
}

core::Json to_json(const AgentProfile& profile) { return kProfile.write(profile); }

std::expected<AgentProfileWire, core::JsonError> read_agent_profile_wire(const core::Json& value,
                                                                         const std::string& path) {
  return kWire.read(value, path);
}

// Takes the older ids only: "opencode" is found, while the current "open-code" is not. Ids such as
// "codex" are the same in both sets.
std::optional<AgentEngine> agent_engine_from_legacy_id(std::string_view legacy_id) {
  for (const auto& entry : kLegacyEngines) {
    if (entry.legacy_id == legacy_id) return entry.engine;
  }
  return std::nullopt;
}

// Fits an imported record to the profile rules field by field and does not use
// normalize_and_validate. Places, avatar and provider options are not set from the record, and no
// home is needed.
std::expected<AgentProfile, AppError> profile_from_imported_record(const ImportedAgentRecord& record) {
  AgentProfile profile;
  profile.id = record.id;
  profile.name = std::string(core::trim_white_space(record.name));
  profile.engine = record.engine;
  profile.brief = record.brief;
  profile.created_at_unix_ms = record.created_at_unix_ms;
  profile.memory_budget = record.memory_budget;
  profile.reflection_mode = record.reflection_mode;
  profile.allow_agent_scheduling = record.allow_agent_scheduling;
  profile.allow_agent_messaging = record.allow_agent_messaging;
  profile.disabled_plugin_ids = record.disabled_plugin_ids;
  // Sorting is enough for distinct ids. Repeats are not merged, so a record that lists "slack"
  // twice is refused by validate.
  std::sort(profile.disabled_plugin_ids.begin(), profile.disabled_plugin_ids.end());
  // Plan is dropped for the other engines, because validate would refuse the whole record over it.
  profile.default_plan = record.engine == AgentEngine::ClaudeCode && record.plan;
  profile.default_mode = record.mode;
  // The same lowering that bring_within_engine does, so an imported Codex Agent with full access
  // arrives with AcceptEdits.
  if (record.engine == AgentEngine::Codex && record.mode == ChatRunMode::FullAccess) {
    profile.default_mode = ChatRunMode::AcceptEdits;
  }
  // For an engine that is not a chat engine the recorded model is left out and the default stays
  // unset.
  if (is_chat_engine(record.engine)) profile.default_model = record.model;
  VZ_TRY(AgentProfile::validate(profile));
  return profile;
}

// Adjusts the model and options for the profile's engine, so the engine must be set before the
// call. The other rules are not checked again here.
void normalize_agent_profile_provider_defaults(AgentProfile& profile) {
  normalize_provider_defaults(profile.engine, profile.default_model, profile.default_provider_options);
}

std::expected<AgentChatProfile, AppError> agent_chat_profile(const AgentProfile& profile) {
  // Validates before copying, so a chat starts only from a profile that meets all the rules above.
  // Whether the places exist is not looked at.
  VZ_TRY(AgentProfile::validate(profile));
  return AgentChatProfile{
      .id = profile.id,
      .created_at_unix_ms = profile.created_at_unix_ms,
      .engine = profile.engine,
      .places = profile.places,
      .default_mode = profile.default_mode,
      .default_plan = profile.default_plan,
      .default_model = profile.default_model,
      .default_provider_options = profile.default_provider_options,
  };
}

}  // namespace vz::domain
