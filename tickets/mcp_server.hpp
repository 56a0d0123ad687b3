#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/tickets/ticket_store.hpp"
#include "tickets/mcp_protocol.hpp"

// One MCP session of `velmora-tickets` over one ticket storage folder, for
// one connection. Sans-I/O: it is handed decoded messages (or whole input
// lines) and returns the answers; the stdio loop reads and writes. The rules
// of the protocol are in mcp_protocol.hpp.
//
// Every call blocks on the store (its writer lock and files). One thread at a
// time; the session holds no lock between calls.
namespace vz::tickets::mcp {

// Why the process must stop: an answer that cannot be written (longer than
// kMaxResponseBytes).
enum class Stop : std::uint8_t { UnwritableResponse };

class McpServer {
 public:
  // `connection` is the id as the command line gave it; nothing is opened or
  // checked until the first message.
  McpServer(TicketStore store, std::string connection);

  // The response to one message, or nothing for a notification.
  std::optional<Json> handle(const Json& message);

  // The response line (compact JSON, no line feed) to one input line, or
  // nothing for a notification. `overflowed` lines and lines that are not
  // one JSON value get the parse error.
  std::expected<std::optional<std::string>, Stop> answer_line(std::string_view line, bool overflowed);

  bool initialized() const { return initialized_; }
  bool ready() const { return ready_; }

 private:
  Json initialize(const Json& id, const Json& params);
  Json list_tools(const Json& id, const Json& params);
  Json call_tool(const Json& id, const Json& params);

  TicketStore store_;
  TicketActor actor_;
  bool initialized_ = false;
  bool ready_ = false;
};

// A JSON-RPC error response.
Json failure(const Json& id, Failure failure);
Json failure(const Json& id, std::int32_t code, std::string_view message);

// The successful `tools/call` result that reports a store error to the model:
// "<code>: <sentence>" as text, the code as structured content.
Json tool_error(Error error);

}  // namespace vz::tickets::mcp
