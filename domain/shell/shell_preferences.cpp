/*
 * Converts the shell preferences to and from JSON and between the runtime record and its stored
 * forms. Constant codec tables drive both directions, so a change to a field entry alters what is
 * written and what is read together. Current stored text passes through
 * read_stored_shell_preferences_v2 and to_runtime; older text passes through
 * read_stored_shell_preferences_v1 and lift first, then joins the same path. from_runtime leads
 * back towards a save. None of these steps checks the zoom range or the distribution name:
 * terminal_preference_is_valid is a separate call.
 */
#include "domain/shell/shell_preferences.hpp"

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"

namespace vz::domain {
namespace {

// Compared with std::string::size, so it limits bytes, not characters: a name of 100 three-byte
// characters has 300 bytes and is refused.
constexpr std::size_t kMaxDistributionBytes = 256;

// Tells whether a control character starts at `byte`; `next` is needed because U+0080 and above
// take two bytes in UTF-8. Testing for the lead byte C2 keeps the second bytes of other letters
// from matching: U+00DC is C3 9C, and 9C alone is no control character. The parameters are
// unsigned because a signed char of 0x80 or more would be negative and pass as below 0x20.
bool is_control_character(unsigned char byte, unsigned char next) {
  if (byte < 0x20 || byte == 0x7F) return true;
  // U+0080..U+009F are encoded as C2 80..C2 9F.
  return byte == 0xC2 && next >= 0x80 && next <= 0x9F;
}

namespace codec = core::codec;

// These three adapters serve the runtime table and the stored tables alike, so a value is accepted
// by the same rules in each.
constexpr auto kPreferencesWorkMode = codec::via<WorkMode>(read_work_mode);
constexpr auto kPreferencesAppearance = codec::via<AppearanceMode>(read_appearance_mode);
constexpr auto kPreferencesTerminal = codec::via<TerminalPreference>(read_terminal_preference);

// The array form may stop after "zoomPercent": the members after it all
// have defaults. The shell choices are read first, as read_shell_choices
// reads them, then the members of the preferences alone.
constexpr auto kShellPreferences =
    codec::record<ShellPreferences>(
        "struct ShellPreferences", {.positional = codec::Positional::Allowed, .positional_minimum = 8},
        codec::field("schemaVersion", &ShellPreferences::schema_version),
        codec::field("workMode", &ShellPreferences::work_mode, kPreferencesWorkMode),
        codec::field("route", &ShellPreferences::route, codec::via<AppRoute>(read_app_route)),
        codec::field("selectedWorkspaceId", &ShellPreferences::selected_workspace_id),
        codec::field("selectedAgentId", &ShellPreferences::selected_agent_id),
        codec::field("sidebarVisible", &ShellPreferences::sidebar_visible),
        codec::field("appearance", &ShellPreferences::appearance, kPreferencesAppearance),
        codec::field("zoomPercent", &ShellPreferences::zoom_percent),
        codec::field("terminalPreference", &ShellPreferences::terminal_preference, kPreferencesTerminal).defaulted(),
        codec::field("usageMeter", &ShellPreferences::usage_meter,
                     codec::via<UsageMeterPreferences>(read_usage_meter_preferences))
            .defaulted(),
        codec::field("darkTheme", &ShellPreferences::dark_theme, codec::via<DarkThemeId>(read_dark_theme_id))
            .defaulted(),
        codec::field("lightTheme", &ShellPreferences::light_theme, codec::via<LightThemeId>(read_light_theme_id))
            .defaulted(),
        codec::field("quitBehavior", &ShellPreferences::quit_behavior, codec::via<QuitBehavior>(read_quit_behavior))
            .defaulted())
        .read_order({"schemaVersion", "workMode", "route", "appearance", "terminalPreference", "darkTheme",
                     "lightTheme", "quitBehavior", "selectedWorkspaceId", "selectedAgentId", "sidebarVisible",
                     "zoomPercent", "usageMeter"});

// The members both stored forms share, then those of one form.
template <typename Stored, typename... More>
constexpr auto stored_record(std::string_view type_name, More... more) {
  // The fields in `more` follow "zoomPercent", so in the array form they take the places after the
  // first six. No field here is defaulted and no positional minimum is set, so a stored array must
  // be complete, unlike the runtime one.
  return codec::record<Stored>(type_name, {.positional = codec::Positional::Allowed},
                               codec::field("schemaVersion", &Stored::schema_version),
                               codec::field("workMode", &Stored::work_mode, kPreferencesWorkMode),
                               codec::field("selectedWorkspaceId", &Stored::selected_workspace_id),
                               codec::field("selectedAgentId", &Stored::selected_agent_id),
                               codec::field("appearance", &Stored::appearance, kPreferencesAppearance),
                               codec::field("zoomPercent", &Stored::zoom_percent), more...);
}

// "terminalPreference" is deliberately not defaulted, unlike in the runtime table. Text without it
// fails as this form and text with it fails as the older one, so a document matches at most one of
// the two. The member set tells them apart, not "schemaVersion", which has the same default in
// both.
constexpr auto kStoredV2 = stored_record<StoredShellPreferencesV2>(
    "struct StoredShellPreferencesV2",
    codec::field("terminalPreference", &StoredShellPreferencesV2::terminal_preference, kPreferencesTerminal));
constexpr auto kStoredV1 = stored_record<StoredShellPreferencesV1>("struct StoredShellPreferencesV1");

}  // namespace

// The mapping cannot be reversed: a Destination route belongs to no work mode, so a window left on
// Routines in Code mode comes back on the workspace screen. Having no default label lets compilers
// warn when a new mode lacks a case.
AppRoute route_for(WorkMode mode) {
  switch (mode) {
    case WorkMode::Agent:
      return AppRoute{AppRoute::Agent{}};
    case WorkMode::Code:
      return AppRoute{AppRoute::Workspace{}};
    case WorkMode::Chat:
      return AppRoute{AppRoute::Chat{}};
  }
  // Reached only if `mode` holds a number that is no enumerator; the result is then the first
  // alternative, Agent.
  return AppRoute{};
}

bool terminal_preference_is_valid(const TerminalPreference& preference) {
  const auto* wsl = std::get_if<TerminalPreference::Wsl>(&preference.value);
  if (wsl == nullptr) return true;
  const std::string& name = wsl->distribution;
  // The empty test must stay ahead of front(), which is undefined on an empty string.
  if (name.empty() || name.size() > kMaxDistributionBytes || name.front() == '-') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The last byte is paired with 0, which lies outside 80..9F and so cannot complete a C2 pair.
    // For "Ubuntu" followed by U+0085 the match comes at i = 6, with byte C2 and next 85.
    const auto next = static_cast<unsigned char>(i + 1 < name.size() ? name[i + 1] : 0);
    if (is_control_character(static_cast<unsigned char>(name[i]), next)) return false;
  }
  return true;
}

VZ_DESCRIBE(kShellPreferences)

core::Json to_json(const ShellPreferences& preferences) { return kShellPreferences.write(preferences); }

std::expected<ShellPreferences, core::JsonError> read_shell_preferences(const core::Json& value,
                                                                        const std::string& path) {
  return kShellPreferences.read(value, path);
}

// This loses data: the route, sidebar, usage meter, themes and quit behaviour do not survive a
// trip through from_runtime and to_runtime.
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
  // Starting from a default record means that a member not assigned below keeps its default,
  // including one added to ShellPreferences later.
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

core::Json to_json(const StoredShellPreferencesV2& stored) { return kStoredV2.write(stored); }

std::expected<StoredShellPreferencesV2, core::JsonError> read_stored_shell_preferences_v2(const core::Json& value,
                                                                                          const std::string& path) {
  return kStoredV2.read(value, path);
}

// Older text gets a terminal preference here and then needs no path of its own: to_runtime handles
// it like current text. The schema version is copied, not raised.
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
  return kStoredV1.read(value, path);
}

}  // namespace vz::domain
