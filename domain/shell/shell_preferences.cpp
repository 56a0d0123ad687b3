#include "domain/shell/shell_preferences.hpp"

#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"

namespace vz::domain {
namespace {

constexpr std::string_view kPreferenceNames[] = {
    "schemaVersion",  "workMode",   "route",       "selectedWorkspaceId", "selectedAgentId",
    "sidebarVisible", "appearance", "zoomPercent", "terminalPreference",  "usageMeter",
    "darkTheme",      "lightTheme", "quitBehavior"};
// The array form may stop after "zoomPercent": the members after it all
// have defaults.
constexpr std::size_t kRequiredPositions = 8;

constexpr std::string_view kStoredV2Names[] = {"schemaVersion", "workMode",    "selectedWorkspaceId", "selectedAgentId",
                                               "appearance",    "zoomPercent", "terminalPreference"};
constexpr std::string_view kStoredV1Names[] = {"schemaVersion",   "workMode",   "selectedWorkspaceId",
                                               "selectedAgentId", "appearance", "zoomPercent"};

constexpr std::size_t kMaxDistributionBytes = 256;

bool is_control_character(unsigned char byte, unsigned char next) {
  if (byte < 0x20 || byte == 0x7F) return true;
  // U+0080..U+009F are encoded as C2 80..C2 9F.
  return byte == 0xC2 && next >= 0x80 && next <= 0x9F;
}

// The six members both stored forms share.
template <typename Stored>
void read_stored_common(core::JsonObjectReader& reader, Stored& out) {
  out.schema_version = reader.integer_as<std::uint16_t>("schemaVersion");
  if (auto mode = reader.nested<WorkMode>("workMode", read_work_mode)) out.work_mode = *mode;
  out.selected_workspace_id = optional_uuid_member(reader, "selectedWorkspaceId");
  out.selected_agent_id = optional_uuid_member(reader, "selectedAgentId");
  if (auto appearance = reader.nested<AppearanceMode>("appearance", read_appearance_mode)) {
    out.appearance = *appearance;
  }
  out.zoom_percent = reader.integer_as<std::uint16_t>("zoomPercent");
}

}  // namespace

AppRoute route_for(WorkMode mode) {
  switch (mode) {
    case WorkMode::Agent:
      return AppRoute{AppRoute::Agent{}};
    case WorkMode::Code:
      return AppRoute{AppRoute::Workspace{}};
    case WorkMode::Chat:
      return AppRoute{AppRoute::Chat{}};
  }
  return AppRoute{};
}

bool terminal_preference_is_valid(const TerminalPreference& preference) {
  const auto* wsl = std::get_if<TerminalPreference::Wsl>(&preference.value);
  if (wsl == nullptr) return true;
  const std::string& name = wsl->distribution;
  if (name.empty() || name.size() > kMaxDistributionBytes || name.front() == '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto next = static_cast<unsigned char>(i + 1 < name.size() ? name[i + 1] : 0);
    if (is_control_character(static_cast<unsigned char>(name[i]), next)) return false;
  }
  return true;
}

core::Json to_json(const ShellPreferences& preferences) {
  core::Json out = core::Json::object();
  out["schemaVersion"] = preferences.schema_version;
  out["workMode"] = to_json(preferences.work_mode);
  out["route"] = to_json(preferences.route);
  out["selectedWorkspaceId"] = optional_uuid_json(preferences.selected_workspace_id);
  out["selectedAgentId"] = optional_uuid_json(preferences.selected_agent_id);
  out["sidebarVisible"] = preferences.sidebar_visible;
  out["appearance"] = to_json(preferences.appearance);
  out["zoomPercent"] = preferences.zoom_percent;
  out["terminalPreference"] = to_json(preferences.terminal_preference);
  out["usageMeter"] = to_json(preferences.usage_meter);
  out["darkTheme"] = to_json(preferences.dark_theme);
  out["lightTheme"] = to_json(preferences.light_theme);
  out["quitBehavior"] = to_json(preferences.quit_behavior);
  return out;
}

std::expected<ShellPreferences, core::JsonError> read_shell_preferences(const core::Json& value,
                                                                        const std::string& path) {
  core::JsonObjectReader reader(value, path, "struct ShellPreferences",
                                positional_names(value, kPreferenceNames, kRequiredPositions));
  ShellPreferences out;
  out.schema_version = reader.integer_as<std::uint16_t>("schemaVersion");
  const ShellChoices choices = read_shell_choices(reader);
  out.work_mode = choices.work_mode;
  out.route = choices.route;
  out.appearance = choices.appearance;
  out.terminal_preference = choices.terminal_preference;
  out.dark_theme = choices.dark_theme;
  out.light_theme = choices.light_theme;
  out.quit_behavior = choices.quit_behavior;
  out.selected_workspace_id = optional_uuid_member(reader, "selectedWorkspaceId");
  out.selected_agent_id = optional_uuid_member(reader, "selectedAgentId");
  out.sidebar_visible = reader.boolean("sidebarVisible");
  out.zoom_percent = reader.integer_as<std::uint16_t>("zoomPercent");
  if (reader.has("usageMeter")) {
    if (auto usage = reader.nested<UsageMeterPreferences>("usageMeter", read_usage_meter_preferences)) {
      out.usage_meter = *usage;
    }
  }
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return out;
}

StoredShellPreferencesV2 StoredShellPreferencesV2::from_runtime(const ShellPreferences& preferences) {
  return StoredShellPreferencesV2{
      .schema_version = preferences.schema_version,
      .work_mode = preferences.work_mode,
      .selected_workspace_id = preferences.selected_workspace_id,
      .selected_agent_id = preferences.selected_agent_id,
      .appearance = preferences.appearance,
      .zoom_percent = preferences.zoom_percent,
      .terminal_preference = preferences.terminal_preference,
  };
}

ShellPreferences StoredShellPreferencesV2::to_runtime() const {
  ShellPreferences out;
  out.schema_version = schema_version;
  out.work_mode = work_mode;
  out.route = route_for(work_mode);
  out.selected_workspace_id = selected_workspace_id;
  out.selected_agent_id = selected_agent_id;
  out.appearance = appearance;
  out.zoom_percent = zoom_percent;
  out.terminal_preference = terminal_preference;
  return out;
}

core::Json to_json(const StoredShellPreferencesV2& stored) {
  core::Json out = core::Json::object();
  out["schemaVersion"] = stored.schema_version;
  out["workMode"] = to_json(stored.work_mode);
  out["selectedWorkspaceId"] = optional_uuid_json(stored.selected_workspace_id);
  out["selectedAgentId"] = optional_uuid_json(stored.selected_agent_id);
  out["appearance"] = to_json(stored.appearance);
  out["zoomPercent"] = stored.zoom_percent;
  out["terminalPreference"] = to_json(stored.terminal_preference);
  return out;
}

std::expected<StoredShellPreferencesV2, core::JsonError> read_stored_shell_preferences_v2(const core::Json& value,
                                                                                          const std::string& path) {
  core::JsonObjectReader reader(value, path, "struct StoredShellPreferencesV2", kStoredV2Names);
  StoredShellPreferencesV2 out;
  read_stored_common(reader, out);
  if (auto terminal = reader.nested<TerminalPreference>("terminalPreference", read_terminal_preference)) {
    out.terminal_preference = std::move(*terminal);
  }
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return out;
}

StoredShellPreferencesV2 StoredShellPreferencesV1::lift() const {
  return StoredShellPreferencesV2{
      .schema_version = schema_version,
      .work_mode = work_mode,
      .selected_workspace_id = selected_workspace_id,
      .selected_agent_id = selected_agent_id,
      .appearance = appearance,
      .zoom_percent = zoom_percent,
      .terminal_preference = TerminalPreference{},
  };
}

std::expected<StoredShellPreferencesV1, core::JsonError> read_stored_shell_preferences_v1(const core::Json& value,
                                                                                          const std::string& path) {
  core::JsonObjectReader reader(value, path, "struct StoredShellPreferencesV1", kStoredV1Names);
  StoredShellPreferencesV1 out;
  read_stored_common(reader, out);
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace vz::domain
