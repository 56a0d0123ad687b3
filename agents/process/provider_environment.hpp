#pragma once

// The environment a provider process sees: never the application's whole
// environment, only the variables an agent program needs (paths, locale,
// certificate bundles, proxies without credentials), with loopback always
// exempt from a proxy so that hooks and the plugin gateway on 127.0.0.1 are
// reached directly. Pure functions; any thread.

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

// The application's own environment, filtered.
std::vector<EnvironmentEntry> minimal_provider_environment();

// This process's environment as entries, in its order.
std::vector<EnvironmentEntry> inherited_environment();

// Case-insensitive (ASCII) name comparison, as environment names are matched
// here.
bool same_variable(std::string_view a, std::string_view b);

}  // namespace vz::agents
