/*
 * Parses the embedded catalog text once, on first use, and answers every lookup from the resulting
 * table, indexed by plugin. A plugin without a usable list has an empty slot, which callers see as
 * having no tools at all.
 */
#include "plugins/rest/rest_tools.hpp"

#include <algorithm>
#include <array>

#include "plugins/rest/embedded_texts.hpp"

namespace vz::plugins::rest {
namespace {

constexpr std::array<PluginId, 4> kBuiltIn = {PluginId::Slack, PluginId::Shopify, PluginId::Blender,
                                              PluginId::GoogleAds};

// One plugin's entries, all decoded, or none at all.
std::optional<std::vector<Tool>> decode_list(const core::Json& data, PluginId plugin) {
  if (!data.is_object()) return std::nullopt;
  const auto list = data.find(std::string(plugin.as_str()));
  if (list == data.end() || !list->is_array()) return std::nullopt;
  std::vector<Tool> decoded;
  for (const core::Json& entry : *list) {
    auto tool = read_tool(entry);
    // One unreadable entry discards the plugin's whole list instead of quietly shortening it.
    if (!tool) return std::nullopt;
    // Skipped after decoding, so this entry must be readable too.
    if (plugin == PluginId::Slack && tool->name == kUnlistedSlackTool) continue;
    decoded.push_back(std::move(*tool));
  }
  return decoded;
}

struct Catalog {
  std::array<std::optional<std::vector<Tool>>, PluginId::kCount> lists;
};

const Catalog& catalog() {
  // Initialization of a local static is thread-safe, so concurrent first calls parse once and
  // later ones only read.
  static const Catalog parsed = [] {
    Catalog built;
    auto data = core::parse_json(data::catalog_text());
    // If the text does not parse, the null value makes decode_list return nothing for each plugin.
    const core::Json value = data ? std::move(*data) : core::Json();
    for (PluginId plugin : kBuiltIn) built.lists[plugin.index()] = decode_list(value, plugin);
    return built;
  }();
  return parsed;
}

}  // namespace

std::optional<std::vector<Tool>> tools(PluginId plugin) { return catalog().lists[plugin.index()]; }

bool has_tool_list(PluginId plugin) { return catalog().lists[plugin.index()].has_value(); }

// The pointer leads into the static catalog and stays valid until program exit.
const Tool* find_tool(PluginId plugin, std::string_view name) {
  const auto& list = catalog().lists[plugin.index()];
  if (!list) return nullptr;
  const auto found = std::find_if(list->begin(), list->end(), [name](const Tool& tool) { return tool.name == name; });
  return found == list->end() ? nullptr : &*found;
}

}  // namespace vz::plugins::rest
