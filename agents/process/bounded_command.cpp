#include "agents/process/bounded_command.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/files/unique_fd.hpp"

namespace vz::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kHelperReadBytes = 16'384;
constexpr std::array<const char*, 19> kForwarded = {
    "HOME",        "PATH",         "TMPDIR",          "TEMP",       "TMP",        "USER",    "USERNAME", "USERPROFILE",
    "LOGNAME",     "SHELL",        "XDG_CONFIG_HOME", "SYSTEMROOT", "SystemRoot", "COMSPEC", "ComSpec",  "PROGRAMDATA",
    "ProgramData", "LOCALAPPDATA", "APPDATA",
};
constexpr std::array<std::pair<const char*, const char*>, 5> kOverrides = {{
    {"LC_ALL", "C"},
    {"LANG", "C"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GCM_INTERACTIVE", "never"},
}};

using Error = BoundedCommandError;
enum class Phase : std::uint8_t { Complete, TooLarge, Unreadable, Stopped };

bool is_regular(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_executable(const fs::path& path) { return is_regular(path) && ::access(path.c_str(), X_OK) == 0; }

// A bare name is looked up on the child's own PATH, as exec would.
std::optional<fs::path> resolve_program(const fs::path& program,
                                        const std::vector<std::pair<std::string, std::string>>& environment) {
  if (program.native().find('/') != std::string::npos) return program;
  for (const auto& [name, value] : environment) {
    if (name != "PATH") continue;
    std::string_view rest = value;
    for (;;) {
      const std::size_t colon = rest.find(':');
      const fs::path folder(rest.substr(0, colon));
      if (folder.is_absolute() && is_executable(folder / program)) return folder / program;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

// Reads one stream to its end or to the limit and leaves its verdict in
// `phase`, also when the read is cancelled: a cancellation can arrive after
// a read has already taken bytes from the pipe, and what those bytes decide
// (the limit passed) must not be lost with the cancelled task's result.
// `phase` stays `Stopped` while the stream has not been read to its end.
asio::awaitable<void> read_helper_stream(asio::posix::stream_descriptor& pipe, std::string& kept,
                                         std::uint64_t limit, Phase& phase) {
  std::array<char, kHelperReadBytes> buffer{};
  for (;;) {
    auto [error, count] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (count > 0 && kept.size() + count > limit) {
      phase = Phase::TooLarge;
      co_return;
    }
    kept.append(buffer.data(), count);
    if (error == asio::error::eof) {
      phase = Phase::Complete;
      co_return;
    }
    if (error) {
      phase = error == asio::error::operation_aborted ? Phase::Stopped : Phase::Unreadable;
      co_return;
    }
  }
}

struct Captured {
  std::string out;
  std::string err;
  Phase out_phase = Phase::Stopped;
  Phase err_phase = Phase::Stopped;

  // A failure of either stream, else Complete once both were read to their
  // ends; nothing while one is still open.
  std::optional<Phase> verdict() const {
    for (Phase phase : {out_phase, err_phase}) {
      if (phase == Phase::TooLarge) return phase;
    }
    for (Phase phase : {out_phase, err_phase}) {
      if (phase == Phase::Unreadable) return phase;
    }
    if (out_phase == Phase::Complete && err_phase == Phase::Complete) return Phase::Complete;
    return std::nullopt;
  }
};

asio::awaitable<void> read_both(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                                Captured& captured, std::uint64_t limit) {
  co_await core::either(read_helper_stream(out, captured.out, limit, captured.out_phase),
                        read_helper_stream(err, captured.err, limit, captured.err_phase));
  if (captured.verdict()) co_return;
  // The other stream was stopped where it stood; nothing it read is lost.
  if (captured.out_phase == Phase::Stopped) {
    co_await read_helper_stream(out, captured.out, limit, captured.out_phase);
  } else {
    co_await read_helper_stream(err, captured.err, limit, captured.err_phase);
  }
}

// Ends the reading once the program has exited and its pipes have had their
// time to drain.
asio::awaitable<void> exited_and_drained(std::shared_ptr<pty::ProcessExitSignal> exit, const core::Clock& clock,
                                         std::chrono::milliseconds drain) {
  co_await exit->wait();
  co_await clock.sleep_for(drain);
}

// What a pipe already holds, read without waiting: output written before
// the exit counts even when the reader had no turn before the drain ended
// (a busy machine), so the limit does not depend on scheduling. A pipe that
// a leftover process still holds open counts as read to its end.
Phase read_available(asio::posix::stream_descriptor& pipe, std::string& kept, std::uint64_t limit) {
  std::array<char, kHelperReadBytes> buffer{};
  for (;;) {
    const ssize_t count = ::read(pipe.native_handle(), buffer.data(), buffer.size());
    if (count == 0) return Phase::Complete;
    if (count < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Phase::Complete : Phase::Unreadable;
    if (kept.size() + static_cast<std::size_t>(count) > limit) return Phase::TooLarge;
    kept.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

asio::awaitable<Phase> read_phase(asio::posix::stream_descriptor& out, asio::posix::stream_descriptor& err,
                                  Captured& captured, std::uint64_t limit, std::shared_ptr<pty::ProcessExitSignal> exit,
                                  const core::Clock& clock, std::chrono::milliseconds drain) {
  co_await core::either(read_both(out, err, captured, limit), exited_and_drained(exit, clock, drain));
  if (auto verdict = captured.verdict()) co_return *verdict;
  boost::system::error_code ignored;
  out.non_blocking(true, ignored);
  err.non_blocking(true, ignored);
  if (captured.out_phase == Phase::Stopped) captured.out_phase = read_available(out, captured.out, limit);
  if (captured.err_phase == Phase::Stopped) captured.err_phase = read_available(err, captured.err, limit);
  co_return captured.verdict().value_or(Phase::Complete);
}

asio::awaitable<pty::TerminalExitStatus> wait_exit(std::shared_ptr<pty::ProcessExitSignal> exit) {
  co_return co_await exit->wait();
}

// Kills the group unless the run ended normally; also when the call is
// dropped before it ends.
struct GroupKill {
  std::shared_ptr<pty::StopState> stop;
  bool armed = true;
  ~GroupKill() {
    if (armed) stop->force();
  }
};

}  // namespace

std::vector<std::pair<std::string, std::string>> bounded_command_environment(
    const std::vector<std::string>& extra_names) {
  std::vector<std::pair<std::string, std::string>> environment;
  auto copy = [&](const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) environment.emplace_back(name, value);
  };
  for (const char* name : kForwarded) copy(name);
  for (const std::string& name : extra_names) copy(name);
  for (const auto& [name, value] : kOverrides) environment.emplace_back(name, value);
  return environment;
}

namespace {

// Why reading the output ended the command: past the deadline (nothing
// read), too much of it, or the pipes' failure.
std::optional<Error> reading_failure(const std::optional<Phase>& reading) {
  if (!reading) return Error{Error::Kind::TimedOut};
  if (*reading == Phase::TooLarge) return Error{Error::Kind::OutputTooLarge};
  if (*reading != Phase::Complete) return Error{Error::Kind::Io};
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<BoundedCommandOutput, Error>> run_bounded_command_forwarding(
    BoundedCommandRequest request, pty::ReaperHandle reaper, BoundedCommandTimings timings) {
  const core::Clock& clock = reaper.clock();
  const auto deadline = clock.now_monotonic() + request.timeout;
  auto environment = bounded_command_environment(request.extra_environment_names);
  auto program = resolve_program(request.program, environment);
  if (!program) co_return std::unexpected(Error{Error::Kind::SpawnFailed, ENOENT});

  int out_ends[2];
  int err_ends[2];
  if (::pipe2(out_ends, O_CLOEXEC) < 0) co_return std::unexpected(Error{Error::Kind::SpawnFailed, errno});
  core::UniqueFd out_read(out_ends[0]), out_write(out_ends[1]);
  if (::pipe2(err_ends, O_CLOEXEC) < 0) co_return std::unexpected(Error{Error::Kind::SpawnFailed, errno});
  core::UniqueFd err_read(err_ends[0]), err_write(err_ends[1]);
  core::UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto stop = pty::StopState::create();
  if (!null_input || !stop) co_return std::unexpected(Error{Error::Kind::SpawnFailed, errno});

  // The fork and exec are short; the reaper watches the child from here on.
  auto watched = reaper.start_piped_child(pty::PipedChildStart{
      .command = {.program = program->native(),
                  .arguments = std::move(request.arguments),
                  .working_directory = request.working_directory.native(),
                  .environment = std::move(environment)},
      .stdio = {.input = null_input.get(), .output = out_write.get(), .error = err_write.get()},
      .stop = stop,
      .on_exit = pty::SessionSweep::Keep,
  });
  out_write.reset();
  err_write.reset();
  null_input.reset();
  if (!watched) co_return std::unexpected(Error{Error::Kind::SpawnFailed, watched.error().number});
  GroupKill kill{stop};

  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, out_read.release());
  asio::posix::stream_descriptor err(executor, err_read.release());
  Captured captured;
  auto reading = co_await core::with_deadline(
      clock, deadline,
      read_phase(out, err, captured, request.output_limit, watched->exit, clock, timings.drain_after_exit));
  std::optional<Error> failure = reading_failure(reading);
  std::optional<pty::TerminalExitStatus> status;
  if (!failure) {
    status = co_await core::with_deadline(clock, deadline, wait_exit(watched->exit));
    if (!status) failure = Error{Error::Kind::TimedOut};
  }
  if (failure) {
    stop->force();  // SIGKILL to the whole group, then the reaper reaps it
    co_await wait_exit(watched->exit);
    co_return std::unexpected(*failure);
  }
  kill.armed = false;
  BoundedCommandOutput output{.stdout_bytes = std::move(captured.out),
                              .stderr_bytes = std::move(captured.err),
                              .exit_code = status->signal ? std::nullopt : status->code};
  co_return output;
}

std::optional<fs::path> locate_executable(const std::optional<std::string>& path_value) {
  std::vector<std::string> folders;
  if (path_value) {
    std::string_view rest = *path_value;
    for (;;) {
      const std::size_t colon = rest.find(':');
      folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* fallback : {"/usr/bin", "/usr/local/bin", "/bin"}) folders.emplace_back(fallback);
  for (const std::string& folder : folders) {
    if (folder.empty() || folder.front() != '/') continue;
    const fs::path candidate = fs::path(folder) / "git";
    if (is_regular(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_executable() {
  const char* path = std::getenv("PATH");
  return locate_executable(path == nullptr ? std::nullopt : std::optional<std::string>(path));
}

std::vector<std::string> read_only_git_arguments(std::vector<std::string> arguments) {
  std::vector<std::string> safe = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  safe.insert(safe.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  return safe;
}

}  // namespace vz::agents
