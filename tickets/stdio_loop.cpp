/*
 * Reads blocks from one descriptor, cuts them into lines and writes each answer to the other
 * before the next line is handled.
 */
#include "tickets/stdio_loop.hpp"

#include <array>
#include <cerrno>

#include <unistd.h>

#include "libs/core/files/files.hpp"
#include "tickets/line_buffer.hpp"
#include "tickets/mcp_server.hpp"

namespace vz::tickets::mcp {

LoopEnd serve_lines(McpServer& server, int input, int output) {
  LineBuffer buffer(kMaxLineBytes);
  std::array<char, kReadBlockBytes> block{};
  bool failed = false;
  // Returning false stops the feed and ends the loop as `Fatal`. A notification returns true with
  // nothing written.
  auto answer = [&](const Line& line) {
    auto response = server.answer_line(line.text, line.overflowed);
    if (!response) return !(failed = true);
    if (!*response) return true;
    (*response)->push_back('\n');
    return !(failed = !core::write_all(output, **response));
  };

  for (;;) {
    const ssize_t got = ::read(input, block.data(), block.size());
    // A signal that interrupts the read is no failure, so the read is repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return LoopEnd::Fatal;
    // An unfinished last line is dropped unanswered.
    if (got == 0) return LoopEnd::EndOfInput;
    if (!buffer.feed(std::string_view(block.data(), static_cast<std::size_t>(got)), answer)) return LoopEnd::Fatal;
  }
}

}  // namespace vz::tickets::mcp
