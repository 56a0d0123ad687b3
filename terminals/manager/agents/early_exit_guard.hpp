#pragma once

// Notices a resumed agent program that quits at once, so its pane can offer
// to resume again or start fresh. Two forms, one per place the program
// runs:
//
// - `EarlyExitGuard` wraps a session that runs inside the application. It
//   passes everything through; its output stream holds back only the exit
//   event, until a non-zero exit within the early window has been reported
//   to the continuity sink (`ContinuitySink::mark_resume_failed`).
// - `watch_early_handback` watches a session held by the terminal host,
//   where the program's exit hands the terminal back to the shell: a
//   hand-back within the early window whose status is unknown or non-zero
//   is reported.
//
// Neither stops or alters the program or its output, and neither reports
// an error to its caller. The guard owns its forwarding task, which lives
// until the inner stream ends, the reader drops the guard's stream or the
// guard is dropped; the sink owns the hand-back task, which lives at most
// the early window plus the report.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "platform/terminals/persistent_terminal_backend.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"

namespace vz::terminals {

// An exit counts as early when at most this many whole seconds lie between
// the start and the moment the exit is seen (that is, under 5 seconds).
inline constexpr std::chrono::seconds kEarlyExitWindow{5};
// Events the guard's own output stream holds.
inline constexpr std::size_t kEarlyExitGuardCapacity = 16;

// Whether an exit seen at `seen` after a start at `started` is early.
bool within_early_window(core::SteadyTime started, core::SteadyTime seen);

class EarlyExitGuard final : public pty::TerminalSession {
 public:
  // The start instant is taken now, from the sink's clock.
  EarlyExitGuard(ContinuityContext context, std::string conversation, std::shared_ptr<pty::TerminalSession> inner,
                 std::shared_ptr<ContinuitySink> sink, boost::asio::any_io_executor executor);

  core::Uuid id() const override { return inner_->id(); }
  bool process_exited() const override { return inner_->process_exited(); }
  // The inner stream passed through a bounded stream of its own; a failure
  // of the inner session is answered unchanged.
  boost::asio::awaitable<std::expected<std::unique_ptr<pty::TerminalOutputReceiver>, core::PlatformError>> take_output()
      override;
  boost::asio::awaitable<pty::PlatformResult> write(core::Bytes bytes) override;
  std::size_t write_now(core::ByteView bytes) override { return inner_->write_now(bytes); }
  boost::asio::awaitable<pty::PlatformResult> write_startup(core::Bytes bytes) override;
  boost::asio::awaitable<pty::PlatformResult> resize(std::uint16_t columns, std::uint16_t rows) override;
  bool redraw_screen() override { return inner_->redraw_screen(); }
  boost::asio::awaitable<pty::PlatformResult> terminate_process_tree() override;

 private:
  ContinuityContext context_;
  std::string conversation_;
  core::SteadyTime started_;
  std::shared_ptr<pty::TerminalSession> inner_;
  std::shared_ptr<ContinuitySink> sink_;
  core::TaskSet tasks_;
};

// Starts the hand-back watch of a host-held session whose program resumed
// `conversation`; the start instant is taken at the call. A null receiver
// (none was kept for the session) ends the watch at once.
void watch_early_handback(platform::HandbackWatch handback, const std::shared_ptr<ContinuitySink>& sink,
                          ContinuityContext context, std::string conversation);

}  // namespace vz::terminals
