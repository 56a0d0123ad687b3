#pragma once

// The canonical forms of two lists in an Agent profile: the places (folders)
// the Agent may work in, and the plugin ids it may not use. A profile is
// valid only when its lists already have these forms, so validation is
// "normalize a copy and compare".
//
// Places may be POSIX paths (/home/ada/src), Windows drive paths
// (C:\Users\Ada) or network paths (\\server\share\folder); a profile from an
// older release may hold home-relative places (~/src), which expand against
// a home directory the caller names. Whether a place exists or is a sensible
// folder is checked when a turn launches, not here.
//
// Pure functions: callable from any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"

namespace vz::domain {

inline constexpr std::size_t kMaxAgentPlaces = 64;
inline constexpr std::size_t kMaxAgentPlaceBytes = 4'096;
inline constexpr std::size_t kMaxPluginGrants = 64;
inline constexpr std::size_t kIdentifierMaxGraphemes = 64;

// Absolute, normalized, de-duplicated places in input order; entries that are
// blank or name only a root are dropped. The first bad entry fails the call
// with an invalid-request error.
std::expected<std::vector<std::string>, AppError> normalize_agent_places(std::vector<std::string> places,
                                                                         const std::optional<std::string_view>& home);

// Sorted by byte order, repeats merged; at most 64 ids, each a valid identifier.
std::expected<std::vector<std::string>, AppError> normalize_plugin_grants(std::vector<std::string> ids);

// 1 to 64 characters; an ASCII letter or digit first, then ASCII letters,
// digits, "-", "." and "_". Plugin ids and provider option ids.
bool valid_identifier(std::string_view text);

}  // namespace vz::domain
