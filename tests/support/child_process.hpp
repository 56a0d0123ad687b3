#pragma once

// A program a test runs beside itself (a second copy of one of ours, a stand-in
// service, this test program again), started and reaped by a child reaper
// that the object owns, as the program's own children are: a test never
// waits on a pid itself. Its standard input and output are pipes the test
// holds; its standard error is the test's own.
//
// Header-only and without the test framework, so that a benchmark can use it
// too; whatever includes it links vz_pty_host.
//
// Threads: one test thread drives the object. `wait()` and `wait_for()`
// block that thread; `exited()` waits from a coroutine on any executor (the
// test's own io_context, as tests/support/async_test.hpp runs it).
//
// Destructor: closes the child's input and ends the child if it still runs
// (SIGKILL to its whole session); its own reaper, if it has one, then reaps
// it and joins its threads.

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_exit_signal.hpp"

extern char** environ;

namespace vz::testing {

struct ChildCommand {
  std::string program;  // a path; one without a slash is looked up on PATH
  std::vector<std::string> arguments = {};
  // Added to the test's own environment, replacing entries of the same name;
  // or, when `inherits_environment` is false, the child's whole environment.
  std::vector<std::pair<std::string, std::string>> environment = {};
  bool inherits_environment = true;
  // What the child's input is: a pipe the test writes, or one end of a
  // socket pair, which the child may also write back on.
  enum class Input : std::uint8_t { Piped, Socket } input = Input::Piped;
  // Where the child's output goes: a pipe the test reads, nowhere, or the
  // test's own output.
  enum class Output : std::uint8_t { Piped, Discarded, Shown } output = Output::Piped;
  // Where its standard error goes: the test's own, nowhere, or a pipe the
  // test reads.
  enum class Errors : std::uint8_t { Shown, Discarded, Piped } errors = Errors::Shown;
  // When set, the child's output and errors are both appended to this file
  // (created 0600), whatever `output` and `errors` say.
  std::optional<std::filesystem::path> log_file = std::nullopt;
};

// The number of the signal that ended a child, from the description the
// reaper records; nothing when it exited, or the description is unknown.
inline std::optional<int> signal_number(const pty::TerminalExitStatus& status) {
  if (!status.signal) return std::nullopt;
  for (int number = 1; number <= SIGRTMAX; ++number) {
    if (pty::describe_exit_signal(number) == *status.signal) return number;
  }
  return std::nullopt;
}

// This test program again, running only the tests `gtest_filter` names: the
// way a test runs its own code in a second process (a writer to kill, a
// second owner of a lock), since the child must exec.
inline ChildCommand this_test_program(std::string_view gtest_filter,
                                      std::vector<std::pair<std::string, std::string>> environment = {}) {
  return ChildCommand{.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                      .arguments = {"--gtest_filter=" + std::string(gtest_filter)},
                      .environment = std::move(environment)};
}

class ChildProcess {
 public:
  // On a reaper of its own.
  explicit ChildProcess(ChildCommand command)
      : clock_(std::make_unique<core::SystemClock>()),
        own_reaper_(std::make_unique<pty::ChildReaper>(*clock_)),
        reaper_(own_reaper_->handle()) {
    start(std::move(command));
  }
  // On `reaper`, which must outlive the child's end (a benchmark that starts
  // many children keeps one reaper for all of them).
  ChildProcess(ChildCommand command, pty::ReaperHandle reaper) : reaper_(std::move(reaper)) {
    start(std::move(command));
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    close_input();
    kill();
    // The reaper's destructor reaps whatever is left.
  }

  // False when the child could not start (its program missing, say).
  bool started() const { return child_.exit != nullptr; }
  std::int32_t pid() const { return child_.pid; }
  // The test's end of the child's input (and, for a socket, of what the
  // child writes back there) and of its output.
  int input_descriptor() const { return input_.get(); }
  int output_descriptor() const { return output_.get(); }
  int error_descriptor() const { return errors_.get(); }

  // Writes all of `bytes` to the child's input; false once it stopped reading.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(input_.get(), bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
  bool write_line(std::string_view line) { return write(std::string(line) + "\n"); }

