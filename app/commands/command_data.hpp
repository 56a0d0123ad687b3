#pragma once

// The command surface between the front end and the core, as plain data.
//
// Every command is one line of command_catalog.inc: its name, the one
// permission that admits it, the names of its front-end arguments, the
// caller check it makes, the byte cap of its arguments and its body. This
// header holds only the vocabulary of those lines, with no library behind
// it, so that the build tool that writes the front end's commands.ts reads
// the very same lines as the dispatcher.
//
// Rules that the lines keep (checked by the catalog's tests):
//   - names are compared byte for byte, with no case folding or aliases;
//   - every application command has exactly one permission, every
//     permission at least one command;
//   - a command that changes data or starts work checks that the caller is
//     the main window; only reads may leave the check out (Check::None).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vz::app::commands {

// The refusal a command gives a caller other than the main window's web
// view, before it reads or changes anything.
enum class Check : std::uint8_t {
  None,     // a read that makes no caller check of its own
  General,  // "This request is not allowed from this surface."
  Changes,  // the general refusal, for a command that changes data or starts work
  // The general refusal, made by the body after the checks its feature puts
  // first (a request's schema version); the dispatcher makes none.
  InBody,
  SignIn,
  TaskExecution,
  Tickets,
  GitChanges,
  ManualWorktrees,
  AgentMessaging,
  PersonaReflection,
  ClaudeSignIn,
  CodexSignIn,
  ClaudeAccountRequest,
  CodexAccountRequest,
  DiscordPresence,
  PluginRequest,
};

// Where a command's body runs: a task of its own on the shared runtime, or
// at once on the GTK main thread (the shell's window commands only).
enum class Runs : std::uint8_t { Task, MainThread };

// The names of a command's front-end arguments, each one member of the
// arguments object the page sends.
struct ArgumentNames {
  std::array<std::string_view, 2> names{};
  std::size_t count = 0;

  constexpr std::span<const std::string_view> view() const { return {names.data(), count}; }
};

inline constexpr ArgumentNames kNoArguments{};
inline constexpr ArgumentNames kRequest{{"request"}, 1};
inline constexpr ArgumentNames kPreferences{{"preferences"}, 1};
inline constexpr ArgumentNames kWorkspaceAndRequest{{"workspaceId", "request"}, 2};
inline constexpr ArgumentNames kRequestAndEvents{{"request", "events"}, 2};
inline constexpr ArgumentNames kEvent{{"event"}, 1};
inline constexpr ArgumentNames kAttention{{"value"}, 1};

consteval std::size_t operator""_KiB(unsigned long long count) { return static_cast<std::size_t>(count) * 1024u; }
consteval std::size_t operator""_MiB(unsigned long long count) {
  return static_cast<std::size_t>(count) * 1024u * 1024u;
}

// Most requests are small records; commands that carry file contents or
// pasted images name their own, larger cap.
inline constexpr std::size_t kDefaultCap = 1_MiB;
// The shell's window commands take at most an event name.
inline constexpr std::size_t kShellCommandCap = 4_KiB;

struct CommandData {
  std::string_view name;
  std::string_view permission;
  ArgumentNames arguments;
  Check check = Check::General;
  Runs runs = Runs::Task;
  // The most bytes of arguments text the command reads; larger calls are
  // refused before any parsing.
  std::size_t max_argument_bytes = kDefaultCap;
};

// Application commands are named in snake_case; the shell's own commands
// are "plugin:<plugin>|<command>".
constexpr bool is_shell_command(std::string_view name) { return name.starts_with("plugin:"); }

}  // namespace vz::app::commands
