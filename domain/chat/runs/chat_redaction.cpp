#include "domain/chat/runs/chat_redaction.hpp"

#include <string>

#include "domain/chat/chat_thread.hpp"
#include "domain/chat_engine_event.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::domain {
namespace {

// Unused slots stay empty and are skipped.
struct PluginToolNames {
  std::string_view prefixes[3];
  std::string_view fragments[2];
};

// "mcp__<server>__" is how Claude Code names the tools of an MCP server; the
// other forms are the names other engines and the services' own servers use.
constexpr PluginToolNames kPluginToolNames[] = {
    {{kPluginGatewayToolPrefix}, {}},
    {{"mcp__diruru__", "diruru__"}, {"diruru/", "diruru:"}},
    {{"mcp__vidiq__", "vidiq__", "vidiq_"}, {"vidiq/", "vidiq:"}},
    {{"mcp__higgsfield__", "higgsfield__"}, {"higgsfield/", "higgsfield:"}},
    {{"mcp__linear__", "linear__"}, {"linear/", "linear:"}},
    {{"mcp__notion__", "notion__", "notion-"}, {"notion/", "notion:"}},
    {{"mcp__supabase__", "supabase__"}, {"supabase/", "supabase:"}},
};

// The arguments of the gateway's call tool as far as the tool they name; the
// rest are the called tool's own. Arguments without a text there name none.
struct GatewayCall {
  std::string tool;
};

constexpr auto kGatewayCall = core::codec::record<GatewayCall>("GatewayCall", {.unknown = core::UnknownMembers::Ignore},
                                                               core::codec::field("tool", &GatewayCall::tool));

std::string lowered_tool_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool should_redact_plugin_transcript(std::string_view tool_name) {
  if (tool_name.empty()) return false;
  const std::string name = lowered_tool_name(tool_name);
  for (const auto& service : kPluginToolNames) {
    for (std::string_view prefix : service.prefixes) {
      if (!prefix.empty() && name.starts_with(prefix)) return true;
    }
    for (std::string_view fragment : service.fragments) {
      if (!fragment.empty() && name.find(fragment) != std::string::npos) return true;
    }
  }
  return false;
}

std::optional<std::string> gateway_called_tool(std::string_view tool_name, const core::Json* arguments) {
  constexpr std::size_t kCalledToolMaxChars = 128;
  if (!tool_name.starts_with(kPluginGatewayToolPrefix) ||
      tool_name.substr(kPluginGatewayToolPrefix.size()) != kPluginGatewayCallTool) {
    return std::nullopt;
  }
  if (arguments == nullptr) return std::nullopt;
  auto call = kGatewayCall.read(*arguments);
  if (!call) return std::nullopt;
  return compact_label(call->tool, kCalledToolMaxChars);
}

void ChatThread::redact_plugin_results() {
  for (auto& item : items) {
    if (!item.tool_name || !should_redact_plugin_transcript(*item.tool_name)) continue;
    item.text.clear();
    item.detail.reset();
  }
}

}  // namespace vz::domain
