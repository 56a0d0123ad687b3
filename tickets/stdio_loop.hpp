#pragma once

#include <cstdint>

// The reading loop of `velmora-tickets`: lines from one descriptor to the
// session, its answers to another, one line at a time (mcp_protocol.hpp).
namespace vz::tickets::mcp {

class McpServer;

enum class LoopEnd : std::uint8_t {
  EndOfInput,  // input ended: exit status 0
  Fatal,       // a read or write failed or an answer was too large: status 1
};

// Blocks until the input ends or a fatal error. Writes to `output` with
// write(2) directly, so every answer is on its way before the next line is
// read. SIGPIPE must be ignored by the caller, or a closed output ends the
// process instead of returning Fatal.
LoopEnd serve_lines(McpServer& server, int input, int output);

}  // namespace vz::tickets::mcp
