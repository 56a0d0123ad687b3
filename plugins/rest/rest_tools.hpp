#pragma once

// The tool lists of the four plugins whose adapters are built in (Slack,
// Shopify, Blender, Google Ads), from the catalog embedded in the program.
// The catalog is parsed once, on first use, from any thread at once; an
// unreadable catalog yields no list for any plugin. Slack's list never
// shows `slack_search_messages`, which bot tokens cannot use.
// Read-only after the first use; any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "plugins/catalog/plugin_id.hpp"
#include "plugins/catalog/tool.hpp"

namespace vz::plugins::rest {

inline constexpr std::string_view kUnlistedSlackTool = "slack_search_messages";

// The plugin's tools in listing order; none for a plugin without a list.
std::optional<std::vector<Tool>> tools(PluginId plugin);

// Whether the plugin has a list at all.
bool has_tool_list(PluginId plugin);

// The listed tool named `name` (byte for byte), or none.
const Tool* find_tool(PluginId plugin, std::string_view name);

}  // namespace vz::plugins::rest
