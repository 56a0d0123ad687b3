/*
 * Starts a program in a new pseudo-terminal and serves its input, size and end. A launch is
 * validated, then on the blocking pool spawn_terminal opens the terminal, starts the child through
 * the reaper and hands its output to a forwarder task. Input takes two routes: what the terminal
 * accepts at once is written on the caller's thread, the rest on the pool, and the slot's lock and
 * queued count keep the two in order. The stop state is shared by the session, the streams and the
 * child, so stopping it ends input and process together.
 */
#include "libs/pty_host/native_pty_session.hpp"

#include <cerrno>
#include <filesystem>

#include <sys/ioctl.h>
#include <termios.h>

#include "libs/core/log.hpp"
#include "libs/process/pty_process.hpp"
#include "libs/pty_host/terminal_environment.hpp"

namespace vz::pty {
namespace {

namespace fs = std::filesystem;

// std::unexpected converts to whichever expected type the caller returns, so the same helper
// serves plain functions and coroutines.
std::unexpected<core::PlatformError> session_failure(core::PlatformError error) { return std::unexpected(error); }

// The step and errno go to the log only; the caller gets OperationFailed whatever went wrong.
std::unexpected<core::PlatformError> start_failed(std::string_view step, int error_number) {
  core::log_warn("pty.start_failed", {{"step", step}, {"errno", error_number}});
  return session_failure(core::PlatformError::OperationFailed);
}

std::expected<std::string, core::PlatformError> canonical_directory(std::string_view path) {
  std::error_code error;
  fs::path resolved = fs::canonical(fs::path(path), error);
  // `error` is read twice for two different calls: first for canonical, then for is_directory,
  // which stores its own result in it.
  if (error || !fs::is_directory(resolved, error) || error) return session_failure(core::PlatformError::InvalidRequest);
  return resolved.string();
}

}  // namespace

void close_writer(WriterSlot& slot) {
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  // A busy slot keeps its writer, which is then closed with the last reference to the slot.
  // Waiting for the lock instead could hold up the caller, the destructor included, behind a write
  // that is still blocked.
  if (lock.owns_lock()) slot.writer.reset();
}

std::expected<void, InputFailure> write_input(WriterSlot& slot, const StopState& stop, core::ByteView bytes) {
  std::lock_guard lock(slot.mutex);
  // Checked under the lock, so close_writer cannot take the writer out between this test and the
  // write.
  if (!stop.running() || !slot.writer) return std::unexpected(InputFailure::Stopped);
  auto written = write_all(*slot.writer, bytes);
  if (written) return {};
  // The stop is looked at before the error number: a write that fails after a stop counts as
  // stopped, whatever errno it got.
  if (!stop.running()) return std::unexpected(InputFailure::Stopped);
  const int number = written.error().number;
  // Both numbers mean that the other end has gone. They are kept apart from other failures because
  // the session then waits for the exit before it answers.
  if (number == EPIPE || number == EIO) return std::unexpected(InputFailure::Broken);
  return std::unexpected(InputFailure::Failed);
}

namespace {

InputFailure input_failure_of(const IoError& error, const StopState& stop) {
  if (!stop.running()) return InputFailure::Stopped;
  if (error.number == EPIPE || error.number == EIO) return InputFailure::Broken;
  return InputFailure::Failed;
}

}  // namespace

ReadyInput write_ready_input(WriterSlot& slot, const StopState& stop, core::ByteView bytes) {
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  // A free lock does not prove that no earlier write is pending, since one may be queued on the
  // pool without having locked yet. Zero bytes taken is no failure here; it sends the caller to
  // the pool, behind the earlier write.
  if (!lock.owns_lock() || slot.queued.load() != 0) return std::size_t{0};
  if (!stop.running() || !slot.writer) return std::unexpected(InputFailure::Stopped);
  std::size_t taken = 0;
  // Goes on until the terminal takes nothing more: of 10 bytes, if it takes 4 and then 0, the
  // answer is 4 and the caller still owns the last 6.
  while (taken < bytes.size()) {
    auto written = slot.writer->write_ready(bytes.subspan(taken));
    if (!written) {
      // What went in stays counted; the write of the rest meets the
      // failure again.
      if (taken > 0) break;
      return std::unexpected(input_failure_of(written.error(), stop));
    }
    if (*written == 0) break;
    taken += *written;
  }
  return taken;
}

// Execute permission is not tested here; a file without it passes and fails later, at exec.
std::expected<std::string, core::PlatformError> canonical_executable(std::string_view path) {
  std::error_code error;
  fs::path resolved = fs::canonical(fs::path(path), error);
  if (error || !fs::is_regular_file(resolved, error) || error)
    return session_failure(core::PlatformError::InvalidRequest);
  return resolved.string();
}

// --- session ------------------------------------------------------------------

PosixTerminalSession::PosixTerminalSession(Parts parts, NativePtyContext context)
    : stop_(std::move(parts.stop)),
      master_(std::move(parts.master)),
      writer_(std::move(parts.writer)),
      exit_(std::move(parts.exit)),
      output_(std::move(parts.output)),
      context_(context) {}

PosixTerminalSession::~PosixTerminalSession() {
  // The stop comes first because close_writer skips a busy slot: a write still holding it is then
  // ended by the stop.
  stop_->force();
  close_writer(*writer_);
}

boost::asio::awaitable<std::expected<std::unique_ptr<TerminalOutputReceiver>, core::PlatformError>>
PosixTerminalSession::take_output() {
  auto guard = co_await output_mutex_.lock();
  if (!output_) co_return session_failure(core::PlatformError::InvalidRequest);
  // The move leaves output_ null, which is how a second call finds that the output has been given
  // away.
  std::unique_ptr<TerminalOutputReceiver> receiver = std::move(output_);
  co_return receiver;
}

boost::asio::awaitable<PlatformResult> PosixTerminalSession::write(core::Bytes bytes) {
  if (bytes.size() > kMaxTerminalWriteBytes) co_return session_failure(core::PlatformError::InvalidRequest);
  if (bytes.empty()) co_return PlatformResult{};
  // A keystroke's echo should not wait for a pool thread: what the terminal
  // takes at once is written here, and only the rest goes to the pool.
  std::expected<void, InputFailure> result;
  const ReadyInput ready = write_ready_input(*writer_, *stop_, bytes);
  if (!ready) {
    result = std::unexpected(ready.error());
  } else if (*ready < bytes.size()) {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*ready));
    // Raised before the body goes to the pool, not inside it. A small write that comes while the
    // body still waits for a thread would otherwise find the slot free and overtake these bytes.
    writer_->queued.fetch_add(1);
    // The body owns what it touches: it runs to its end even when this
    // session is released meanwhile.
    auto body = [writer = writer_, stop = stop_, bytes = std::move(bytes)] {
      // Lowers the count on every way out, and only after write_input has let go of the lock, so
      // the count never reads zero while this write is unfinished.
      struct Finished {
        WriterSlot& slot;
        ~Finished() { slot.queued.fetch_sub(1); }
      } finished{*writer};
      return write_input(*writer, *stop, bytes);
    };
    auto operation = core::run_blocking(context_.blocking, std::move(body));
    auto outcome = co_await std::move(operation);
    // The outer result says whether the pool ran the body; the inner one, taken below, is the
    // write's own.
    if (!outcome) co_return session_failure(core::PlatformError::OperationFailed);
    result = std::move(*outcome);
  }
  if (result) co_return PlatformResult{};
  switch (result.error()) {
    case InputFailure::Stopped:
      co_return session_failure(core::PlatformError::Unavailable);
    case InputFailure::Failed:
      co_return session_failure(core::PlatformError::OperationFailed);
    case InputFailure::Broken:
      break;
  }
  // A hang-up while running usually means the process is on its way out.
  const bool exited = co_await exit_->wait_timeout(context_.reaper.clock(), kBrokenWriteExitWait);
  co_return session_failure(exited ? core::PlatformError::Unavailable : core::PlatformError::OperationFailed);
}

