#include "plugins/catalog/tool.hpp"

#include <algorithm>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_sink.hpp"

namespace vz::plugins {
namespace {

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// The schema's compact size, measured by writing it out but stopped as soon
// as it passes the cap.
bool schema_fits(const core::Json& schema) {
  core::CountingWriter counter(kMaxInputSchemaBytes);
  return core::write_compact_json(schema, counter, core::MemberOrder::ByName);
}

// Other members of a tool object are ignored.
constexpr auto kTool = core::codec::record<Tool>(
    "struct Tool", {.unknown = core::UnknownMembers::Ignore}, core::codec::field("name", &Tool::name),
    core::codec::field("description", &Tool::description).defaulted(),
    // The input schema is any JSON value until a tool is validated.
    core::codec::field("inputSchema", &Tool::input_schema, core::codec::any_json()));

}  // namespace

std::expected<void, PluginError> Tool::validate() const {
  if (name.empty() || name.size() > kMaxToolNameBytes) return std::unexpected(PluginError::InvalidResponse);
  if (!std::ranges::all_of(name, name_byte)) return std::unexpected(PluginError::InvalidResponse);
  if (description.size() > kMaxToolDescriptionBytes) return std::unexpected(PluginError::InvalidResponse);
  if (!input_schema.is_object() || !schema_fits(input_schema)) return std::unexpected(PluginError::InvalidResponse);
  return {};
}

std::expected<Tool, core::JsonError> read_tool(const core::Json& value, const std::string& path) {
  return kTool.read(value, path);
}

core::Json to_json(const Tool& tool) {
  core::Json listed = kTool.write(tool);
  if (tool.annotations) listed["annotations"] = *tool.annotations;
  return listed;
}

core::Json tool_result(const core::Json& value) {
  core::Json result = core::Json::object();
  result["content"] = core::Json::array({core::Json{{"text", core::write_sorted_json(value)}, {"type", "text"}}});
  result["isError"] = false;
  if (value.is_object()) result["structuredContent"] = value;
  return result;
}

}  // namespace vz::plugins