  // The next line of the child's output, without its line feed; nothing
  // when the output ends before one.
  std::optional<std::string> read_line() {
    for (;;) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char block[65'536];
      const ssize_t got = ::read(output_.get(), block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      pending_.append(block, static_cast<std::size_t>(got));
    }
  }

  // Everything the child writes from here on, once its output ends.
  std::string read_to_end() {
    std::string all = std::exchange(pending_, {});
    while (std::optional<std::string> line = read_line()) all += *line + "\n";
    return all + std::exchange(pending_, {});
  }

  // Everything the child writes to its piped standard error, once that ends.
  std::string read_errors_to_end() {
    std::string all;
    char block[65'536];
    for (;;) {
      const ssize_t got = ::read(errors_.get(), block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return all;
      all.append(block, static_cast<std::size_t>(got));
    }
  }

  // The child sees the end of its input.
  void close_input() { input_.reset(); }

  bool running() const { return started() && !child_.exit->is_set(); }
  // SIGKILL to the child's whole session.
  void kill() {
    if (running()) stop_->force();
  }
  // A graceful end: SIGTERM, then SIGKILL if the child is still there
  // 750 ms later.
  void stop() {
    if (running()) stop_->request_stop();
  }
  // `number` to the child alone, while it runs (until it is reaped its pid
  // is still its own).
  void signal(int number) {
    if (running()) ::kill(child_.pid, number);
  }

  // How the child ended, once the reaper has reaped it (a signal's end has
  // code 1 and the signal's description); nothing when it never started.
  std::optional<pty::TerminalExitStatus> wait() const {
    if (!started()) return std::nullopt;
    return child_.exit->wait_blocking();
  }
  // The same, waiting at most `limit`: nothing when it still runs by then.
  std::optional<pty::TerminalExitStatus> wait_for(std::chrono::milliseconds limit) const {
    if (!started()) return std::nullopt;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::optional<pty::TerminalExitStatus> status = child_.exit->get()) return status;
      if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  boost::asio::awaitable<pty::TerminalExitStatus> exited() const { return child_.exit->wait(); }

 private:
  static std::vector<pty::EnvironmentEntry> environment_with(
      const std::vector<std::pair<std::string, std::string>>& added, bool inherited) {
    std::vector<pty::EnvironmentEntry> environment;
    for (char** entry = inherited ? environ : nullptr; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::size_t equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string name(text.substr(0, equals));
      bool replaced = false;
      for (const auto& [ours, value] : added) replaced = replaced || ours == name;
      if (!replaced) environment.push_back({name, std::string(text.substr(equals + 1))});
    }
    for (const auto& [name, value] : added) environment.push_back({name, value});
    return environment;
  }

  static std::string program_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
      const std::size_t colon = folders.find(':');
      const std::filesystem::path candidate = std::filesystem::path(folders.substr(0, colon)) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      if (colon == std::string_view::npos) break;
      folders.remove_prefix(colon + 1);
    }
    return program;
  }

  // The child's end of a stream that the test reads through `ours`; false
  // when no pipe could be made.
  static bool piped(core::UniqueFd& ours, core::UniqueFd& childs) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    ours = core::UniqueFd(ends[0]);
    childs = core::UniqueFd(ends[1]);
    return true;
  }
  static core::UniqueFd discarded() { return core::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)); }

  // The child's standard output and error (an empty one is the test's
  // own); false when one could not be opened.
  bool open_streams(const ChildCommand& command, core::UniqueFd& output, core::UniqueFd& errors) {
    using Output = ChildCommand::Output;
    using Errors = ChildCommand::Errors;
    if (command.log_file) {
      output = core::UniqueFd(::open(command.log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      if (output) errors = core::UniqueFd(::fcntl(output.get(), F_DUPFD_CLOEXEC, 3));
      return output && errors;
    }
    if (command.output == Output::Piped && !piped(output_, output)) return false;
    if (command.output == Output::Discarded && !(output = discarded())) return false;
    if (command.errors == Errors::Piped && !piped(errors_, errors)) return false;
    if (command.errors == Errors::Discarded && !(errors = discarded())) return false;
    return true;
  }

  void start(ChildCommand command) {
    int input[2];
    const bool socket = command.input == ChildCommand::Input::Socket;
    if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) : ::pipe2(input, O_CLOEXEC)) != 0) return;
    core::UniqueFd child_input(input[0]);
    input_ = core::UniqueFd(input[1]);
    core::UniqueFd child_output;
    core::UniqueFd child_errors;
    if (!open_streams(command, child_output, child_errors)) return;
    stop_ = pty::StopState::create();
    if (!stop_) return;
    auto started = reaper_.start_piped_child(pty::PipedChildStart{
        .command = {.program = program_path(command.program),
                    .arguments = std::move(command.arguments),
                    .working_directory = std::filesystem::current_path().string(),
                    .environment = environment_with(command.environment, command.inherits_environment)},
        .stdio = {.input = child_input.get(),
                  .output = child_output ? child_output.get() : STDOUT_FILENO,
                  .error = child_errors ? child_errors.get() : STDERR_FILENO},
        .stop = stop_});
    // Only the child holds its ends now, so its end ends the output.
    if (started) child_ = std::move(*started);
  }

  std::unique_ptr<core::SystemClock> clock_;
  std::unique_ptr<pty::ChildReaper> own_reaper_;
  pty::ReaperHandle reaper_;
  std::shared_ptr<pty::StopState> stop_;
  pty::WatchedChild child_;
  core::UniqueFd input_;
  core::UniqueFd output_;
  core::UniqueFd errors_;
  std::string pending_;  // read past the last line handed out
};

}  // namespace vz::testing
