/*
 * Describes the gateway's two own tools, one that finds tools and one that runs them, as a name, a
 * text for the model and a JSON schema for the input. The schemas state limits to the client;
 * nothing here checks a call against them.
 */
#include "plugins/gateway/tool_catalog.hpp"

namespace vz::plugins::gateway {
namespace {

// Nothing is required, so an empty object is valid input and asks for the list of connections.
// Keys other than these four are ruled out.
core::Json search_schema() {
  core::Json properties = core::Json::object();
  properties["plugin"] = core::Json{{"type", "string"}};
  properties["query"] = core::Json{{"type", "string"}, {"maxLength", 200}};
  properties["cursor"] = core::Json{{"type", "integer"}, {"minimum", 0}};
  properties["limit"] = core::Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 20}};
  core::Json schema = core::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  return schema;
}

// Only `tool` is required; `arguments` may be left out but must be an object when given.
core::Json call_schema() {
  core::Json properties = core::Json::object();
  properties["tool"] = core::Json{{"type", "string"}, {"maxLength", 120}};
  properties["arguments"] = core::Json{{"type", "object"}};
  core::Json schema = core::Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = core::Json::array({"tool"});
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace

// Built anew on each call. The session's listing gives these two first and in this order, ahead of
// the agent's tools, and the tests rely on those positions.
std::vector<Tool> catalog_tools() {
  return {
      Tool{std::string(kSearchToolName),
           "List connected plugins, or search one plugin's tools and input schemas. Omit plugin to list "
           "connections; pass next_cursor to continue. Discover before calling.",
           search_schema()},
      Tool{std::string(kCallToolName),
           "Run a discovered tool by its exact name and input schema. Native access, read-only restrictions and "
           "approvals remain authoritative.",
           call_schema()},
  };
}

}  // namespace vz::plugins::gateway
