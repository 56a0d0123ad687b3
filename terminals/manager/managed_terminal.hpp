#pragma once

// The terminal manager's record of one admitted terminal, shared between the
// manager's table and the tasks that use it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agents/process/program_attachments.hpp"
#include "domain/shell/terminal_owner.hpp"
#include "libs/core/async_mutex.hpp"
#include "libs/core/runtime.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "terminals/assist/terminal_assist.hpp"
#include "terminals/manager/managed_terminal_output.hpp"

namespace vz::terminals {

struct TerminalSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const TerminalSize&) const = default;
};

struct ManagedTerminal {
  ManagedTerminal(domain::TerminalOwner terminal_owner, std::shared_ptr<pty::TerminalSession> running,
                  std::shared_ptr<OutputFeed> feed, TerminalSize initial_size, bool held_by_host,
                  std::optional<std::string> distribution)
      : wsl_distribution(std::move(distribution)),
        owner(std::move(terminal_owner)),
        session(std::move(running)),
        output(std::move(feed)),
        persistent(held_by_host),
        size_(pack(initial_size)) {}

  const std::optional<std::string> wsl_distribution;
  const domain::TerminalOwner owner;
  const std::shared_ptr<pty::TerminalSession> session;
  // The reader's side of the output; one reader at a time, for up to the
  // read's wait.
  core::AsyncMutex output_mutex;
  ManagedTerminalOutput output;  // guarded by output_mutex
  // Serialises ending this terminal.
  core::AsyncMutex lifecycle;
  // Guards the suggestion workers' channels; attaching views also hold it
  // while they resize and record the size, so two views are serialised.
  core::AsyncMutex assist_channels;
  // Command suggestions of a shell started with the terminal-assist
  // runtime; null for other terminals. Set before the terminal is shared.
  std::shared_ptr<TerminalAssist> assist;
  const bool persistent;  // held by the terminal host
  std::atomic<bool> terminating = false;
  std::atomic<bool> exit_reported = false;
  // The next read re-delivers the output ring as replay.
  std::atomic<bool> replay_pending = false;

  TerminalSize size() const { return unpack(size_.load()); }
  void set_size(TerminalSize size) { size_.store(pack(size)); }

  // The task that retires the agent's hooks when the terminal host hands
  // this pane back to its shell; it is cancelled when the record goes, and
  // a later one replaces (and cancels) an earlier one.
  void hold_handback_retirement(core::TaskHandle task) {
    std::lock_guard lock(tasks_mutex_);
    handback_retirement_ = std::move(task);
  }

  // An agent program's account lease and usage reading: held while the
  // terminal is, ended when its exit is first reported.
  void hold_program(agents::ProgramLife life) {
    std::lock_guard lock(tasks_mutex_);
    program_ = std::move(life);
  }
  void end_program(std::optional<std::int32_t> exit_code) {
    std::lock_guard lock(tasks_mutex_);
    program_.ended(exit_code);
  }

 private:
  std::mutex tasks_mutex_;
  core::TaskHandle handback_retirement_;  // guarded by tasks_mutex_
  agents::ProgramLife program_;           // guarded by tasks_mutex_
  static std::uint32_t pack(TerminalSize s) { return (std::uint32_t{s.columns} << 16) | s.rows; }
  static TerminalSize unpack(std::uint32_t v) {
    return {static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xffff)};
  }
  std::atomic<std::uint32_t> size_;
};

}  // namespace vz::terminals