std::size_t PosixTerminalSession::write_now(core::ByteView bytes) {
  if (bytes.size() > kMaxTerminalWriteBytes) return 0;
  const ReadyInput ready = write_ready_input(*writer_, *stop_, bytes);
  // Too many bytes, a busy slot, a full terminal and a failure all give 0; only write tells them
  // apart.
  return ready ? *ready : 0;
}

boost::asio::awaitable<PlatformResult> PosixTerminalSession::resize(std::uint16_t columns, std::uint16_t rows) {
  if (columns == 0 || rows == 0 || columns > kMaxTerminalDimension || rows > kMaxTerminalDimension) {
    co_return session_failure(core::PlatformError::InvalidRequest);
  }
  // The copy of master keeps the descriptor open until the ioctl is done, even if the session is
  // released meanwhile.
  auto body = [master = master_, columns, rows] {
    std::lock_guard lock(master->mutex);
    winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    return ::ioctl(master->fd.get(), TIOCSWINSZ, &size) == 0;
  };
  auto operation = core::run_blocking(context_.blocking, std::move(body));
  auto resized = co_await std::move(operation);
  if (!resized || !*resized) co_return session_failure(core::PlatformError::OperationFailed);
  co_return PlatformResult{};
}

boost::asio::awaitable<PlatformResult> PosixTerminalSession::terminate_process_tree() {
  // The reaper turns the stop request into SIGTERM sweeps, then SIGKILL
  // sweeps from 750 ms on; here we only wait for it to record the exit.
  stop_->request_stop();
  close_writer(*writer_);
  auto exited = exit_->wait_timeout(context_.reaper.clock(), kTerminateDeadline);
  // An exit recorded earlier answers at once, so ending a session twice succeeds.
  if (co_await std::move(exited)) co_return PlatformResult{};
  stop_->force();
  co_return session_failure(core::PlatformError::OperationFailed);
}

