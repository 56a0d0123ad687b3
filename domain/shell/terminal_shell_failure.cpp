/*
 * Turns the reason a workspace shell did not start into an error code and a fixed sentence. The
 * failure kind alone picks the code, while the discovery result affects only the sentence, and
 * only when no program name is known.
 */
#include "domain/shell/terminal_shell_failure.hpp"

namespace vz::domain {
namespace {

constexpr std::string_view kShellGenericUnavailable = "The selected terminal shell is not available on this system.";
constexpr std::string_view kShellGenericFailed = "The selected terminal shell could not be started.";

// `failed_to_start` matters only for Other, which leaves the switch for a generic sentence. The
// other discovery results give the same sentence whether or not a start was attempted.
std::string_view discovery_sentence(ShellDiscoveryFailure discovery, bool failed_to_start) {
  switch (discovery) {
    case ShellDiscoveryFailure::NoPowerShell:
      return "PowerShell terminals are not available on this system.";
    case ShellDiscoveryFailure::NoCommandPrompt:
      return "Command Prompt terminals are not available on this system.";
    case ShellDiscoveryFailure::WslDistributionUnavailable:
      return "WSL terminals are not available on this system.";
    case ShellDiscoveryFailure::Other:
      break;
  }
  return failed_to_start ? kShellGenericFailed : kShellGenericUnavailable;
}

}  // namespace

CommandError workspace_shell_command_error(ShellDiscoveryFailure discovery, std::optional<std::string_view> program,
                                           TerminalShellFailureKind kind) {
  // These two kinds return at once and ignore `discovery` and `program`. The remaining two share
  // the code below and differ by `failed`.
  switch (kind) {
    case TerminalShellFailureKind::InvalidRequest:
      return {"invalid_request", "The terminal request is invalid."};
    case TerminalShellFailureKind::ShortcutConflict:
      return {"shortcut_conflict", "That shortcut is already in use."};
    case TerminalShellFailureKind::ShellUnavailable:
    case TerminalShellFailureKind::ShellFailedToStart:
      break;
  }
  const bool failed = kind == TerminalShellFailureKind::ShellFailedToStart;
  const std::string_view code = failed ? "terminal_shell_failed" : "terminal_shell_unavailable";
  // Shells here are POSIX programs; the Windows shells' own sentences (and
  // their advice about Windows program files) would only mislead.
  if (!program) return {code, discovery_sentence(discovery, failed)};
  // Only the presence of the program name counts; its text does not appear in the answer. For
  // example, ShellFailedToStart with a name gives "terminal_shell_failed" and the generic
  // sentence, even if discovery is NoPowerShell.
  return {code, failed ? kShellGenericFailed : kShellGenericUnavailable};
}

}  // namespace vz::domain
