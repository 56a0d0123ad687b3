/*
 * Assembles a terminal's variables as an ordered list of pairs, where each later step may override
 * what earlier ones left. Small helpers search the list by exact name, and setting a variable
 * leaves one entry for it. The process environment and the account database are read by separate
 * functions, and the builder receives their results as arguments.
 */
#include "libs/pty_host/terminal_environment.hpp"

#include <algorithm>
#include <string_view>

#include <pwd.h>
#include <unistd.h>

// Declared at global scope so that it names the C library's variable; inside the namespace it
// would be a different one.
extern char** environ;

namespace vz::pty {
namespace {

constexpr std::pair<std::string_view, std::string_view> kTerminalVariables[] = {
    {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "VelmoraZenth"}};
constexpr std::string_view kColourSwitches[] = {"NO_COLOR", "FORCE_COLOR", "CLICOLOR_FORCE"};
// Set by AppImage bundles for their own runtime; a terminal must not see them.
constexpr std::string_view kBundleVariables[] = {"APPIMAGE", "APPDIR", "ARGV0", "OWD"};

void remove_variable(EnvironmentList& environment, std::string_view name) {
  // Drops every entry of the name, and does nothing when there is none. The name must not view
  // into the list itself, since erasing moves the entries.
  std::erase_if(environment, [&](const EnvironmentEntry& entry) { return entry.first == name; });
}

// Replaces the first entry of that name in place (dropping any duplicates),
// or appends.
void set_variable(EnvironmentList& environment, std::string_view name, std::string_view value) {
  auto first = std::find_if(environment.begin(), environment.end(),
                            [&](const EnvironmentEntry& entry) { return entry.first == name; });
  if (first == environment.end()) {
    environment.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->second = std::string(value);
  // Walks from the back, so an erase shifts only entries already checked. With the name at 1, 3
  // and 4, entries 4 and 3 go and the loop stops before 1.
  const auto kept = static_cast<std::size_t>(first - environment.begin());
  for (std::size_t i = environment.size() - 1; i > kept; --i) {
    if (environment[i].first == name) environment.erase(environment.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

bool has_variable(const EnvironmentList& environment, std::string_view name) {
  return std::any_of(environment.begin(), environment.end(),
                     [&](const EnvironmentEntry& entry) { return entry.first == name; });
}

}  // namespace

EnvironmentList current_process_environment() {
  EnvironmentList out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first equals sign: "A=b=c" gives A and "b=c", and "A=" gives an empty value.
    // Entries with no name or no equals sign are skipped.
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    out.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return out;
}

std::string login_shell() {
  // sysconf returns -1 when there is no fixed limit, hence the fallback size.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd record{};
  passwd* found = nullptr;
  // A missing account entry also returns 0, with found left null. The shell's path points into the
  // buffer, so it is copied into the returned string before the buffer goes.
  if (::getpwuid_r(::geteuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && found->pw_shell[0] == '/' && ::access(found->pw_shell, X_OK) == 0) {
    return found->pw_shell;
  }
  return "/bin/sh";
}

EnvironmentList build_terminal_environment(const std::vector<EnvironmentEntry>& launch_environment,
                                           const EnvironmentList& inherited, const InheritedEnvironment& overlay,
                                           const std::function<std::string()>& shell) {
  EnvironmentList environment;
  if (!isolates_inherited_environment(launch_environment)) {
    environment = inherited;
    // An empty SHELL counts as present. This comes before the overlay, which can therefore still
    // replace or remove it.
    if (!has_variable(environment, "SHELL")) environment.emplace_back("SHELL", shell());
    for (const auto& [name, value] : overlay.overlay) {
      if (value) {
        set_variable(environment, name, *value);
      } else {
        remove_variable(environment, name);
      }
    }
  }
  // Isolated launches get these too. An inherited TERM=dumb becomes xterm-256color here, unless a
  // later step changes it.
  for (const auto& [name, value] : kTerminalVariables) set_variable(environment, name, value);
  for (auto name : kColourSwitches) remove_variable(environment, name);
  for (const auto& name : overlay.removed) remove_variable(environment, name);
  // Runs after the removals, so a launch can bring back NO_COLOR or a name the overlay removed.
  // When a launch repeats a name, its last value wins.
  for (const auto& [name, value] : launch_environment) set_variable(environment, name, value);
  for (auto name : kBundleVariables) remove_variable(environment, name);
  return environment;
}

}  // namespace vz::pty