// --- start --------------------------------------------------------------------

std::expected<std::shared_ptr<PosixTerminalSession>, core::PlatformError> spawn_terminal(TerminalLaunch launch,
                                                                                         NativePtyContext context) {
  // The resolved executable only proves that there is a program; the
  // process starts with the path exactly as the launch gives it.
  if (auto executable = canonical_executable(launch.executable); !executable)
    return session_failure(executable.error());
  // Unlike the program's path, the folder is passed on resolved, with its links followed.
  auto working_directory = canonical_directory(launch.working_directory);
  if (!working_directory) return session_failure(working_directory.error());

  auto pty = open_pty(launch.columns, launch.rows);
  if (!pty) return start_failed("open_pty", pty.error().number);
  auto stop = StopState::create();
  // errno is read right after the failed create, before another call can change it.
  if (!stop) return start_failed("stop_state", errno);
  auto streams = master_streams(pty->master.get(), stop);
  if (!streams) return start_failed("master_streams", streams.error().number);

  ProcessCommand command{.program = launch.executable,
                         .arguments = std::move(launch.arguments),
                         .working_directory = std::move(*working_directory),
                         .environment = build_terminal_environment(
                             launch.environment, current_process_environment(),
                             context.inherited != nullptr ? *context.inherited : InheritedEnvironment{}, login_shell)};
  // The slave end is moved away and no longer held here. A master sees the hang-up only when every
  // copy of the slave is closed, so one kept in this function would delay the end of the output.
  auto child = context.reaper.start_child(
      ChildStart{.command = std::move(command), .slave = std::move(pty->slave), .stop = stop});
  if (!child) return start_failed("exec", child.error().number);

  auto channel = bounded_output_channel(kOutputChannelItems);
  // Must be built before child->exit is moved into the session's parts below, since the forwarder
  // needs the same signal.
  auto forwarder = run_output_forwarder(std::move(streams->reader), std::move(channel.sender), child->exit);
  if (!context.reaper.spawn(std::move(forwarder), "terminal-output")) {
    // The reaper is shutting down and kills the child itself.
    stop->force();
    // spawn only answers yes or no, so the errno for the log is chosen here.
    return start_failed("output_forwarder", ESHUTDOWN);
  }

  auto writer = std::make_shared<WriterSlot>();
  writer->writer.emplace(std::move(streams->writer));
  auto master = std::make_shared<PtyMaster>();
  master->fd = std::move(pty->master);
  return std::make_shared<PosixTerminalSession>(PosixTerminalSession::Parts{.stop = std::move(stop),
                                                                            .master = std::move(master),
                                                                            .writer = std::move(writer),
                                                                            .exit = std::move(child->exit),
                                                                            .output = std::move(channel.receiver)},
                                                context);
}

boost::asio::awaitable<std::expected<std::shared_ptr<TerminalSession>, core::PlatformError>> NativePtyBackend::spawn(
    TerminalLaunch launch) {
  // A bad launch is refused before a pool thread is used.
  if (auto valid = launch.validate(); !valid) co_return session_failure(valid.error());
  auto body = [launch = std::move(launch), context = context_]() mutable {
    return spawn_terminal(std::move(launch), context);
  };
  auto operation = core::run_blocking(context_.blocking, std::move(body));
  auto started = co_await std::move(operation);
  if (!started) co_return session_failure(core::PlatformError::OperationFailed);
  // The pool has run the start, but the start itself failed; its own error is passed on unchanged.
  if (!*started) co_return session_failure(started->error());
  std::shared_ptr<TerminalSession> session = std::move(**started);
  co_return session;
}

}  // namespace vz::pty
