#pragma once

// The environment a provider process sees: never the application's whole
// environment, only the variables an agent program needs (paths, locale,
// certificate bundles, proxies without credentials), with loopback always
// exempt from a proxy so that hooks and the plugin gateway on 127.0.0.1 are
// reached directly. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/pty_host/terminal_session.hpp"

namespace vz::agents {

using pty::EnvironmentEntry;

inline constexpr std::size_t kMaxEnvironmentValueBytes = 32'768;

// Whether a proxy setting may be passed on: valid UTF-8, not blank, and no
// user name or password in its authority.
bool acceptable_proxy(std::string_view value);

// `value` (a NO_PROXY list) with "127.0.0.1", "localhost" and "::1" added
// where missing; unchanged when it holds "*".
std::string with_loopback_bypass(std::string_view value);

// The inherited entries that pass the filter, in their order, with the
// loopback bypass added to NO_PROXY when a proxy variable survives.
std::vector<EnvironmentEntry> filter_provider_environment(const std::vector<EnvironmentEntry>& inherited);

// What of the desktop session a program is given beyond the filtered
// environment: nothing; the session bus and runtime folder, through which a
// program reaches the desktop keyring (DBUS_SESSION_BUS_ADDRESS,
// XDG_RUNTIME_DIR); or those and the display, through which it opens the
// user's browser as well (DISPLAY, WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP).
enum class DesktopAccess : std::uint8_t { None, Keyring, Browser };

// The variables of `inherited` that `access` needs, in their order, each
// valid UTF-8 without NUL and within the value limit.
std::vector<EnvironmentEntry> desktop_session_environment(const std::vector<EnvironmentEntry>& inherited,
                                                          DesktopAccess access);

// `environment` with the variables of `access` from `inherited` in place of
// any it held under those names.
void add_desktop_session(std::vector<EnvironmentEntry>& environment, const std::vector<EnvironmentEntry>& inherited,
                         DesktopAccess access);

// The application's own environment, filtered.
std::vector<EnvironmentEntry> minimal_provider_environment();

// This process's environment as entries, in its order.
std::vector<EnvironmentEntry> inherited_environment();

// Case-insensitive (ASCII) name comparison, as environment names are matched
// here.
bool same_variable(std::string_view a, std::string_view b);

}  // namespace vz::agents
