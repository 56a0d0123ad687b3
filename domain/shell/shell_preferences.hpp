#pragma once

// The main window's preferences record, `ShellPreferences`, with its JSON
// form (the one the window and the core exchange), and the stored forms of
// the "shell-preferences" document: `StoredShellPreferencesV2`, which every
// save writes, and `StoredShellPreferencesV1`, the older six-field text that
// a load still accepts.
//
// The stored forms keep only the window state proper (work mode, selections,
// appearance, zoom, terminal); the route and the sidebar are not kept, and
// the usage meter switches, themes and quit behaviour live in companion
// documents that the persistence layer merges in.
//
// Plain values and functions; callable from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "domain/shell/shell_choices.hpp"
#include "domain/shell/workspace_summary.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

// Zoom levels the window may keep, in percent.
inline constexpr std::uint16_t kMinZoomPercent = 60;
inline constexpr std::uint16_t kMaxZoomPercent = 200;

struct ShellPreferences {
  // The only version of the value this build writes or keeps.
  static constexpr std::uint16_t kSchemaVersion = 1;

  std::uint16_t schema_version = kSchemaVersion;
  WorkMode work_mode = WorkMode::Agent;
  AppRoute route;  // {"kind": "agent"}
  std::optional<core::Uuid> selected_workspace_id;
  std::optional<core::Uuid> selected_agent_id;
  bool sidebar_visible = true;
  AppearanceMode appearance = AppearanceMode::Dark;
  std::uint16_t zoom_percent = 100;
  TerminalPreference terminal_preference;  // {"kind": "default"}
  UsageMeterPreferences usage_meter;       // both switches on
  DarkThemeId dark_theme = DarkThemeId::VelmoraDark;
  LightThemeId light_theme = LightThemeId::VelmoraLight;
  QuitBehavior quit_behavior = QuitBehavior::KeepSessionsRunning;

  friend bool operator==(const ShellPreferences&, const ShellPreferences&) = default;
};

// The route the window opens on for a work mode: "agent" the Agent screen,
// "code" the workspace screen, "chat" the chat screen. The route itself is
// never stored; a load derives it from the stored work mode.
AppRoute route_for(WorkMode mode);

// Whether a terminal preference may be kept and launched: anything but "wsl"
// is; a "wsl" distribution must be 1 to 256 bytes, must not begin with "-"
// (it would read as an option of wsl.exe) and must hold no control
// character (below U+0020, or U+007F to U+009F).
bool terminal_preference_is_valid(const TerminalPreference& preference);

// The thirteen members in declaration order: "schemaVersion", "workMode",
// "route", "selectedWorkspaceId", "selectedAgentId", "sidebarVisible",
// "appearance", "zoomPercent", "terminalPreference", "usageMeter",
// "darkTheme", "lightTheme", "quitBehavior"; ids as lower-case hyphenated
// text or null.
core::Json to_json(const ShellPreferences& preferences);
VZ_DESCRIBED(ShellPreferences);

// An object with those members, or an array of them in that order whose
// five trailing members may be left off. "schemaVersion", "workMode",
// "route", "sidebarVisible", "appearance" and "zoomPercent" are required;
// the two ids missing or null read as none; the five trailing members
// missing read as their defaults (present but wrong, null included, fails).
// Unknown members are refused. Values are not range-checked here: the store
// decides what it keeps.
std::expected<ShellPreferences, core::JsonError> read_shell_preferences(const core::Json& value,
                                                                        const std::string& path = "$");

// The current stored text of "shell-preferences".
struct StoredShellPreferencesV2 {
  std::uint16_t schema_version = ShellPreferences::kSchemaVersion;
  WorkMode work_mode = WorkMode::Agent;
  std::optional<core::Uuid> selected_workspace_id;
  std::optional<core::Uuid> selected_agent_id;
  AppearanceMode appearance = AppearanceMode::Dark;
  std::uint16_t zoom_percent = 100;
  TerminalPreference terminal_preference;

  // The members of `preferences` that the document keeps.
  static StoredShellPreferencesV2 from_runtime(const ShellPreferences& preferences);
  // The preferences these members give: the route follows the work mode,
  // the sidebar shows, and what the document does not keep has its default.
  ShellPreferences to_runtime() const;

  friend bool operator==(const StoredShellPreferencesV2&, const StoredShellPreferencesV2&) = default;
};

// {"schemaVersion", "workMode", "selectedWorkspaceId", "selectedAgentId",
//  "appearance", "zoomPercent", "terminalPreference"}, in this order.
core::Json to_json(const StoredShellPreferencesV2& stored);

// That object, or an array of all seven members in order. The ids may be
// missing or null; every other member is required; unknown members are
// refused.
std::expected<StoredShellPreferencesV2, core::JsonError> read_stored_shell_preferences_v2(
    const core::Json& value, const std::string& path = "$");

// The older stored text: the current one without the terminal preference.
// Never written by this build.
struct StoredShellPreferencesV1 {
  std::uint16_t schema_version = ShellPreferences::kSchemaVersion;
  WorkMode work_mode = WorkMode::Agent;
  std::optional<core::Uuid> selected_workspace_id;
  std::optional<core::Uuid> selected_agent_id;
  AppearanceMode appearance = AppearanceMode::Dark;
  std::uint16_t zoom_percent = 100;

  // The current form, with the default terminal preference.
  StoredShellPreferencesV2 lift() const;

  friend bool operator==(const StoredShellPreferencesV1&, const StoredShellPreferencesV1&) = default;
};

// Six members as above (object, or an array of all six); any other member,
// "terminalPreference" included, is refused.
std::expected<StoredShellPreferencesV1, core::JsonError> read_stored_shell_preferences_v1(
    const core::Json& value, const std::string& path = "$");

}  // namespace vz::domain
