#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/platform_error.hpp"

// The askpass mode: the desktop program doubles as OpenSSH's askpass helper.
// ssh starts it again with VELMORA_SSH_ASKPASS=1 and the prompt as its first
// argument; the program shows one dialog, prints the answer for ssh and ends
// without starting the application.
namespace vz::app {

inline constexpr std::size_t kMaxAskpassPromptBytes = 8192;
inline constexpr int kMaxAskpassSecretChars = 2048;

// The prompt from ssh's argument: empty without one, nullopt when longer than
// 8192 bytes, ill-formed UTF-8 replaced by U+FFFD.
std::optional<std::string> askpass_prompt(const char* argument);

// A yes/no machine confirmation rather than a secret: SSH_ASKPASS_PROMPT is
// "confirm", or the prompt is one of ssh's host-key questions.
bool is_confirmation_prompt(std::string_view prompt, const std::optional<std::string>& prompt_kind);

// Shows the modal dialog on the calling (main) thread and returns the answer:
// "yes" for a trusted machine, else the typed secret. Unavailable when GTK
// cannot start; OperationFailed when the user cancels or closes it.
std::expected<std::string, core::PlatformError> askpass_dialog(const std::string& prompt, bool confirmation);

// Returns at once unless VELMORA_SSH_ASKPASS is exactly "1"; otherwise
// answers the prompt and ends the process (status 0, or 1 on any failure).
void run_ssh_askpass(int argc, char** argv);

}  // namespace vz::app
