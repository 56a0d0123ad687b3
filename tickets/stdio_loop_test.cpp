/*
 * Drives the loop through real pipes, with one thread feeding the input and another draining the
 * output, so that neither side blocks the loop for good. The messages are pings or lines that fail
 * before dispatch, so the connection id needs no record in the store.
 */
#include "tickets/stdio_loop.hpp"

#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libs/core/files/files.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/tickets/ticket_test_support.hpp"
#include "tickets/mcp_server.hpp"

namespace vz::tickets::mcp {
namespace {

struct Pipe {
  core::UniqueFd read;
  core::UniqueFd write;
};

Pipe make_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
}

// Ends when the write side is closed, so the caller must close it or this blocks.
std::string read_all(int fd) {
  std::string out;
  char block[4096];
  for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) out.append(block, static_cast<std::size_t>(got));
  return out;
}

class StdioLoopTest : public ::testing::Test {
 protected:
  // Runs the loop over `input` (written by a thread of the test, then
  // closed) and returns how it ended and what it wrote.
  std::pair<LoopEnd, std::string> run(std::string input) {
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    // A pipe holds a limited amount, and an oversized line would block a writer on the loop's own
    // thread before the loop began to read.
    std::thread writer([&] {
      core::write_all(in.write.get(), input);
      // Gives the loop its end of input.
      in.write.reset();
    });
    std::string written;
    std::thread reader([&] { written = read_all(out.read.get()); });
    McpServer server(TicketStore(folder_.path()), "00000000-0000-4000-8000-000000000000");
    const LoopEnd end = serve_lines(server, in.read.get(), out.write.get());
    // Must come before the reader is joined: it waits for the end of this pipe and would otherwise
    // never finish.
    out.write.reset();
    writer.join();
    reader.join();
    return {end, written};
  }

  vz::testing::TempDir folder_;
};

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
constexpr std::string_view kParseError =
    R"({"error":{"code":-32700,"message":"Invalid or oversized JSON request"},"id":null,"jsonrpc":"2.0"})";

TEST_F(StdioLoopTest, AnswersLineByLineAndDropsAnUnfinishedLastLine) {
  // Four lines give three answers: a ping, an empty line that is a parse error, a ping ended by a
  // carriage return and line feed, and a ping with no line feed, which is dropped.
  const std::string input = std::string(kPing) + "\n\n" + std::string(kPing) + "\r\n" + std::string(kPing);
  auto [end, output] = run(input);
  EXPECT_EQ(end, LoopEnd::EndOfInput);
  EXPECT_EQ(output, std::string(kPong) + "\n" + std::string(kParseError) + "\n" + std::string(kPong) + "\n");
}

TEST_F(StdioLoopTest, AnOversizedLineAcrossManyBlocksGetsOneParseError) {
  // The limit is inclusive. A line of exactly that length is decoded and refused as a message,
  // being a bare string; one byte more is a parse error. The ping after it shows that reading
  // resumes at the next line.
  for (std::size_t length : {kMaxLineBytes, kMaxLineBytes + 1}) {
    // A JSON text of exactly `length` bytes: a string with its two quotes.
    const std::string line = "\"" + std::string(length - 2, 'x') + "\"";
    auto [end, output] = run(line + "\n" + std::string(kPing) + "\n");
    EXPECT_EQ(end, LoopEnd::EndOfInput);
    const std::string_view first =
        length > kMaxLineBytes ? kParseError
                               : R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})";
    EXPECT_EQ(output, std::string(first) + "\n" + std::string(kPong) + "\n") << length;
  }
}

TEST_F(StdioLoopTest, AFailedReadOrWriteIsFatal) {
  // Without this, writing to a pipe that has no reader would end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  core::write_all(in.write.get(), std::string(kPing) + "\n");
  in.write.reset();
  out.read.reset();
  McpServer server(TicketStore(folder_.path()), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(serve_lines(server, in.read.get(), out.write.get()), LoopEnd::Fatal) << "nobody reads the answers";

  // A directory can be opened for reading, but read(2) on it fails, and not because of a signal,
  // so the loop gives up.
  core::UniqueFd folder(::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(serve_lines(server, folder.get(), out.write.get()), LoopEnd::Fatal) << "input that cannot be read";
}

}  // namespace
}  // namespace vz::tickets::mcp
