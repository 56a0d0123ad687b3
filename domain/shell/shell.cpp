/*
 * Converts the shell's choices between enum or variant values and JSON. Each enum has a table of
 * ids used in both directions, with the position in the table as the enumerator's value. Routes
 * and terminal preferences are objects tagged by kind, where the tag's position is the index of
 * the variant alternative. The readers for single values return their error directly, but
 * read_shell_choices works on the caller's object reader and leaves problems there, so the caller
 * must check that reader before using the result.
 */
#include "domain/shell/shell.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"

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

// Tag order must match the order of the alternatives in the route variant, because writing picks
// the tag by index() and read_app_route switches on the same number. Only position 3, destination,
// carries a further member.
constexpr std::array<std::string_view, 4> kRouteTags = {"agent", "workspace", "chat", "destination"};
// The same rule holds for the terminal variant; read_terminal_preference tests for position 3,
// wsl, by number.
constexpr std::array<std::string_view, 4> kTerminalTags = {"default", "powerShell", "commandPrompt", "wsl"};

// The value must be a declared enumerator, as indexing a std::array with [] is unchecked. The
// returned view points at a string literal, so it stays valid for the whole run.
template <typename E, std::size_t N>
std::string_view id_in(const std::array<std::string_view, N>& ids, E value) {
  return ids[static_cast<std::size_t>(value)];
}

// Turns the matched position into the enumerator by a plain cast, the reverse of id_in: nord is at
// position 3 in kDarkThemeIds, so it gives the DarkThemeId with value 3. Adding or moving an id
// therefore means doing the same in the enum.
template <typename E, std::size_t N>
std::expected<E, core::JsonError> read_in(const std::array<std::string_view, N>& ids, const core::Json& value,
                                          const std::string& path, core::EnumForm form = core::EnumForm::Plain) {
  auto index = core::read_enum_index(value, ids, path, form);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

// Reads a required member with `read` into `out`; problems stay in `reader`.
template <typename T>
void read_into(core::JsonObjectReader& reader, std::string_view name, T& out,
               std::expected<T, core::JsonError> (*read)(const core::Json&, const std::string&)) {
  // A failed read leaves out as it was, so the value alone does not show the failure.
  if (auto value = reader.nested<T>(name, read)) out = std::move(*value);
}

core::Json tagged(std::string_view tag) {
  core::Json out = core::Json::object();
  out["kind"] = tag;
  return out;
}

}  // namespace

std::string_view id(WorkMode value) { return id_in(kWorkModeIds, value); }
std::string_view id(AppearanceMode value) { return id_in(kAppearanceIds, value); }
std::string_view id(DarkThemeId value) { return id_in(kDarkThemeIds, value); }
std::string_view id(LightThemeId value) { return id_in(kLightThemeIds, value); }
std::string_view id(QuitBehavior value) { return id_in(kQuitBehaviorIds, value); }
std::string_view id(AppDestination value) { return id_in(kDestinationIds, value); }

core::Json to_json(WorkMode value) { return core::Json(id(value)); }
core::Json to_json(AppearanceMode value) { return core::Json(id(value)); }
core::Json to_json(DarkThemeId value) { return core::Json(id(value)); }
core::Json to_json(LightThemeId value) { return core::Json(id(value)); }
core::Json to_json(QuitBehavior value) { return core::Json(id(value)); }
core::Json to_json(AppDestination value) { return core::Json(id(value)); }

std::expected<WorkMode, core::JsonError> read_work_mode(const core::Json& value, const std::string& path) {
  return read_in<WorkMode>(kWorkModeIds, value, path);
}
std::expected<AppearanceMode, core::JsonError> read_appearance_mode(const core::Json& value, const std::string& path) {
  return read_in<AppearanceMode>(kAppearanceIds, value, path);
}
std::expected<DarkThemeId, core::JsonError> read_dark_theme_id(const core::Json& value, const std::string& path) {
  return read_in<DarkThemeId>(kDarkThemeIds, value, path);
}
std::expected<LightThemeId, core::JsonError> read_light_theme_id(const core::Json& value, const std::string& path) {
  return read_in<LightThemeId>(kLightThemeIds, value, path);
}
std::expected<QuitBehavior, core::JsonError> read_quit_behavior(const core::Json& value, const std::string& path) {
  return read_in<QuitBehavior>(kQuitBehaviorIds, value, path);
}
// The caller chooses the form, because a destination inside a route is read in the gathered form
// while the other enum readers here keep to the plain one.
std::expected<AppDestination, core::JsonError> read_app_destination(const core::Json& value, const std::string& path,
                                                                    core::EnumForm form) {
  return read_in<AppDestination>(kDestinationIds, value, path, form);
}

