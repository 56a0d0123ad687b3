/*
 * Builds the JSON that describes plugin tools to an agent, and masks sensitive members in call
 * arguments. The two gateway tools take their input schemas from the helpers in the unnamed
 * namespace, while a plugin tool keeps its own schema and gains a prefixed name and a policy
 * sentence. Masking walks a value recursively and asks one name test at every object member.
 * Nothing here keeps state between calls, and every result is a new value.
 */
#include "plugins/gateway/gateway_tools.hpp"

#include <algorithm>
#include <array>

#include "plugins/policy/policy.hpp"

namespace vz::plugins::gateway {
namespace {

core::Json search_schema() {
  core::Json properties = core::Json::object();
  properties["plugin"] = core::Json{{"type", "string"}};
  properties["query"] = core::Json{{"type", "string"}, {"maxLength", 200}};
  properties["cursor"] = core::Json{{"type", "integer"}, {"minimum", 0}};
  // Paging bounds as the agent sees them: a limit of 1 to 20 is allowed, so 0 and 21 both fall
  // outside the schema.
  properties["limit"] = core::Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 20}};
  core::Json schema = core::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  return schema;
}

core::Json call_schema() {
  core::Json properties = core::Json::object();
  properties["tool"] = core::Json{{"type", "string"}, {"maxLength", 120}};
  properties["arguments"] = core::Json{{"type", "object"}};
  core::Json schema = core::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // Only the tool name is mandatory; arguments may be left out for a tool that takes none.
  schema["required"] = core::Json::array({"tool"});
  schema["additionalProperties"] = false;
  return schema;
}

// Entries must be lower case, because they are compared with a lower-cased name.
constexpr std::array<std::string_view, 7> kSecretWords = {"password", "secret",  "token",     "authorization",
                                                         "api_key",  "apikey", "credential"};

bool secret_key(std::string_view key) {
  std::string lowered(key);
  // Lowering by hand touches A to Z alone, so the result does not depend on the locale and the
  // bytes of a UTF-8 letter pass through unchanged. "apiKey" becomes "apikey" and matches.
  std::ranges::transform(lowered, lowered.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return std::ranges::any_of(kSecretWords, [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

}  // namespace

std::vector<Tool> catalog_tools() {
  return {
      Tool{std::string(kSearchToolName),
           "List connected plugins, or search one plugin's tools and input schemas. Omit plugin to list "
           "connections; pass next_cursor to continue. Discover before calling.",
           search_schema(), core::Json{{"readOnlyHint", true}, {"destructiveHint", false}}},
      Tool{std::string(kCallToolName),
           "Run a discovered tool by its exact name and input schema. Native access, read-only restrictions and "
           "approvals remain authoritative.",
           call_schema(), std::nullopt},
  };
}

core::Json expose_tool(PluginId plugin, const Tool& tool) {
  const policy::Risk risk = policy::classify(plugin, tool.name, core::Json::object());
  core::Json exposed = core::Json::object();
  exposed["description"] = "[" + std::string(plugin.name()) + "] " + tool.description + "\nNative policy: " +
                           std::string(policy::sentence(risk));
  exposed["inputSchema"] = tool.input_schema;
  // The double underscore divides the wire id from the tool name, which may itself contain
  // underscores: "googleads" and "googleads_set_status" give "googleads__googleads_set_status".
  exposed["name"] = std::string(plugin.as_str()) + "__" + tool.name;
  return exposed;
}

core::Json redacted(const core::Json& value) {
  if (value.is_array()) {
    core::Json out = core::Json::array();
    for (const core::Json& element : value) out.push_back(redacted(element));
    return out;
  }
  // Scalars end the recursion and are returned as they are, since only member names are tested,
  // not the text of a value.
  if (!value.is_object()) return value;
  core::Json out = core::Json::object();
  for (const auto& member : value.items()) {
    // The name is tested before descending, so a matching member loses its whole subtree,
    // including harmless children, and even a number or null becomes the marker.
    out[member.key()] = secret_key(member.key()) ? core::Json(kRedactionMarker) : redacted(member.value());
  }
  return out;
}

}  // namespace vz::plugins::gateway
