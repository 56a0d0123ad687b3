/*
 * Starts an opener program on a folder, waits for it and turns each outcome into a result. The
 * folder is checked and made canonical before anything is spawned, so a bad path never starts a
 * process.
 */
#include "platform/reveal_directory.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vz::platform {

std::expected<void, core::PlatformError> reveal_directory(const std::filesystem::path& path) {
  return reveal_directory_with(path, "xdg-open");
}

std::expected<void, core::PlatformError> reveal_directory_with(const std::filesystem::path& path,
                                                               std::string_view opener) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_directory(path, ec) || ec) {
    return std::unexpected(core::PlatformError::InvalidRequest);
  }
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(core::PlatformError::InvalidRequest);

  // argv needs writable, null-terminated strings, and a string_view promises neither, so both are
  // copied into locals that outlive the spawn.
  std::string program(opener);
  std::string folder = canonical.string();
  char* argv[] = {program.data(), folder.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp reports a program it cannot find or execute as its result.
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    return std::unexpected(core::PlatformError::Unavailable);
  }
  int status = 0;
  pid_t waited = -1;
  // A signal handled by this thread can interrupt the wait while the child still runs; without the
  // retry the child would stay unreaped.
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return std::unexpected(core::PlatformError::OperationFailed);
  // The exit code means something only after a normal exit, so WIFEXITED is tested first.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(core::PlatformError::OperationFailed);
}

}  // namespace vz::platform
