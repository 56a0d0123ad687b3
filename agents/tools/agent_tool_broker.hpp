#pragma once

// The one entry point through which agent programs call the application's
// first-party tools. A request is one JSON-RPC 2.0 text: the channel refuses
// it by length before reading it, reads its envelope strictly, and answers
// the catalog the caller's capability may see, one parsed call, or the
// reason it was refused. It executes nothing and touches no storage; the
// caller routes a parsed call to whatever runs it.
//
// Order of checks of one request (the first failure is the answer):
//   1. empty text: InvalidRequest; over 24,000 bytes: Oversized;
//   2. not exactly one envelope {schema_version, jsonrpc, id, method,
//      params} (or the array of those five), a member missing, repeated,
//      unknown or mistyped, anything after it: InvalidRequest;
//   3. schema_version other than 1: UnsupportedSchema;
//   4. jsonrpc other than "2.0", 5. a nil id, 8. another method:
//      InvalidRequest;
//   6. "tools/list": params must be {} or [] (InvalidArguments);
//   7. "tools/call": params {name, arguments, idempotency_key} or
//      [name, arguments, idempotency_key] (InvalidArguments), then the tool
//      must be in the catalog (ToolUnavailable), a given key must not be nil
//      (InvalidIdempotencyKey), the arguments must pass the tool's rules,
//      and a call that changes state needs a key (IdempotencyKeyRequired).
//
// Every text argument is trimmed, bounded and passed through the credential
// guard. Pure functions of their inputs; any thread, no locks.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/tools/agent_tool_call.hpp"
#include "libs/core/json/json.hpp"

namespace vz::agents {

inline constexpr std::size_t kToolRequestMaxBytes = 24'000;

struct AgentToolDescriptor {
  AgentToolName name = AgentToolName::MemoryAdd;
  std::span<const std::string_view> properties;
  std::span<const std::string_view> required;
  bool read_only = false;
  bool destructive = false;
};

struct AgentToolList {
  std::vector<AgentToolDescriptor> tools;
  core::Uuid id;
  std::uint16_t schema_version = kAgentToolSchemaVersion;
};

using AgentToolBrokerOutput = std::variant<AgentToolList, AgentToolIntent>;

struct CallToolParams {
  AgentToolName name = AgentToolName::MemoryAdd;
  core::Json arguments = core::Json::object();
  std::optional<core::Uuid> idempotency_key;
};

template <typename T>
using BrokerResult = std::expected<T, AgentToolRejection>;

namespace AgentToolBroker {

// The six memory tools (without session_search for a reflection), then
// schedule with `scheduling`, then agents_list and agent_send with
// `messaging`.
std::vector<AgentToolDescriptor> catalog(const AgentToolCapability& capability);
BrokerResult<AgentToolBrokerOutput> dispatch_json(const AgentToolCapability& capability, std::string_view request);
BrokerResult<AgentToolIntent> dispatch_call(const AgentToolCapability& capability, const core::Uuid& request_id,
                                            const CallToolParams& params);

}  // namespace AgentToolBroker

// {} or [] only.
BrokerResult<void> decode_empty_arguments(const core::Json& value);
BrokerResult<CallToolParams> decode_call_params(const core::Json& value);
// The tool's arguments read by its rules: shape, combinations, trimming,
// lengths, the credential guard.
BrokerResult<AgentToolCall> parse_intent(AgentToolName name, const core::Json& arguments);
// A session search cursor: 1 to 128 bytes, no control, space or other
// White_Space character (InvalidArguments), then the guard; kept as given.
BrokerResult<std::string> checked_search_cursor(std::string_view cursor);

}  // namespace vz::agents
