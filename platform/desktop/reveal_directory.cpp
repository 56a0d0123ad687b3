/*
 * Turns a folder path into one run of an opener program and reports how that run ended. The folder
 * is checked and made canonical first, then the program is located, so a bad path or an opener
 * that is not found returns before any child is started. The child gets its whole setup (argument,
 * working directory, environment, descriptors) from here, and the calling thread then blocks until
 * its exit status arrives.
 */
#include "platform/desktop/reveal_directory.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "libs/core/files/unique_fd.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_exit_signal.hpp"

extern char** environ;

namespace vz::platform {
namespace {

// The opener as exec takes it: a name without a slash is looked up on PATH
// (or /usr/bin:/bin without one), as execvp would.
std::optional<std::string> opener_path(std::string_view opener) {
  if (opener.empty()) return std::nullopt;
  if (opener.find('/') != std::string_view::npos) return std::string(opener);
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = rest.find(':');
    // On the last entry `colon` is npos, so `substr` takes all that is left and the entry is still
    // tried before the loop gives up. An empty entry means the current folder: with PATH "/a::/b"
    // and opener "x" the candidates are "/a/x", "./x" and "/b/x".
    const std::string_view folder = rest.substr(0, colon);
    std::string candidate(folder.empty() ? std::string_view(".") : folder);
    candidate.append("/").append(opener);
    std::error_code ec;
    // A folder can pass the X_OK test too, hence the check for a regular file. The error_code
    // overload turns an unreadable entry into a plain miss instead of an exception.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::vector<pty::EnvironmentEntry> own_environment() {
  std::vector<pty::EnvironmentEntry> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c". Entries with no
    // '=' or an empty name are dropped.
    if (equals == std::string_view::npos || equals == 0) continue;
    entries.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return entries;
}

// The opener's output and errors go where this program's go; a closed
// descriptor becomes /dev/null.
int inherited_or(int fd, int fallback) { return ::fcntl(fd, F_GETFD) >= 0 ? fd : fallback; }

}  // namespace

std::expected<void, core::PlatformError> reveal_directory(const pty::ReaperHandle& reaper,
                                                          const std::filesystem::path& path) {
  return reveal_directory_with(reaper, path, "xdg-open");
}

std::expected<void, core::PlatformError> reveal_directory_with(const pty::ReaperHandle& reaper,
                                                               const std::filesystem::path& path,
                                                               std::string_view opener) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_directory(path, ec) || ec) {
    return std::unexpected(core::PlatformError::InvalidRequest);
  }
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  // The folder can vanish between the check above and this call, which then counts as an invalid
  // path as well.
  if (ec) return std::unexpected(core::PlatformError::InvalidRequest);

  auto program = opener_path(opener);
  if (!program) return std::unexpected(core::PlatformError::Unavailable);
  std::filesystem::path working = std::filesystem::current_path(ec);
  // The current folder may have been deleted; the child then starts in the root, since the
  // opener's argument is absolute anyway.
  if (ec) working = "/";
  core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  auto stop = pty::StopState::create();
  if (!null || !stop) return std::unexpected(core::PlatformError::Unavailable);

  auto started = reaper.start_piped_child(pty::PipedChildStart{
      .command = {.program = std::move(*program),
                  .arguments = {canonical.string()},
                  .working_directory = working.string(),
                  .environment = own_environment()},
      .stdio = {.input = null.get(),
                .output = inherited_or(STDOUT_FILENO, null.get()),
                .error = inherited_or(STDERR_FILENO, null.get())},
      .stop = std::move(stop),
      .on_exit = pty::SessionSweep::Keep,
      .at_shutdown = pty::AtShutdown::Release,
  });
  // The start request held only the raw descriptor number, so `null` has to stay open until
  // `start_piped_child` has returned.
  null.reset();
  if (!started) return std::unexpected(core::PlatformError::Unavailable);
  const pty::TerminalExitStatus status = started->exit->wait_blocking();
  if (!status.signal && status.code == 0) return {};
  return std::unexpected(core::PlatformError::OperationFailed);
}

}  // namespace vz::platform
