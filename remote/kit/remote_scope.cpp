/*
 * Converts scopes to and from their wire strings through the one table kRemoteScopeNames, so
 * reading and writing cannot disagree. An unknown name becomes an empty optional in the lookup and
 * a JsonError carrying the path in the readers.
 */
#include "remote/kit/remote_scope.hpp"

#include <algorithm>

#include "libs/core/json/json_codec.hpp"

namespace vz::remote::kit {

std::optional<RemoteScope> remote_scope_named(std::string_view name) {
  const auto found = std::ranges::find(kRemoteScopeNames, name);
  if (found == kRemoteScopeNames.end()) return std::nullopt;
  // The position in the table is the enum value: "approve:session" is found at 3, which is
  // ApproveSession. Names and enumerators must therefore keep the same order.
  return static_cast<RemoteScope>(found - kRemoteScopeNames.begin());
}

std::expected<RemoteScope, core::JsonError> read_remote_scope(const core::Json& value, const std::string& path) {
  const std::string name = VZ_TRY(core::codec::read_string(value, path));
  std::optional<RemoteScope> scope = remote_scope_named(name);
  if (!scope) return std::unexpected(core::JsonError{path, "unknown scope"});
  return *scope;
}

std::expected<std::vector<RemoteScope>, core::JsonError> read_remote_scopes(const core::Json& value,
                                                                           const std::string& path) {
  return core::read_array<RemoteScope>(value, path, read_remote_scope);
}

core::Json to_json(const std::vector<RemoteScope>& scopes) {
  core::Json out = core::Json::array();
  for (RemoteScope scope : scopes) out.push_back(std::string(wire_name(scope)));
  return out;
}

std::vector<RemoteScope> sorted_scopes(std::vector<RemoteScope> scopes) {
  std::ranges::stable_sort(scopes);
  return scopes;
}

}  // namespace vz::remote::kit