core::Json to_json(const AppRoute& route) {
  // A route holding Destination has index 3, so it is written as
  // {"kind":"destination","destination":"skills"} when its destination is skills.
  core::Json out = tagged(kRouteTags[route.value.index()]);
  if (const auto* destination = std::get_if<AppRoute::Destination>(&route.value)) {
    out["destination"] = to_json(destination->destination);
  }
  return out;
}

std::expected<AppRoute, core::JsonError> read_app_route(const core::Json& value, const std::string& path) {
  // The tag is read first because it decides which members are allowed and whether unknown ones
  // are ignored or refused.
  auto tag = read_tag(value, "kind", kRouteTags, path, "AppRoute");
  if (!tag) return std::unexpected(tag.error());
  static constexpr std::string_view kTagOnly[] = {"kind"};
  static constexpr std::string_view kDestination[] = {"kind", "destination"};
  switch (*tag) {
    case 0:
    case 1:
    case 2: {
      // Member-less routes ignore whatever else the object holds.
      core::JsonObjectReader reader(value, path, "AppRoute", kTagOnly);
      reader.member("kind");
      if (auto done = reader.finish(core::UnknownMembers::Ignore); !done) return std::unexpected(done.error());
      if (*tag == 0) return AppRoute{AppRoute::Agent{}};
      if (*tag == 1) return AppRoute{AppRoute::Workspace{}};
      return AppRoute{AppRoute::Chat{}};
    }
    // Handles tag 3. Using default instead of a case label means that every path through the
    // switch returns.
    default: {
      core::JsonObjectReader reader(value, path, "AppRoute", kDestination);
      reader.member("kind");
      // The route is gathered whole before its member is read, so the
      // destination also takes {"name": {}}.
      auto destination =
          reader.nested<AppDestination>("destination", [](const core::Json& member, const std::string& member_path) {
            return read_app_destination(member, member_path, core::EnumForm::Gathered);
          });
      // This must come before the dereference below: a missing or wrong destination leaves no
      // value there, and the failure is reported only by finish. An extra member also fails here,
      // unlike in the routes above.
      if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
      return AppRoute{AppRoute::Destination{*destination}};
    }
  }
}

core::Json to_json(const TerminalPreference& preference) {
  core::Json out = tagged(kTerminalTags[preference.value.index()]);
  if (const auto* wsl = std::get_if<TerminalPreference::Wsl>(&preference.value)) {
    out["distribution"] = wsl->distribution;
  }
  return out;
}

std::expected<TerminalPreference, core::JsonError> read_terminal_preference(const core::Json& value,
                                                                            const std::string& path) {
  auto tag = read_tag(value, "kind", kTerminalTags, path, "TerminalPreference");
  if (!tag) return std::unexpected(tag.error());
  static constexpr std::string_view kTagOnly[] = {"kind"};
  static constexpr std::string_view kWsl[] = {"kind", "distribution"};
  // The three kinds without data differ only in their tag, so they share one reading that ignores
  // extra members.
  if (*tag != 3) {
    core::JsonObjectReader reader(value, path, "TerminalPreference", kTagOnly);
    reader.member("kind");
    if (auto done = reader.finish(core::UnknownMembers::Ignore); !done) return std::unexpected(done.error());
    if (*tag == 0) return TerminalPreference{TerminalPreference::Default{}};
    if (*tag == 1) return TerminalPreference{TerminalPreference::PowerShell{}};
    return TerminalPreference{TerminalPreference::CommandPrompt{}};
  }
  core::JsonObjectReader reader(value, path, "TerminalPreference", kWsl);
  reader.member("kind");
  // A string comes back even if the member is missing or wrong, so it is used only after finish
  // has succeeded.
  std::string distribution = reader.string("distribution");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return TerminalPreference{TerminalPreference::Wsl{std::move(distribution)}};
}

// A failed member does not stop the rest from being read, and the struct is returned either way,
// possibly with some members still at their initial values. The work mode, route and appearance
// are required.
ShellChoices read_shell_choices(core::JsonObjectReader& reader) {
  ShellChoices out;
  read_into(reader, "workMode", out.work_mode, read_work_mode);
  read_into(reader, "route", out.route, read_app_route);
  read_into(reader, "appearance", out.appearance, read_appearance_mode);
  // Only a missing member takes the default; one present but wrong fails.
  if (reader.has("terminalPreference")) {
    read_into(reader, "terminalPreference", out.terminal_preference, read_terminal_preference);
  }
  if (reader.has("darkTheme")) read_into(reader, "darkTheme", out.dark_theme, read_dark_theme_id);
  if (reader.has("lightTheme")) read_into(reader, "lightTheme", out.light_theme, read_light_theme_id);
  if (reader.has("quitBehavior")) read_into(reader, "quitBehavior", out.quit_behavior, read_quit_behavior);
  return out;
}

}  // namespace vz::domain
