#pragma once

#include <string_view>

#include "libs/tickets/ticket_json.hpp"

// The seventeen task tools, the same for the desktop's ticket commands and
// for MCP clients of `velmora-tickets`: names, descriptions, input schemas and
// annotations, embedded as the JSON text in tool_catalog.json. Arguments are
// checked against a tool's input schema before the tool runs, by a validator
// that understands exactly the keywords the catalog uses.
//
// The catalog is parsed once per process on first use, from any thread; every
// function here is safe to call from any thread.
namespace vz::tickets::schema {

// The embedded text, byte for byte as clients receive it (before parsing).
std::string_view catalog_text();

// A copy of the parsed catalog (an array of 17 tool objects in catalog order),
// or `invalid_request` when the embedded text cannot be parsed.
Result<Json> tools();

// True for names beginning with "save_" and for "archive_issue" and
// "restore_issue", catalog tools or not.
bool is_write(std::string_view tool);

// Checks `arguments` against the input schema of the catalog tool named
// `tool` (exact bytes): `unknown_tool` when there is none, `invalid_request`
// when the arguments do not satisfy it.
Result<void> validate(std::string_view tool, const Json& arguments);

// The schema subset: `anyOf`, `enum`, and `type` "object" (`properties`,
// `required`; undeclared members are always refused), "array" (`items`,
// `maxItems`, 250 by default), "string" (`maxLength` in UTF-8 bytes, 65,536
// by default, no NUL), "integer" (signed 64-bit, `minimum`, `maximum`),
// "boolean" and "null". Any other keyword has no effect; any other type
// refuses every value. Failure is `invalid_request`.
Result<void> against(const Json& value, const Json& schema);

}  // namespace vz::tickets::schema
