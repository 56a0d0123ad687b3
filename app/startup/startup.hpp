#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/startup/startup_hooks.hpp"
#include "web/shell_context.hpp"

// The start-up sequence of the desktop program (`run_from`): the generated
// shell context, the single-instance lock, the toolkit environment, TLS,
// logging, the shell's configuration and build, the crash-report folder and
// the event loop whose exit code ends the process. Everything runs on the
// main thread, which becomes the event-loop thread.
namespace vz::app {

inline constexpr std::size_t kContextThreadStackBytes = 8u * 1024u * 1024u;

enum class ContextThreadError : std::uint8_t {
  ThreadUnavailable,  // the thread could not be created or joined
  BuildFailed,        // building the context failed inside the thread
};

using ContextBuilder = std::function<std::expected<web::ShellContext, web::ContextError>()>;

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it. A failure inside the thread is reported on standard error there.
std::expected<web::ShellContext, ContextThreadError> build_context_on_thread(ContextBuilder build);

// Creates "logs" in the application data folder and hardens it as a private
// folder; nullopt (silently) when any of this fails or "logs" is a link.
std::optional<std::filesystem::path> prepare_crash_log_folder(const std::optional<std::filesystem::path>& app_data_dir);

// The program a restart starts: the running AppImage (`$APPIMAGE`, when it
// is an image of this user), else the file this process was started from,
// by the name it was installed under, so that a package that replaced it
// starts its new version.
std::filesystem::path restart_program();

// Starts `restart_program()` in place of this process at once; ends the
// process with status 1 when it cannot be started.
[[noreturn]] void restart_process_now();

// The arguments after the program name.
std::vector<std::string> program_arguments(int argc, char** argv);

// Never returns: ends the process with a refused launch's status, 101 on an
// unrecoverable failure, or the event loop's exit code.
[[noreturn]] void run_from(std::chrono::steady_clock::time_point start, std::string program,
                           std::vector<std::string> arguments, StartupHooks hooks);

}  // namespace vz::app
