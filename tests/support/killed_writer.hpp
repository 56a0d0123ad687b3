#pragma once

// A writer killed with SIGKILL in the middle of its writes: the test program
// starts itself again as the writer through the shared child process helper
// (one test of its own, chosen by a gtest filter, which finds its database in
// an environment variable), reads the writer's acknowledgements on a socket
// that is the writer's standard input, kills it and checks the file it left.
// Header-only; tests only.

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "tests/support/child_process.hpp"

namespace vz::testing {

// The descriptor the writer acknowledges its commits on: its standard
// input, one end of a socket pair (a test program writes nothing else there;
// its output and log go to the other two).
inline constexpr int kAckDescriptor = STDIN_FILENO;

inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Reads exactly `size` bytes; false at the end of the stream.
inline bool read_all(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = ::read(fd, bytes + have, size - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// A writer process and the read end of its acknowledgements.
class KillableWriter {
 public:
  // Starts this program again running the tests `gtest_filter` names, with
  // `variable` set to `database` and one end of a socket pair as
  // kAckDescriptor. started() is false when it could not start.
  KillableWriter(std::string_view gtest_filter, std::string_view variable, const std::filesystem::path& database)
      : writer_(acknowledging(this_test_program(gtest_filter, {{std::string(variable), database.string()}}))) {}

  bool started() const { return writer_.started(); }

  // Reads one acknowledgement; false at the end of the stream.
  template <typename Ack>
  bool read_ack(Ack& ack) {
    return read_all(writer_.input_descriptor(), &ack, sizeof ack);
  }

  void kill() { writer_.kill(); }

  // Kills the writer (a writer that stopped acknowledging early is still
  // ended here), waits for the reaper to reap it, and tells whether SIGKILL
  // is what ended it.
  bool kill_and_reap() {
    if (!started()) return false;
    kill();
    const std::optional<pty::TerminalExitStatus> status = writer_.wait();
    return status && status->signal == "Killed";
  }

 private:
  // The acknowledgements come back on the writer's input; its output and
  // log go where the test's do.
  static ChildCommand acknowledging(ChildCommand command) {
    command.input = ChildCommand::Input::Socket;
    command.output = ChildCommand::Output::Shown;
    return command;
  }

  // Kills and reaps a writer that still runs when the test ends.
  ChildProcess writer_;
};

}  // namespace vz::testing
