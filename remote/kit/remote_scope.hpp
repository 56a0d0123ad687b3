#pragma once

// The permissions a link to a phone can be granted. Their declaration
// order is the order in which a link grant stores and signs them; each has
// one wire string, and reading accepts exactly these eight. No scope
// implies another. Plain values; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"

namespace vz::remote::kit {

enum class RemoteScope : std::uint8_t {
  Read,
  Control,
  Approve,
  ApproveSession,
  Manage,
  FilesWrite,
  TerminalControl,
  GitWrite,
};

inline constexpr std::array<std::string_view, 8> kRemoteScopeNames = {
    "read", "control", "approve", "approve:session", "manage", "files:write", "terminal:control", "git:write"};

constexpr std::string_view wire_name(RemoteScope scope) { return kRemoteScopeNames[static_cast<std::size_t>(scope)]; }
std::optional<RemoteScope> remote_scope_named(std::string_view name);

// A JSON string naming one scope; any other value fails.
std::expected<RemoteScope, core::JsonError> read_remote_scope(const core::Json& value, const std::string& path);
std::expected<std::vector<RemoteScope>, core::JsonError> read_remote_scopes(const core::Json& value,
                                                                           const std::string& path);
core::Json to_json(const std::vector<RemoteScope>& scopes);

// Sorted in declaration order; duplicates stay.
std::vector<RemoteScope> sorted_scopes(std::vector<RemoteScope> scopes);

}  // namespace vz::remote::kit
