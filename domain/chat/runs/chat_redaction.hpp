#pragma once

// Plugin tools return the user's data from outside services (contacts,
// documents, issues, rows). It is shown while a turn runs but never kept in a
// transcript: wherever a transcript is stored or read back, items of plugin
// tools lose their text and detail (ChatThread::redact_plugin_results, in
// chat_redaction.cpp) while keeping their title and status, so the transcript
// still shows what ran and how it ended.
//
// Pure functions; any thread may call them.

#include <optional>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"

namespace vz::domain {

// How the engines name the plugin gateway's tools: the gateway's MCP server
// as both are told of it, the prefix Claude Code gives its tools (and the
// chat gives a Codex call of that server), and the gateway's tool that runs
// a plugin's tool named in its "tool" argument.
inline constexpr std::string_view kPluginGatewayServer = "velmora_plugins";
inline constexpr std::string_view kPluginGatewayToolPrefix = "mcp__velmora_plugins__";
inline constexpr std::string_view kPluginGatewayCallTool = "plugin_call_tool";

// The plugin tool a gateway call runs, as a transcript item keeps it in its
// title: the "tool" argument of a call of the gateway's call tool, trimmed;
// nothing for any other call or a call without that argument.
std::optional<std::string> gateway_called_tool(std::string_view tool_name, const core::Json* arguments);

// True when a tool name (compared after ASCII lower-casing) belongs to the
// plugin gateway or to one of the plugin services' own tool servers.
bool should_redact_plugin_transcript(std::string_view tool_name);

}  // namespace vz::domain
