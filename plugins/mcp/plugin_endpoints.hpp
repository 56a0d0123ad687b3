#pragma once

// Where each plugin's MCP server is: the vendors' published hosted MCP
// endpoints, and the Unreal plugin's server on this machine. Plugins
// missing here have no MCP endpoint. Pure; any thread.

#include <optional>
#include <string_view>

#include "plugins/catalog/plugin_id.hpp"

namespace vz::plugins {

struct PluginEndpoint {
  std::string_view url;
  // Reached in plain HTTP on this machine (the Unreal plugin).
  bool local = false;
};

std::optional<PluginEndpoint> plugin_endpoint(PluginId plugin);

}  // namespace vz::plugins
