#pragma once

// Terminals on this machine: `NativePtyBackend` starts a `TerminalLaunch` in
// a new pseudo-terminal and `PosixTerminalSession` serves it. The process
// leads a session of its own and owns its tree: ending the terminal ends
// every process of that session.
//
// A session has no thread of its own: its process is started, contained and
// reaped by the `ChildReaper` of the context, and its output forwarder is a
// task on that reaper's output loop, owned by the reaper. Starting, writing and
// resizing run on the blocking pool; every operation may be called from any
// task. Releasing the last reference to a session forces its stop: the
// reaper kills its process tree at once, reaps it, and the forwarder ends
// after handing on the exit (or at once when nobody reads the output).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/uuid.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_exit_signal.hpp"
#include "libs/process/pty_io.hpp"
#include "libs/process/stop_state.hpp"
#include "libs/pty_host/terminal_output.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty {

struct InheritedEnvironment;

inline constexpr std::size_t kMaxTerminalWriteBytes = 1'048'576;
// 750 ms of SIGTERM sweeps, then SIGKILL sweeps; the rest is slack for a
// process tree that takes its time to go.
inline constexpr std::chrono::milliseconds kTerminateDeadline{3750};
inline constexpr std::chrono::seconds kBrokenWriteExitWait{1};

// What native sessions use of the embedding program: the reaper that starts
// and reaps their processes and runs their output (its clock times their
// deadlines), and the blocking pool for starts, writes and resizes. The
// pool and the reaper's clock must outlive every session started with them;
// the reaper itself may go first (see child_reaper.hpp).
struct NativePtyContext {
  ReaperHandle reaper;
  core::BlockingPool& blocking;
  // The embedding program's corrections to what terminals inherit; none
  // when it makes none.
  const InheritedEnvironment* inherited = nullptr;
};

// The writer of a session, taken out (and its descriptor closed) once the
// session stops taking input. The mutex is held for one whole write.
struct WriterSlot {
  std::mutex mutex;
  std::optional<PtyWriter> writer;
  // Writes handed to the blocking pool and not finished yet; while there
  // are any, no write is tried on the caller's thread.
  std::atomic<std::size_t> queued{0};
};

// Takes the writer out when the slot is free at once; when a write holds it,
// leaves it: that write fails at once, woken by the stop state.
void close_writer(WriterSlot& slot);

enum class InputFailure { Stopped, Broken, Failed };

// The blocking part of a write: all bytes, whole, under the slot's lock.
std::expected<void, InputFailure> write_input(WriterSlot& slot, const StopState& stop, core::ByteView bytes);

// What a write that must not wait did: the bytes the terminal took at once
// (all of them, or fewer when its input buffer filled, the slot was busy or
// a failure followed them), or the failure when it took none.
using ReadyInput = std::expected<std::size_t, InputFailure>;
// Writes what the terminal takes at once, on the caller's thread, when the
// slot is free and no earlier write is still on the pool; else takes
// nothing.
ReadyInput write_ready_input(WriterSlot& slot, const StopState& stop, core::ByteView bytes);

// The canonical path of a regular file (every link followed), or
// InvalidRequest.
std::expected<std::string, core::PlatformError> canonical_executable(std::string_view path);

// The master end, kept for resizing.
struct PtyMaster {
  std::mutex mutex;
  core::UniqueFd fd;
};

class PosixTerminalSession final : public TerminalSession {
 public:
  struct Parts {
    std::shared_ptr<StopState> stop;
    std::shared_ptr<PtyMaster> master;
    std::shared_ptr<WriterSlot> writer;
    std::shared_ptr<ProcessExitSignal> exit;
    std::unique_ptr<OutputReceiver> output;
  };

  PosixTerminalSession(Parts parts, NativePtyContext context);
  // Forces the stop and closes the writer; the reaper finishes the rest.
  ~PosixTerminalSession() override;

  core::Uuid id() const override { return id_; }
  bool process_exited() const override { return exit_->is_set(); }
  boost::asio::awaitable<std::expected<std::unique_ptr<TerminalOutputReceiver>, core::PlatformError>> take_output()
      override;
  boost::asio::awaitable<PlatformResult> write(core::Bytes bytes) override;
  std::size_t write_now(core::ByteView bytes) override;
  boost::asio::awaitable<PlatformResult> resize(std::uint16_t columns, std::uint16_t rows) override;
  boost::asio::awaitable<PlatformResult> terminate_process_tree() override;

 private:
  core::Uuid id_ = core::Uuid::v4();
  std::shared_ptr<StopState> stop_;
  std::shared_ptr<PtyMaster> master_;
  std::shared_ptr<WriterSlot> writer_;
  std::shared_ptr<ProcessExitSignal> exit_;
  core::AsyncMutex output_mutex_;
  std::unique_ptr<OutputReceiver> output_;  // guarded by output_mutex_
  NativePtyContext context_;
};

// Starts `launch` (already validated) and answers its session. Blocks for
// the fork and exec: call it on the blocking pool.
std::expected<std::shared_ptr<PosixTerminalSession>, core::PlatformError> spawn_terminal(TerminalLaunch launch,
                                                                                         NativePtyContext context);

class NativePtyBackend final : public PtyBackend {
 public:
  explicit NativePtyBackend(NativePtyContext context) : context_(context) {}

  // Validates the launch, then starts it on the blocking pool.
  boost::asio::awaitable<std::expected<std::shared_ptr<TerminalSession>, core::PlatformError>> spawn(
      TerminalLaunch launch) override;

 private:
  NativePtyContext context_;
};

}  // namespace vz::pty
