#pragma once

// The small, fixed tool surface the gateway shows an agent: two gateway
// tools through which it discovers and runs plugin tools. Pure functions;
// any thread.

#include <vector>

#include "plugins/catalog/tool.hpp"

namespace vz::plugins::gateway {

inline constexpr std::string_view kSearchToolName = "plugin_search_tools";
inline constexpr std::string_view kCallToolName = "plugin_call_tool";

// `plugin_search_tools` then `plugin_call_tool`, freshly built on each call.
std::vector<Tool> catalog_tools();

}  // namespace vz::plugins::gateway
