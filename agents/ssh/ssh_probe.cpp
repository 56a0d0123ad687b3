#include "agents/ssh/ssh_probe.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unistd.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/ssh/piped_child.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/process/process_exit_signal.hpp"

namespace vz::agents {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

enum class PipeRead : std::uint8_t { Data, Drained, Closed };

// Reads what the pipe holds now: Closed at end of file (or on an error),
// Drained when it would block.
PipeRead read_available(Descriptor& pipe, std::string& into) {
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t count = ::read(pipe.native_handle(), buffer.data(), buffer.size());
    if (count > 0) {
      into.append(buffer.data(), static_cast<std::size_t>(count));
      if (into.size() > kMaxProbeBytes + 1) return PipeRead::Data;  // enough to judge
      continue;
    }
    if (count == 0) return PipeRead::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PipeRead::Drained;
    return PipeRead::Closed;
  }
}

// Readable, or never (until `until`) for a pipe already at its end.
asio::awaitable<void> readable(Descriptor& pipe, bool open, const core::Clock& clock, core::SteadyTime until) {
  if (!open) {
    co_await clock.sleep_until(until);
    co_return;
  }
  co_await pipe.async_wait(Descriptor::wait_read, asio::use_awaitable);
}

// One pass over both pipes: a failure as soon as the output shows one.
struct ProbePipes {
  Descriptor out;
  Descriptor err;
  bool out_open = true;
  bool err_open = true;
  SshProbeOutput output = {};

  std::optional<SshFailure> read_out() {
    std::string bytes;
    if (read_available(out, bytes) == PipeRead::Closed) out_open = false;
    if (!bytes.empty()) return SshFailure::ShellOutput;
    return std::nullopt;
  }

  std::optional<SshFailure> read_err() {
    std::string bytes;
    if (read_available(err, bytes) == PipeRead::Closed) err_open = false;
    if (auto failure = output.add(bytes)) return failure;
    if (!err_open) return output.finish();
    return std::nullopt;
  }
};

bool is_regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::optional<SshFailure> SshProbeOutput::keep(std::string line) {
  bytes_ += line.size();
  if (bytes_ > kMaxProbeBytes || lines_.size() >= kMaxProbeLines || !core::is_valid_utf8(line)) {
    return SshFailure::ShellOutput;
  }
  lines_.push_back(std::move(line));
  return std::nullopt;
}

std::optional<SshFailure> SshProbeOutput::add(std::string_view bytes) {
  partial_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
    if (auto failure = keep(partial_.substr(start, end - start))) return failure;
    start = end + 1;
  }
  partial_.erase(0, start);
  // A line that can no longer fit is refused before it ends.
  if (bytes_ + partial_.size() > kMaxProbeBytes) return SshFailure::ShellOutput;
  return std::nullopt;
}

std::optional<SshFailure> SshProbeOutput::finish() {
  if (partial_.empty()) return std::nullopt;
  return keep(std::exchange(partial_, std::string()));
}

std::expected<SshWorkspace, SshFailure> read_probe_answer(const SshWorkspace& workspace, std::optional<int> exit_code,
                                                          std::span<const std::string> lines) {
  if (auto failure = probe_exit(exit_code, lines)) return std::unexpected(*failure);
  const auto marker = std::ranges::find(lines, kSshProbeMarker);
  if (marker == lines.end()) return std::unexpected(SshFailure::ShellOutput);
  const auto system = marker + 1;
  if (system == lines.end() || (*system != "Linux" && *system != "Darwin")) {
    return std::unexpected(SshFailure::HostUnsupported);
  }
  const auto folder = system + 1;
  if (folder == lines.end()) return std::unexpected(SshFailure::ShellOutput);
  SshWorkspace confirmed = workspace;
  confirmed.folder = *folder;
  confirmed.agents.clear();
  for (auto line = folder + 1; line != lines.end(); ++line) {
    if (*line == "claude" || *line == "codex") confirmed.agents.push_back(*line);
  }
  if (!SshWorkspace::validate(confirmed)) return std::unexpected(SshFailure::ConnectionFailed);
  return confirmed;
}

