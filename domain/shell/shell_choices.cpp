/*
 * Describes the JSON form of the shell's choices as constant codecs and sends the public readers
 * through them. Enum codecs are built from id tables, kRoute and kTerminalPreference join a
 * variant to an object tagged by kind, and kChoices combines these into the whole record. A route
 * or preference is read and written by the same codec, so a change to it affects both directions.
 * read_shell_choices fills a struct from the caller's reader.
 */
#include "domain/shell/shell_choices.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"

namespace vz::domain {
namespace {

// Ids in declaration order: the position is the enumerator's value, and the
// order is the one a reading failure lists.
constexpr std::array<std::string_view, 3> kWorkModeIds = {"agent", "code", "chat"};
constexpr std::array<std::string_view, 2> kAppearanceIds = {"dark", "light"};
constexpr std::array<std::string_view, 5> kDarkThemeIds = {"velmora-dark", "tokyo-night", "catppuccin-mocha", "nord",
                                                           "dracula"};
constexpr std::array<std::string_view, 4> kLightThemeIds = {"velmora-light", "catppuccin-latte", "solarized-light",
                                                            "github-light"};
constexpr std::array<std::string_view, 2> kQuitBehaviorIds = {"keepSessionsRunning", "endSessions"};
constexpr std::array<std::string_view, 4> kDestinationIds = {"tickets", "routines", "plugins", "skills"};

// The order must match that of the records listed in kRoute: the fourth tag, destination, pairs
// with the fourth record, the only one with a field.
constexpr std::array<std::string_view, 4> kRouteTags = {"agent", "workspace", "chat", "destination"};
// Pairs with the records in kTerminalPreference in the same way, so wsl and its distribution come
// last.
constexpr std::array<std::string_view, 4> kTerminalTags = {"default", "powerShell", "commandPrompt", "wsl"};

// Looks the id up by the enumerator's number, so the AppDestination with value 2 gives plugins.
// The lookup is unchecked, so the value must be a declared enumerator.
template <typename E, std::size_t N>
std::string_view id_in(const std::array<std::string_view, N>& ids, E value) {
  return ids[static_cast<std::size_t>(value)];
}

namespace codec = core::codec;

// Each of these codecs ties positions in a table to enumerator values, so an id added to a table
// needs its enumerator at the same place in the enum.
constexpr auto kWorkMode = codec::enumeration<WorkMode>(kWorkModeIds);
constexpr auto kAppearance = codec::enumeration<AppearanceMode>(kAppearanceIds);
constexpr auto kDarkTheme = codec::enumeration<DarkThemeId>(kDarkThemeIds);
constexpr auto kLightTheme = codec::enumeration<LightThemeId>(kLightThemeIds);
constexpr auto kQuitBehavior = codec::enumeration<QuitBehavior>(kQuitBehaviorIds);
// Built with the default form. kRoute and read_app_destination make their own destination codecs,
// one with the gathered form and one with whatever form the caller passes.
constexpr auto kDestination = codec::enumeration<AppDestination>(kDestinationIds);

// For kinds that consist of the tag alone. Unknown members are ignored, so
// {"kind":"chat","extra":1} still reads as Chat.
constexpr codec::Policy kTagOnly{.unknown = core::UnknownMembers::Ignore, .positional = codec::Positional::Allowed};
// Leaves the treatment of unknown members at the Policy default, where kTagOnly sets it to Ignore.
constexpr codec::Policy kTagged{.positional = codec::Positional::Allowed};

// Member-less routes ignore whatever else the object holds. The route is
// gathered whole before its member is read, so the destination also takes
// {"name": {}}.
constexpr auto kRoute = codec::internal(
    "AppRoute", &AppRoute::value, "kind", kRouteTags, codec::record<AppRoute::Agent>("AppRoute", kTagOnly),
    codec::record<AppRoute::Workspace>("AppRoute", kTagOnly), codec::record<AppRoute::Chat>("AppRoute", kTagOnly),
    codec::record<AppRoute::Destination>(
        "AppRoute", kTagged,
        codec::field("destination", &AppRoute::Destination::destination,
                     codec::enumeration<AppDestination>(kDestinationIds, core::EnumForm::Gathered))));

// The first three records have no fields, so the tag alone tells them apart. Only Wsl adds one,
// and its object looks like {"kind":"wsl","distribution":"name"}.
constexpr auto kTerminalPreference = codec::internal(
    "TerminalPreference", &TerminalPreference::value, "kind", kTerminalTags,
    codec::record<TerminalPreference::Default>("TerminalPreference", kTagOnly),
    codec::record<TerminalPreference::PowerShell>("TerminalPreference", kTagOnly),
    codec::record<TerminalPreference::CommandPrompt>("TerminalPreference", kTagOnly),
    codec::record<TerminalPreference::Wsl>("TerminalPreference", kTagged,
                                           codec::field("distribution", &TerminalPreference::Wsl::distribution)));

// Only a missing member takes the default; one present but wrong fails.
constexpr auto kChoices = codec::record<ShellChoices>(
    "ShellChoices", codec::field("workMode", &ShellChoices::work_mode, kWorkMode),
    codec::field("route", &ShellChoices::route, codec::nested(kRoute)),
    codec::field("appearance", &ShellChoices::appearance, kAppearance),
    codec::field("terminalPreference", &ShellChoices::terminal_preference, codec::nested(kTerminalPreference))
        .defaulted(),
    codec::field("darkTheme", &ShellChoices::dark_theme, kDarkTheme).defaulted(),
    codec::field("lightTheme", &ShellChoices::light_theme, kLightTheme).defaulted(),
    codec::field("quitBehavior", &ShellChoices::quit_behavior, kQuitBehavior).defaulted());

}  // namespace

std::string_view id(WorkMode value) { return id_in(kWorkModeIds, value); }
std::string_view id(AppearanceMode value) { return id_in(kAppearanceIds, value); }
std::string_view id(DarkThemeId value) { return id_in(kDarkThemeIds, value); }
std::string_view id(LightThemeId value) { return id_in(kLightThemeIds, value); }
std::string_view id(QuitBehavior value) { return id_in(kQuitBehaviorIds, value); }
std::string_view id(AppDestination value) { return id_in(kDestinationIds, value); }

// Enum values are written straight from the id tables, not through the codecs. Both take their ids
// from the same tables, which keeps reading and writing in step.
core::Json to_json(WorkMode value) { return core::Json(id(value)); }
core::Json to_json(AppearanceMode value) { return core::Json(id(value)); }
core::Json to_json(DarkThemeId value) { return core::Json(id(value)); }
core::Json to_json(LightThemeId value) { return core::Json(id(value)); }
core::Json to_json(QuitBehavior value) { return core::Json(id(value)); }
core::Json to_json(AppDestination value) { return core::Json(id(value)); }

std::expected<WorkMode, core::JsonError> read_work_mode(const core::Json& value, const std::string& path) {
  return kWorkMode.read(value, path);
}
std::expected<AppearanceMode, core::JsonError> read_appearance_mode(const core::Json& value, const std::string& path) {
  return kAppearance.read(value, path);
}
std::expected<DarkThemeId, core::JsonError> read_dark_theme_id(const core::Json& value, const std::string& path) {
  return kDarkTheme.read(value, path);
}
std::expected<LightThemeId, core::JsonError> read_light_theme_id(const core::Json& value, const std::string& path) {
  return kLightTheme.read(value, path);
}
std::expected<QuitBehavior, core::JsonError> read_quit_behavior(const core::Json& value, const std::string& path) {
  return kQuitBehavior.read(value, path);
}
std::expected<AppDestination, core::JsonError> read_app_destination(const core::Json& value, const std::string& path,
                                                                    core::EnumForm form) {
  // The form is known only at run time, so the codec is built for each call instead of using
  // kDestination.
  return codec::enumeration<AppDestination>(kDestinationIds, form).read(value, path);
}

core::Json to_json(const AppRoute& route) { return kRoute.write(route); }

std::expected<AppRoute, core::JsonError> read_app_route(const core::Json& value, const std::string& path) {
  return kRoute.read(value, path);
}

core::Json to_json(const TerminalPreference& preference) { return kTerminalPreference.write(preference); }

std::expected<TerminalPreference, core::JsonError> read_terminal_preference(const core::Json& value,
                                                                            const std::string& path) {
  return kTerminalPreference.read(value, path);
}

// These lines stand outside the unnamed namespace and have no semicolons, so each expansion has to
// be a complete declaration by itself.
VZ_DESCRIBE(kWorkMode)
VZ_DESCRIBE(kAppearance)
VZ_DESCRIBE(kDarkTheme)
VZ_DESCRIBE(kLightTheme)
VZ_DESCRIBE(kQuitBehavior)
VZ_DESCRIBE(kDestination)
VZ_DESCRIBE(kRoute)
VZ_DESCRIBE(kTerminalPreference)

ShellChoices read_shell_choices(core::JsonObjectReader& reader) {
  // The struct starts with its own initial values, and kChoices names no others for the four
  // members marked defaulted. The work mode, route and appearance carry no such mark.
  ShellChoices out;
  // The struct is returned whether or not this succeeds, so the caller has to consult the reader
  // before relying on it.
  kChoices.read_members(reader, out);
  return out;
}

}  // namespace vz::domain
