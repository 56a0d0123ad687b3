#pragma once

// What a call of the plugin gateway is called in a chat: an Agent tool or
// one of the gateway's own by its name ("agents_list"), a plugin's tool by
// the plugin's display name and the tool's name ("Blender ·
// execute_blender_code"). The transcript item of a call and the approval
// dialog of the same call arrive at the same name, which ties the two.
//
// Names are the tools' own, never their input: a name holds only letters,
// digits and "_", "-", ".", ":", "/", at most 128 bytes; anything else has
// no name here. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vz::domain {

// The name of the call of `tool_name` (the engine's name of the tool, e.g.
// "mcp__velmora_plugins__plugin_call_tool") whose item is titled `title`
// (for the gateway's call tool: the plugin tool it runs); nothing for a
// call that is not the gateway's or has no name to show.
std::optional<std::string> gateway_call_label(std::string_view tool_name, const std::optional<std::string>& title);

// The name of a call of the tool `tool` of the plugin named `plugin_name`
// (its display name).
std::optional<std::string> plugin_call_label(std::string_view plugin_name, std::string_view tool);

}  // namespace vz::domain
