/*
 * Turns the engine's name of a gateway call into the label a chat shows. A name without the
 * gateway prefix yields nothing; otherwise the prefix is cut off, and for the gateway's call tool
 * the item's title is tried before the tool's own name. Each tool name must pass one character and
 * length check before it becomes a label or part of one.
 */
#include "domain/chat/runs/gateway_call_label.hpp"

#include <algorithm>

#include "domain/chat/runs/chat_redaction.hpp"
#include "domain/plugin_names.hpp"

namespace vz::domain {
namespace {

constexpr std::size_t kGatewayNameMaxBytes = 128;
constexpr std::string_view kGatewayPluginSeparator = "__";

bool shown_gateway_name(std::string_view name) {
  if (name.empty() || name.size() > kGatewayNameMaxBytes) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || c == '/';
  });
}

// A plugin's tool as the gateway lists it ("blender__execute_blender_code")
// under the plugin's name; any other name as it stands.
std::optional<std::string> exposed_gateway_label(std::string_view exposed) {
  if (!shown_gateway_name(exposed)) return std::nullopt;
  // Only the first separator splits: "blender__execute_blender_code" gives "blender" and
  // "execute_blender_code". With an unknown plugin or nothing behind the separator ("blender__"),
  // the whole name is the label.
  const std::size_t split = exposed.find(kGatewayPluginSeparator);
  if (split != std::string_view::npos) {
    if (auto plugin = plugin_display_name(exposed.substr(0, split))) {
      if (auto label = plugin_call_label(*plugin, exposed.substr(split + kGatewayPluginSeparator.size()))) return label;
    }
  }
  return std::string(exposed);
}

}  // namespace

std::optional<std::string> gateway_call_label(std::string_view tool_name, const std::optional<std::string>& title) {
  if (!tool_name.starts_with(kPluginGatewayToolPrefix)) return std::nullopt;
  const std::string_view own = tool_name.substr(kPluginGatewayToolPrefix.size());
  // A title that fails the name check, such as "Run query" with its space, falls through to the
  // label "plugin_call_tool".
  if (own == kPluginGatewayCallTool && title && *title != own) {
    if (auto called = exposed_gateway_label(*title)) return called;
  }
  return exposed_gateway_label(own);
}

std::optional<std::string> plugin_call_label(std::string_view plugin_name, std::string_view tool) {
  if (!shown_gateway_name(tool)) return std::nullopt;
  std::string label(plugin_name);
  label.append(" · ").append(tool);
  return label;
}

}  // namespace vz::domain
