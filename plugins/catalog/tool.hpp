#pragma once

// One tool a plugin offers to agents, in the Model Context Protocol's terms,
// and the tool-result shape in which an answer goes back to an agent.
// Pure values and functions; any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"

namespace vz::plugins {

inline constexpr std::size_t kMaxToolNameBytes = 100;
inline constexpr std::size_t kMaxToolDescriptionBytes = 16'384;
inline constexpr std::size_t kMaxInputSchemaBytes = 262'144;

struct Tool {
  std::string name;
  std::string description;  // absent reads as empty
  core::Json input_schema;  // any value until validated
  // The hints the application gives of its own tools ("readOnlyHint",
  // "destructiveHint"); a plugin's own are not read.
  std::optional<core::Json> annotations;

  // Success, or InvalidResponse when the name is not 1 to 100 bytes of
  // ASCII letters, digits, "_", "." and "-", the description is over
  // 16,384 bytes, or the input schema is not an object of at most 262,144
  // bytes of compact JSON.
  std::expected<void, PluginError> validate() const;

  bool operator==(const Tool&) const = default;
};

// Reads a tool object: `name` a string, `description` a string when present,
// `inputSchema` any value; other members are ignored. Repeated members are
// refused by the parser that made `value`.
std::expected<Tool, core::JsonError> read_tool(const core::Json& value, const std::string& path = "$");

// {"name", "description", "inputSchema"} and any annotations, as tools/list
// lists a tool.
core::Json to_json(const Tool& tool);

// The tool result for any value: one text item holding the value's compact
// JSON (members sorted by name), `isError` false, and the value itself as
// `structuredContent` when it is an object. Cannot fail.
core::Json tool_result(const core::Json& value);

}  // namespace vz::plugins
