#pragma once

// The small, fixed tool surface the gateway shows an agent: two gateway
// tools through which it discovers and runs plugin tools, the form in which
// one plugin tool is shown to an agent that searches, and the redaction of
// call arguments before a person sees them. Pure functions; any thread.

#include <vector>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_id.hpp"
#include "plugins/catalog/tool.hpp"

namespace vz::plugins::gateway {

inline constexpr std::string_view kSearchToolName = "plugin_search_tools";
inline constexpr std::string_view kCallToolName = "plugin_call_tool";
inline constexpr std::string_view kRedactionMarker = "[redacted]";

// `plugin_search_tools` then `plugin_call_tool`, freshly built on each call.
std::vector<Tool> catalog_tools();

// {"description": "[<display name>] <description>\nNative policy: <the
// sentence of its risk class>", "inputSchema": the tool's, "name": "<wire
// id>__<tool name>"}; the class is the one of its name with no arguments.
core::Json expose_tool(PluginId plugin, const Tool& tool);

// A deep copy in which the value of every member whose name, lower-cased in
// ASCII, holds "password", "secret", "token", "authorization", "api_key",
// "apikey" or "credential" is kRedactionMarker, whatever it was.
core::Json redacted(const core::Json& value);

}  // namespace vz::plugins::gateway
