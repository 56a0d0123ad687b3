#pragma once

// A provider process on this machine: the program leads a session of its
// own with its three standard streams on pipes. The application's one child
// reaper watches it (its pidfd), contains its session when asked to stop,
// kills what is left of the session once the program exits, reaps it and
// records its status. The stream readers, the input writer and the exit
// waiter are tasks on the reaper's output loop, owned by the reaper (named
// "provider-stdout", "provider-stderr", "provider-stdin" and
// "provider-process-wait"), so a process costs no thread of its own. The
// standard output's reader starts when the output is taken: on the taker's
// executor for `take_output_on` (still owned by the reaper), on the output
// loop for `take_output`, or there at the program's exit when nobody took
// it; until then the program's output waits in its pipe.
//
// Events travel over a channel of 4: a consumer that stops reading holds
// the readers back, and the program then blocks on its full pipe; nothing
// is lost. Output that breaks the framing rules, a pipe that cannot be
// read, or a consumer that dropped its receiver ends the program's session.
//
// Once the program has exited, the readers get `drain_after_exit` to reach
// the end of their pipes; a process that left the session (setsid) and
// still holds a pipe cannot hold back `Exited` longer than that.
//
// Dropping the last handle closes standard input and, unless the program
// has exited, kills its session at once (the reaper then finishes it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "agents/process/provider_process.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"

namespace vz::agents {

struct ProviderProcessTimings {
  std::chrono::milliseconds terminate_grace{750};
  std::chrono::milliseconds kill_wait{2000};
  std::chrono::milliseconds drain_after_exit{500};
};

struct ProviderProcessContext {
  pty::ReaperHandle reaper;
  ProviderProcessTimings timings = {};
};

namespace detail {
struct ProviderProcessState;
}

class NativeProviderProcess final : public ProviderProcess {
 public:
  // Starts `command` (argv, working folder and the whole environment) and
  // its tasks. Blocking (a fork): run it on the blocking pool.
  static std::expected<std::shared_ptr<NativeProviderProcess>, ProviderProcessError> spawn_contained(
      pty::ProcessCommand command, ProviderInputMode mode, const ProviderProcessContext& context);

  ~NativeProviderProcess() override;

  core::Uuid id() const override { return id_; }
  boost::asio::awaitable<std::optional<ProviderOutputReceiver>> take_output() override;
  boost::asio::awaitable<std::optional<ProviderOutputReceiver>> take_output_on(
      boost::asio::any_io_executor executor) override;
  boost::asio::awaitable<ProviderResult> write_ndjson_frame(std::string frame) override;
  // At once when no frame is with the input writer and the pipe takes the
  // whole line in one write (a line of at most PIPE_BUF bytes goes in whole
  // or not at all).
  std::optional<ProviderResult> write_ndjson_frame_now(const std::string& frame) override;
  boost::asio::awaitable<ProviderResult> write_stdin_chunk(std::string chunk) override;
  boost::asio::awaitable<ProviderResult> close_stdin() override;
  boost::asio::awaitable<ProviderResult> interrupt() override;
  boost::asio::awaitable<ProviderResult> terminate_process_tree() override;
  std::optional<std::int32_t> session_leader() const override { return pid(); }

  // Queues bytes (and a line feed when asked) for the program's standard
  // input and waits until they are written.
  boost::asio::awaitable<ProviderResult> write_input(std::string bytes, bool line_feed);

  std::int32_t pid() const;
  // The status once the reaper has recorded it.
  std::optional<pty::TerminalExitStatus> exit_status() const;
  // Waits until the reaper has recorded the status.
  boost::asio::awaitable<pty::TerminalExitStatus> wait_exit() const;

 private:
  NativeProviderProcess(std::shared_ptr<detail::ProviderProcessState> state, ProviderInputMode mode,
                        ProviderProcessTimings timings);
  // The receiver to the first caller, its output read on `executor` (or on
  // the reaper's loop).
  std::optional<ProviderOutputReceiver> take_output_from(std::optional<boost::asio::any_io_executor> executor);

  std::shared_ptr<detail::ProviderProcessState> state_;
  core::Uuid id_;
  ProviderInputMode mode_;
  ProviderProcessTimings timings_;
  std::atomic<bool> chunk_written_{false};
  std::atomic<bool> terminating_{false};
};

}  // namespace vz::agents
