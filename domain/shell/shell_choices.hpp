#pragma once

// The main window's shell choices: work mode, route, appearance and themes,
// the shell that terminals start with and what quitting does to running
// terminal sessions. Plain values with their JSON forms, as the shell
// preferences and the quit preferences documents store them.
//
// Plain enumerations are written as their id and read as "id" or {"id": null}
// (ids match exactly). Tagged records are written {"kind": tag, ...} and read
// with "kind" anywhere, or in the positional array form [tag, member].

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::domain {

enum class WorkMode : std::uint8_t { Agent, Code, Chat };
enum class AppearanceMode : std::uint8_t { Dark, Light };
enum class DarkThemeId : std::uint8_t { VelmoraDark, TokyoNight, CatppuccinMocha, Nord, Dracula };
enum class LightThemeId : std::uint8_t { VelmoraLight, CatppuccinLatte, SolarizedLight, GithubLight };
enum class QuitBehavior : std::uint8_t { KeepSessionsRunning, EndSessions };
enum class AppDestination : std::uint8_t { Tickets, Routines, Plugins, Skills };

std::string_view id(WorkMode value);
std::string_view id(AppearanceMode value);
std::string_view id(DarkThemeId value);
std::string_view id(LightThemeId value);
std::string_view id(QuitBehavior value);
std::string_view id(AppDestination value);

core::Json to_json(WorkMode value);
core::Json to_json(AppearanceMode value);
core::Json to_json(DarkThemeId value);
core::Json to_json(LightThemeId value);
core::Json to_json(QuitBehavior value);
core::Json to_json(AppDestination value);

std::expected<WorkMode, core::JsonError> read_work_mode(const core::Json& value, const std::string& path = "$");
std::expected<AppearanceMode, core::JsonError> read_appearance_mode(const core::Json& value,
                                                                    const std::string& path = "$");
std::expected<DarkThemeId, core::JsonError> read_dark_theme_id(const core::Json& value, const std::string& path = "$");
std::expected<LightThemeId, core::JsonError> read_light_theme_id(const core::Json& value,
                                                                 const std::string& path = "$");
std::expected<QuitBehavior, core::JsonError> read_quit_behavior(const core::Json& value, const std::string& path = "$");
std::expected<AppDestination, core::JsonError> read_app_destination(const core::Json& value,
                                                                    const std::string& path = "$",
                                                                    core::EnumForm form = core::EnumForm::Plain);

// The records as the front end reads and writes them (libs/core/json/described.hpp).
VZ_DESCRIBED(WorkMode);
VZ_DESCRIBED(AppearanceMode);
VZ_DESCRIBED(DarkThemeId);
VZ_DESCRIBED(LightThemeId);
VZ_DESCRIBED(QuitBehavior);
VZ_DESCRIBED(AppDestination);

// The screen the main window shows. Which workspace or Agent is selected is
// kept beside the route in the shell preferences, not in it.
struct AppRoute {
  struct Agent {
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct Workspace {
    friend bool operator==(const Workspace&, const Workspace&) = default;
  };
  struct Chat {
    friend bool operator==(const Chat&, const Chat&) = default;
  };
  struct Destination {
    AppDestination destination = AppDestination::Tickets;
    friend bool operator==(const Destination&, const Destination&) = default;
  };

  std::variant<Agent, Workspace, Chat, Destination> value;

  friend bool operator==(const AppRoute&, const AppRoute&) = default;
};

core::Json to_json(const AppRoute& route);
VZ_DESCRIBED(AppRoute);
std::expected<AppRoute, core::JsonError> read_app_route(const core::Json& value, const std::string& path = "$");

// The shell that terminals start with.
struct TerminalPreference {
  struct Default {
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct PowerShell {
    friend bool operator==(const PowerShell&, const PowerShell&) = default;
  };
  struct CommandPrompt {
    friend bool operator==(const CommandPrompt&, const CommandPrompt&) = default;
  };
  // The distribution name is not checked when read; the shell preferences
  // store applies `terminal_preference_is_valid` (shell_preferences.hpp) on
  // every load and save.
  struct Wsl {
    std::string distribution;
    friend bool operator==(const Wsl&, const Wsl&) = default;
  };

  std::variant<Default, PowerShell, CommandPrompt, Wsl> value;

  friend bool operator==(const TerminalPreference&, const TerminalPreference&) = default;
};

core::Json to_json(const TerminalPreference& preference);
VZ_DESCRIBED(TerminalPreference);
std::expected<TerminalPreference, core::JsonError> read_terminal_preference(const core::Json& value,
                                                                            const std::string& path = "$");

// The shell choices inside the shell preferences record. The record itself,
// `ShellPreferences` (shell_preferences.hpp), holds these members beside its
// others, reads them first, in this order, and adds its unknown-member
// policy.
struct ShellChoices {
  WorkMode work_mode = WorkMode::Agent;
  AppRoute route;
  AppearanceMode appearance = AppearanceMode::Dark;
  TerminalPreference terminal_preference;
  DarkThemeId dark_theme = DarkThemeId::VelmoraDark;
  LightThemeId light_theme = LightThemeId::VelmoraLight;
  QuitBehavior quit_behavior = QuitBehavior::KeepSessionsRunning;

  friend bool operator==(const ShellChoices&, const ShellChoices&) = default;
};

// Reads "workMode", "route" and "appearance" (required) and
// "terminalPreference", "darkTheme", "lightTheme" and "quitBehavior" (their
// defaults when missing; a member that is present but wrong fails). Problems
// are recorded in `reader`; the caller finishes it.
ShellChoices read_shell_choices(core::JsonObjectReader& reader);

}  // namespace vz::domain
