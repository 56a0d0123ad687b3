#include "app/commands/commands_ts.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "libs/core/json/described.hpp"

namespace vz::app::commands {
namespace {

using core::codec::TypeScript;

bool is_identifier(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  });
}

std::string key(std::string_view name) { return is_identifier(name) ? std::string(name) : TypeScript::quoted(name); }

// Each command's argument and reply checks, as the records' descriptions
// write them (a command without a contract checks nothing).
std::vector<CommandContract> contracts_of(std::span<const CommandEntry> catalog, TypeScript& ts) {
  std::vector<CommandContract> contracts;
  contracts.reserve(catalog.size());
  for (const CommandEntry& entry : catalog) {
    CommandContract contract;
    if (entry.contract != nullptr) {
      contract = entry.contract(ts);
    } else {
      contract.arguments.assign(entry.data.arguments.count, "c.unknown");
      contract.reply = "c.unknown";
    }
    contracts.push_back(std::move(contract));
  }
  return contracts;
}

void write_definitions(std::string& out, const TypeScript& ts) {
  for (const TypeScript::Definition& definition : ts.definitions()) {
    out += "const " + definition.name + " = " + definition.expression + ";\n";
  }
  if (!ts.definitions().empty()) out += "\n";
}

void write_arguments(std::string& out, std::span<const CommandEntry> catalog) {
  out += "export const commandArguments = {\n";
  for (const CommandEntry& entry : catalog) {
    out += "  " + key(entry.data.name) + ": [";
    for (std::size_t i = 0; i < entry.data.arguments.count; ++i) {
      out += (i > 0 ? ", " : "") + TypeScript::quoted(entry.data.arguments.names[i]);
    }
    out += "],\n";
  }
  out += "} as const;\nexport type CommandName = keyof typeof commandArguments;\n\n";
}

void write_requests_and_replies(std::string& out, std::span<const CommandEntry> catalog,
                                const std::vector<CommandContract>& contracts) {
  out += "export const commandRequests = {\n";
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    out += "  " + key(catalog[i].data.name) + ": {";
    for (std::size_t a = 0; a < catalog[i].data.arguments.count; ++a) {
      out += (a > 0 ? ", " : " ") + key(catalog[i].data.arguments.names[a]) + ": " + contracts[i].arguments[a];
    }
    out += catalog[i].data.arguments.count > 0 ? " },\n" : "},\n";
  }
  out += "} as const;\n\n";

  out += "export const commandReplies = {\n";
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    out += "  " + key(catalog[i].data.name) + ": " + contracts[i].reply + ",\n";
  }
  out += "} as const;\n\n";

  out +=
      "export type RequestOf<C extends CommandName> = {\n"
      "  readonly [K in keyof (typeof commandRequests)[C]]: c.Sendable<c.Checked<(typeof commandRequests)[C][K]>>;\n"
      "};\n"
      "export type ReplyOf<C extends CommandName> = c.Checked<(typeof commandReplies)[C]>;\n\n";
}

// Every record by name, for the front end's tests of the shared golden
// replies.
void write_records(std::string& out, const TypeScript& ts) {
  out += "export const records = {";
  for (std::size_t i = 0; i < ts.definitions().size(); ++i) {
    out += (i > 0 ? ", " : "") + ts.definitions()[i].name;
  }
  out += "} as const;\n\n";
}

void write_main_window_commands(std::string& out, std::span<const CommandEntry> catalog) {
  std::vector<std::string_view> allowed;
  for (const CommandEntry& entry : catalog) allowed.push_back(entry.data.name);
  std::sort(allowed.begin(), allowed.end());
  out += "export const mainWindowCommands: readonly CommandName[] = [\n";
  for (std::string_view name : allowed) out += "  " + TypeScript::quoted(name) + ",\n";
  out += "];\n";
}

}  // namespace

std::string commands_typescript(std::span<const CommandEntry> catalog) {
  TypeScript ts;
  const std::vector<CommandContract> contracts = contracts_of(catalog, ts);
  std::string out =
      "// Generated from the command catalog and the descriptions of the records its\n"
      "// commands read and write. Do not edit: build the target vz_write_commands_ts.\n"
      "import * as c from \"./check\";\n\n";
  write_definitions(out, ts);
  write_arguments(out, catalog);
  write_requests_and_replies(out, catalog, contracts);
  write_records(out, ts);
  write_main_window_commands(out, catalog);
  return out;
}

}  // namespace vz::app::commands
