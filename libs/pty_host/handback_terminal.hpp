#pragma once

// A terminal that runs an agent program and, when the agent exits, hands the
// same terminal back to a shell: `HandbackTerminal` wraps the agent's
// session, starts the reserve launch through a `PtyBackend` once the agent's
// exit arrives, clears the screen modes the agent may have left behind (the
// hand-back reset sequence), and from then on carries the shell's output and
// input under the same session id. Only the shell's exit ends the terminal.
//
// Every operation may be called from any task. Operations that touch the
// inner session wait for the state's async mutex, which the watcher task
// holds for the whole hand-back (up to the 10-second start limit).
// Destroying the session sets its closed flag and cancels the watcher; the
// inner session is released with the state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/terminal_output.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty {

inline constexpr std::size_t kHandbackOutputItems = 4;
inline constexpr std::chrono::seconds kHandbackStartLimit{10};
inline constexpr std::int32_t kHandbackFailedExitCode = 126;

// Leave the alternate screen, bracketed paste off, show the cursor, default
// attributes, then a new line: 28 bytes.
inline constexpr std::string_view kHandbackResetSequence = "\x1b[?1049l\x1b[?2004l\x1b[?25h\x1b[0m\r\n";

// The agent's exit status, recorded at the switch to the shell.
class AgentExitRecord {
 public:
  std::optional<TerminalExitStatus> get() const {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void set(TerminalExitStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<TerminalExitStatus> status_;
};

// Run once, on the agent's exit; the desktop application retires the
// agent's hooks here.
using OnAgentExit = std::function<boost::asio::awaitable<void>()>;

struct HandbackContext {
  boost::asio::any_io_executor executor;  // where the watcher task runs
  const core::Clock& clock;               // must outlive the session
};

class HandbackTerminal final : public TerminalSession {
 public:
  struct Shared;

  // Takes the agent's output (on failure the agent's tree is terminated and
  // that failure answered) and starts the watcher.
  static boost::asio::awaitable<std::expected<std::unique_ptr<HandbackTerminal>, core::PlatformError>> create(
      std::shared_ptr<TerminalSession> agent, TerminalLaunch fallback, std::shared_ptr<PtyBackend> backend,
      OnAgentExit on_agent_exit, HandbackContext context);

  ~HandbackTerminal() override;

  // Handles that stay valid after the session is gone.
  std::shared_ptr<const std::atomic<bool>> handed_back_flag() const { return handed_back_; }
  std::shared_ptr<const AgentExitRecord> agent_exit_record() const { return agent_exit_; }

  core::Uuid id() const override { return id_; }
  boost::asio::awaitable<std::expected<std::unique_ptr<TerminalOutputReceiver>, core::PlatformError>> take_output()
      override;
  boost::asio::awaitable<PlatformResult> write(core::Bytes bytes) override;
  // Only while nothing else holds the state (a hand-over in progress, say).
  std::size_t write_now(core::ByteView bytes) override;
  // Start-up input belongs to the agent: refused once handed back.
  boost::asio::awaitable<PlatformResult> write_startup(core::Bytes bytes) override;
  // The size also becomes the size the shell starts with.
  boost::asio::awaitable<PlatformResult> resize(std::uint16_t columns, std::uint16_t rows) override;
  boost::asio::awaitable<PlatformResult> terminate_process_tree() override;

 private:
  HandbackTerminal() = default;

  core::Uuid id_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::shared_ptr<std::atomic<bool>> handed_back_;
  std::shared_ptr<AgentExitRecord> agent_exit_;
  core::TaskHandle watcher_;
  core::AsyncMutex output_mutex_;
  std::unique_ptr<OutputReceiver> output_;  // guarded by output_mutex_
};

}  // namespace vz::pty
