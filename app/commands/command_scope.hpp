#pragma once

// What a command body sees of its call: the command's catalog line, the
// label of the calling web view, the application state, the shared runtime
// and, for the shell's window commands, the calling window. And the shell's
// own failures, which a call meets before its body runs.

#include <expected>
#include <memory>
#include <string_view>
#include <type_traits>

#include "app/commands/command_data.hpp"
#include "app/commands/command_host.hpp"
#include "app/shell/shell_types.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/json.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
class Runtime;
}  // namespace vz::core

namespace vz::app {
class AppState;
}

namespace vz::app::commands {

// A body's answer, encoded: its JSON view or its failure.
using CommandOutcome = std::expected<core::Json, domain::CommandFailure>;

// Failures of the command surface itself; no body has run.
inline constexpr domain::CommandError kUnavailable{"unavailable",
                                                   "This build of Velmora does not have that feature yet."};
inline constexpr domain::CommandError kStateNotRegistered{"state_not_registered",
                                                          "Velmora is still starting. Try again in a moment."};
inline constexpr domain::CommandError kArgumentsTooLarge{"invalid_request", "The request is too large."};

// The argument error, naming the argument that did not read.
domain::CommandError unreadable_argument(std::string_view argument);
// An argument that did not read: the refusal of a value check inside it with
// its own code and sentence, else the argument error.
domain::CommandError refused_argument(std::string_view argument, const core::JsonError& error);

class CommandScope {
 public:
  CommandScope(const CommandData& command, std::string_view caller, CommandHost* host, core::Runtime* runtime,
               shell::CallerWindow* window)
      : command_(command), caller_(caller), host_(host), runtime_(runtime), window_(window) {}

  const CommandData& command() const { return command_; }
  // The label of the calling web view ("main" for the main window).
  std::string_view caller() const { return caller_; }
  // The shared runtime; bodies that run as tasks only.
  core::Runtime& runtime() const { return *runtime_; }
  // The calling window; the shell's window commands only.
  shell::CallerWindow& window() const { return *window_; }

  // The application that runs the call.
  CommandHost& host() const { return *host_; }
  // The same as the composition root's own state, for the root's bodies
  // (the first screen, the quit); defined beside AppState.
  AppState& app() const;

  // A state registered with the host (CommandHost::registered),
  // or nullptr while there is none. The runtime's blocking pool and the
  // clock are states of every call.
  template <typename S>
  std::shared_ptr<S> state() const {
    if constexpr (std::is_same_v<S, core::BlockingPool>) {
      return blocking_pool();
    } else if constexpr (std::is_same_v<S, const core::Clock>) {
      return host_ != nullptr ? host_->shared_clock() : nullptr;
    } else {
      return host_ != nullptr ? host_->registered<S>() : nullptr;
    }
  }

 private:
  // The runtime's pool, which outlives every call: a pointer that owns nothing.
  std::shared_ptr<core::BlockingPool> blocking_pool() const;

  const CommandData& command_;
  std::string_view caller_;
  CommandHost* host_;
  core::Runtime* runtime_;
  shell::CallerWindow* window_;
};

}  // namespace vz::app::commands
