// velmora-tickets: serves one ticket storage folder to one MCP client over
// standard input and output, acting through one tool connection.
#include <csignal>
#include <string>
#include <vector>

#include <unistd.h>

#include "libs/core/files/files.hpp"
#include "tickets/command_line.hpp"
#include "tickets/mcp_server.hpp"
#include "tickets/stdio_loop.hpp"

namespace {

int fail(bool with_usage) {
  using namespace vz::tickets::mcp;
  std::string text;
  if (with_usage) text.append(kUsageLine).push_back('\n');
  text.append(kFatalLine).push_back('\n');
  vz::core::write_all(STDERR_FILENO, text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vz::tickets;
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  auto command_line = mcp::parse_command_line(arguments);
  if (!command_line) return fail(command_line.error() == mcp::CommandLineError::Usage);

  // A client that goes away must show up as a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  mcp::McpServer server(TicketStore(command_line->directory), std::move(command_line->connection));
  if (mcp::serve_lines(server, STDIN_FILENO, STDOUT_FILENO) == mcp::LoopEnd::Fatal) return fail(false);
  return 0;
}
