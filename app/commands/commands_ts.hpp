#pragma once

// The front end's description of the command surface, commands.ts, written
// from the catalog's data: each command's argument names, in catalog order,
// and the main window's allowed list. Header-only and free of libraries, so
// that the build tool that writes the file needs nothing but the catalog.

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_data.hpp"

namespace vz::app::commands {

namespace detail {

inline bool is_identifier(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  });
}

// Names are our own snake_case, camelCase and "plugin:a|b" text: nothing in
// them needs escaping inside double quotes.
inline std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace detail

inline std::string commands_typescript(std::span<const CommandData> catalog) {
  std::string out = "// Generated from the command catalog. Do not edit.\nexport const commandArguments = {\n";
  for (const CommandData& command : catalog) {
    out += "  ";
    out += detail::is_identifier(command.name) ? std::string(command.name) : detail::quoted(command.name);
    out += ": [";
    for (std::size_t i = 0; i < command.arguments.count; ++i) {
      if (i > 0) out += ", ";
      out += detail::quoted(command.arguments.names[i]);
    }
    out += "],\n";
  }
  out += "} as const;\nexport type CommandName = keyof typeof commandArguments;\n";
  std::vector<std::string_view> allowed;
  for (const CommandData& command : catalog) allowed.push_back(command.name);
  std::sort(allowed.begin(), allowed.end());
  out += "export const mainWindowCommands: readonly CommandName[] = [\n";
  for (std::string_view name : allowed) out += "  " + detail::quoted(name) + ",\n";
  out += "];\n";
  return out;
}

}  // namespace vz::app::commands
