/*
 * Checks a launch against the file system, builds the command from it and starts the program,
 * either on this machine or through an ssh client. The backend's spawn chooses the way by the
 * launch's placement, and both ways end in spawn_on_pool, which runs the blocking
 * spawn_provider_process on the pool. The ssh way describes the ssh client itself as the
 * executable, so it meets the same checks as a local agent program. A check that fails returns its
 * error before a process is started.
 */
#include "agents/process/provider_spawn.hpp"

#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

#include "agents/process/provider_environment.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/try.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using domain::AgentEngine;
using SpawnResult = std::expected<std::shared_ptr<ProviderProcess>, ProviderProcessError>;

// stat follows links, so the target's mode counts, and a missing file gives false. A directory is
// excluded by type because its execute bits mean search. One execute bit is enough: 0744 & 0111 is
// 0100, while 0640 & 0111 is 0.
bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

SpawnResult as_process(std::expected<std::shared_ptr<NativeProviderProcess>, ProviderProcessError> started) {
  return std::shared_ptr<ProviderProcess>(VZ_TRY(std::move(started)));
}

// The parameters are values, moved on into the closure, so the work on the pool refers to nothing
// in the caller's frame.
boost::asio::awaitable<SpawnResult> spawn_on_pool(core::BlockingPool& blocking, ProviderExecutable executable,
                                                  ProviderProcessLaunch launch, ProviderProcessContext context) {
  // Named, not a temporary of the co_await: g++ 12 destroys those twice.
  auto body = [executable = std::move(executable), launch = std::move(launch), context = std::move(context)] {
    return as_process(spawn_provider_process(executable, launch, context));
  };
  auto spawned = co_await core::run_blocking(blocking, std::move(body));
  // Two results are nested here: the outer one fails when the pool gave no result, the inner one
  // carries the spawn's own error and is returned unchanged below.
  if (!spawned) co_return std::unexpected(ProviderProcessError::OperationFailed);
  co_return std::move(*spawned);
}

bool ssh_or_wsl_engine(AgentEngine engine) { return engine == AgentEngine::ClaudeCode || engine == AgentEngine::Codex; }

}  // namespace

std::expected<std::shared_ptr<NativeProviderProcess>, ProviderProcessError> spawn_provider_process(
    const ProviderExecutable& executable, const ProviderProcessLaunch& launch, const ProviderProcessContext& context) {
  if (executable.engine != launch.kind()) return std::unexpected(ProviderProcessError::InvalidLaunch);
  // The path used for the start, which may be a link. It is resolved only for comparison; the
  // command below keeps the link's name.
  const fs::path program = executable.launch_path.value_or(executable.canonical_path);
  std::error_code error;
  const fs::path resolved = fs::canonical(program, error);
  // The error is tested first because a failed canonical() leaves an empty path. A link that now
  // leads to another file fails the comparison even if that file is executable.
  if (error || !same_path(resolved, executable.canonical_path) || !is_executable_file(resolved)) {
    return std::unexpected(ProviderProcessError::ExecutableUnavailable);
  }
  const fs::path& folder = launch.working_directory().path();
  const fs::path resolved_folder = fs::canonical(folder, error);
  // The folder must resolve to itself: if a part of its path has since become a link to somewhere
  // else, the result differs and the launch is refused.
  if (error || !same_path(resolved_folder, folder) || !fs::is_directory(resolved_folder, error)) {
    return std::unexpected(ProviderProcessError::InvalidLaunch);
  }
  auto arguments = VZ_TRY(launch.arguments_for_spawn());
  auto environment = VZ_TRY(launch.environment());
  if (executable.search_path) {
    // The old PATH is removed before the new one is added, because two entries of that name would
    // leave it to the reader of the environment which one counts.
    std::erase_if(environment, [](const pty::EnvironmentEntry& entry) { return same_variable(entry.first, "PATH"); });
    environment.emplace_back("PATH", *executable.search_path);
  }
  pty::ProcessCommand command{.program = program.native(),
                              .arguments = std::move(arguments),
                              .working_directory = resolved_folder.native(),
                              .environment = std::move(environment)};
  return NativeProviderProcess::spawn_contained(std::move(command), launch.input_mode(), context);
}

// The references must outlive the awaited call, since the coroutine reads `context` after it may
// have been suspended by its caller.
boost::asio::awaitable<SpawnResult> spawn_ssh_transport(std::vector<std::string> arguments, ProviderInputMode mode,
                                                        AgentEngine kind,
                                                        std::shared_ptr<const SshProviderTarget> target,
                                                        const ProviderProcessContext& context,
                                                        core::BlockingPool& blocking, fs::path ssh_program) {
  std::error_code error;
  if (!fs::is_regular_file(ssh_program, error)) co_return std::unexpected(ProviderProcessError::ExecutableUnavailable);
  // The engine is the agent's, not ssh's, so that the comparison with launch.kind() in
  // spawn_provider_process holds. With no launch path, the client is started by its canonical
  // path.
  ProviderExecutable ssh{
      .engine = kind, .canonical_path = fs::canonical(ssh_program, error), .launch_path = {}, .search_path = {}};
  if (error) co_return std::unexpected(ProviderProcessError::ExecutableUnavailable);
  const char* temporary = std::getenv("TMPDIR");
  // This is the local folder the ssh client runs in; the placement's remote folder plays no part
  // here.
  auto folder = ProviderWorkingDirectory::try_from_backend_path(temporary != nullptr ? temporary : "/tmp");
  if (!folder) co_return std::unexpected(folder.error());
  auto launch =
      ProviderProcessLaunch::ssh_transport(kind, std::move(arguments), std::move(*folder), mode, std::move(target));
  if (!launch) co_return std::unexpected(launch.error());
  co_return co_await spawn_on_pool(blocking, std::move(ssh), std::move(*launch), context);
}

// The backend must live until the coroutine ends, as its resolver, context and pool are used along
// the way. The engine is copied out first because `launch` is moved from later.
boost::asio::awaitable<SpawnResult> NativeProviderProcessBackend::spawn(ProviderProcessLaunch launch) {
  const AgentEngine engine = launch.kind();
  if (!is_provider_engine(engine)) co_return std::unexpected(ProviderProcessError::InvalidLaunch);
  const ProviderPlacement& placement = launch.working_directory().placement();
  if (std::holds_alternative<NativePlacement>(placement)) {
    auto executable = co_await resolve_(engine);
    if (!executable) co_return std::unexpected(executable.error());
    co_return co_await spawn_on_pool(blocking_, std::move(*executable), std::move(launch), context_);
  }
  // Native launches have returned by now, so these limits bind only the other placements.
  if (!ssh_or_wsl_engine(engine) || !launch.additional_directories().empty()) {
    co_return std::unexpected(ProviderProcessError::InvalidLaunch);
  }
  // `ssh` points into `launch`, which stays in this coroutine's frame and is not moved on this
  // branch, so the pointer holds through the await.
  if (const auto* ssh = std::get_if<SshPlacement>(&placement)) {
    const std::string_view program = engine == AgentEngine::ClaudeCode ? "claude" : "codex";
    auto arguments = ssh->workspace->provider_arguments(program, launch.arguments());
    if (!arguments) co_return std::unexpected(arguments.error());
    co_return co_await spawn_ssh_transport(std::move(*arguments), launch.input_mode(), engine, ssh->workspace, context_,
                                           blocking_);
  }
  // WSL: a Windows placement. There is no WSL on this platform.
  co_return std::unexpected(ProviderProcessError::ExecutableUnavailable);
}

}  // namespace vz::agents
