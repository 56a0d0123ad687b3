/*
 * Holds one grant per command name and refuses a call whose command has no entry or whose grant
 * does not match. main_window_authority fills the map; admits and contains only read it.
 */
#include "web/command_authority.hpp"

namespace vz::web {

void CommandAuthority::allow(std::string command, CommandGrant grant) {
  // try_emplace leaves an existing entry untouched, so the first grant of a command stands;
  // assigning instead would let a later call replace it.
  allowed_.try_emplace(std::move(command), std::move(grant));
}

bool CommandAuthority::admits(std::string_view command, std::string_view webview_label, bool origin_is_local) const {
  auto it = allowed_.find(command);
  if (it == allowed_.end()) return false;
  const CommandGrant& grant = it->second;
  return grant.origin == OriginScope::Local && origin_is_local && grant.webview_label == webview_label;
}

bool CommandAuthority::contains(std::string_view command) const { return allowed_.find(command) != allowed_.end(); }

CommandAuthority main_window_authority(std::span<const std::string_view> allowed_commands) {
  CommandAuthority authority;
  for (std::string_view command : allowed_commands) {
    authority.allow(std::string(command), {.webview_label = "main", .origin = OriginScope::Local});
  }
  return authority;
}

}  // namespace vz::web