std::string ssh_working_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

namespace {

asio::awaitable<void> probe_child_exit(std::shared_ptr<pty::ProcessExitSignal> exit) { co_await exit->wait(); }

// Reads ssh's pipes until it ends, a bound is hit or the check says no.
asio::awaitable<std::expected<SshWorkspace, SshProbeStop>> watch_probe(const core::Clock& clock,
                                                                       const SshWorkspace& workspace,
                                                                       const SshProbeOptions& options,
                                                                       PipedChild& child) {
  const auto executor = co_await asio::this_coro::executor;
  ProbePipes pipes{Descriptor(executor, child.standard_output().release()),
                   Descriptor(executor, child.standard_error().release())};
  const core::SteadyTime deadline = clock.now_monotonic() + options.deadline;
  core::SteadyTime next_check = clock.now_monotonic() + options.check_interval;

  for (;;) {
    if (clock.now_monotonic() >= deadline) co_return std::unexpected(SshFailure::ConnectionTimeout);
    const core::SteadyTime wake = options.still_allowed ? std::min(deadline, next_check) : deadline;
    auto which = co_await core::either(readable(pipes.out, pipes.out_open, clock, deadline),
                                       readable(pipes.err, pipes.err_open, clock, deadline),
                                       probe_child_exit(child.exit()), clock.sleep_until(wake));
    std::optional<SshFailure> failure;
    switch (which.index()) {
      case 0:
        failure = pipes.read_out();
        break;
      case 1:
        failure = pipes.read_err();
        break;
      case 2: {
        // What ssh wrote before it ended is in the pipes already.
        if (pipes.out_open && !failure) failure = pipes.read_out();
        if (pipes.err_open && !failure) failure = pipes.read_err();
        if (!failure) failure = pipes.output.finish();
        if (failure) co_return std::unexpected(*failure);
        const pty::TerminalExitStatus status = child.exit()->get().value_or(pty::TerminalExitStatus{});
        const std::optional<int> exit_code = status.signal ? std::nullopt : status.code;
        auto answer = read_probe_answer(workspace, exit_code, pipes.output.lines());
        if (!answer) co_return std::unexpected(answer.error());
        co_return std::move(*answer);
      }
      default:
        if (clock.now_monotonic() >= deadline) co_return std::unexpected(SshFailure::ConnectionTimeout);
        if (options.still_allowed && clock.now_monotonic() >= next_check) {
          if (!co_await options.still_allowed()) co_return std::unexpected(SshProbeAbandoned{});
          next_check = clock.now_monotonic() + options.check_interval;
        }
        break;
    }
    if (failure) co_return std::unexpected(*failure);
  }
}

}  // namespace

asio::awaitable<std::expected<SshWorkspace, SshProbeStop>> probe_ssh_workspace(const core::Clock& clock,
                                                                               SshWorkspace workspace,
                                                                               SshProbeOptions options) {
  if (!is_regular_file(options.ssh_program)) co_return std::unexpected(SshFailure::ClientUnavailable);
  auto arguments = ssh_arguments(workspace, probe_script(workspace), SshTerminal::Batch);
  if (!arguments) co_return std::unexpected(SshFailure::ConnectionFailed);
  auto child = PipedChild::start(
      options.reaper, PipedCommand{options.ssh_program, std::move(*arguments),
                                   options.working_directory.empty() ? ssh_working_directory()
                                                                     : options.working_directory,
                                   options.environment});
  if (!child) co_return std::unexpected(SshFailure::ConnectionFailed);

  auto watching = watch_probe(clock, workspace, options, *child);
  auto outcome = co_await std::move(watching);
  // However the probe ended, ssh is gone and reaped before it answers.
  child->kill();
  co_await probe_child_exit(child->exit());
  co_return outcome;
}

}  // namespace vz::agents
