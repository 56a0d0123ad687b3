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
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/pty_host/handback_terminal.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "platform/terminals/persistent_terminal_backend.hpp"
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
        size_(pack(initial_size)) {
    // A hand-back terminal of this process says itself when it was handed
    // back; one of the terminal host reports it (watch_handback).
    if (const auto* handback = dynamic_cast<const pty::HandbackTerminal*>(session.get())) {
      handed_back_flag_ = handback->handed_back_flag();
      agent_exit_ = handback->agent_exit_record();
    }
  }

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

  // The terminal host's report of this pane's hand-back to its shell.
  void watch_handback(platform::HandbackWatch watch) {
    std::lock_guard lock(tasks_mutex_);
    handback_watch_ = std::move(watch);
  }
  // Once the agent handed the pane back to its shell: how the agent ended
  // (empty when not known).
  std::optional<pty::TerminalExitStatus> handed_back() const {
    if (handed_back_flag_) {
      if (!handed_back_flag_->load()) return std::nullopt;
      return agent_exit_->get().value_or(pty::TerminalExitStatus{});
    }
    platform::HandbackWatch watch;
    {
      std::lock_guard lock(tasks_mutex_);
      watch = handback_watch_;
    }
    auto report = watch ? watch->get() : std::nullopt;
    if (!report) return std::nullopt;
    return report->agent_exit.value_or(pty::TerminalExitStatus{});
  }

  // Something the window shows beside the output changed (the agent's hook
  // state): a read waiting for output answers at once.
  void notice_change() { notices_.set(0); }
  core::Watch<std::uint8_t>& notices() { return notices_; }
  // The notice version the newest answer's hook state reflects; a later
  // notice ends the next read's wait.
  std::atomic<std::uint64_t> notices_answered = 0;
  // The newest answer said the agent waits for the user.
  std::atomic<bool> answered_waiting = false;

 private:
  mutable std::mutex tasks_mutex_;
  core::TaskHandle handback_retirement_;  // guarded by tasks_mutex_
  agents::ProgramLife program_;             // guarded by tasks_mutex_
  platform::HandbackWatch handback_watch_;  // guarded by tasks_mutex_
  std::shared_ptr<const std::atomic<bool>> handed_back_flag_;
  std::shared_ptr<const pty::AgentExitRecord> agent_exit_;
  core::Watch<std::uint8_t> notices_;
  static std::uint32_t pack(TerminalSize s) { return (std::uint32_t{s.columns} << 16) | s.rows; }
  static TerminalSize unpack(std::uint32_t v) {
    return {static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xffff)};
  }
  std::atomic<std::uint32_t> size_;
};

}  // namespace vz::terminals
