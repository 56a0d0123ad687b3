#include "platform/terminals/terminal_backend.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "libs/core/text/unicode.hpp"

namespace vz::platform {
namespace {

constexpr std::string_view kPath = "PATH";

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The PATH in force: entries apply in order, so the last one wins. (After a
// Codex home the list holds the inherited PATH and the kept one; taking the
// first would hand a following Claude Code home the inherited PATH instead
// of the agent's search path.)
std::optional<std::string> effective_path(const std::vector<pty::EnvironmentEntry>& environment) {
  for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
    if (it->first == kPath) return it->second;
  }
  return std::nullopt;
}

// The minimal provider environment with one home variable applied: every
// inherited spelling of the variable goes, the home is appended, pairs that
// are not UTF-8 are dropped, and the PATH in force before is kept as the
// last entry.
std::vector<pty::EnvironmentEntry> environment_with_home(const std::vector<pty::EnvironmentEntry>& current,
                                                         std::string_view variable, const std::string& home,
                                                         const AgentEnvironmentSources& sources) {
  std::optional<std::string> kept_path = effective_path(current);
  std::vector<pty::EnvironmentEntry> base;
  if (sources.minimal_provider_environment) base = sources.minimal_provider_environment();
  std::erase_if(base,
                [&](const pty::EnvironmentEntry& entry) { return equals_ignoring_ascii_case(entry.first, variable); });
  base.emplace_back(std::string(variable), home);
  std::erase_if(base, [](const pty::EnvironmentEntry& entry) {
    return !core::is_valid_utf8(entry.first) || !core::is_valid_utf8(entry.second);
  });
  if (kept_path) base.emplace_back(std::string(kPath), *kept_path);
  return base;
}

void prepend(std::vector<std::string>& arguments, std::vector<std::string> front) {
  arguments.insert(arguments.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));
}

}  // namespace

pty::TerminalLaunch into_terminal_launch(AgentTerminalLaunch launch, const AgentEnvironmentSources& sources) {
  std::vector<pty::EnvironmentEntry> environment;
  if (launch.search_path && core::is_valid_utf8(*launch.search_path)) {
    environment.emplace_back(std::string(kPath), *launch.search_path);
  }
  if (launch.codex_home) {
    environment = environment_with_home(environment, "CODEX_HOME", *launch.codex_home, sources);
    prepend(launch.arguments, {"-c", "cli_auth_credentials_store=\"keyring\""});
  } else if (launch.inherit_keyring_flags && sources.inherited_keyring_flags) {
    prepend(launch.arguments, sources.inherited_keyring_flags());
  }
  if (launch.claude_home) {
    environment = environment_with_home(environment, "CLAUDE_CONFIG_DIR", *launch.claude_home, sources);
  }
  pty::TerminalLaunch out;
  out.executable = launch.executable_override ? std::move(*launch.executable_override) : std::move(launch.executable);
  out.arguments = std::move(launch.arguments);
  out.working_directory = std::move(launch.working_directory);
  out.environment = std::move(environment);
  out.columns = launch.columns;
  out.rows = launch.rows;
  return out;
}

boost::asio::awaitable<SessionResult> TerminalBackend::spawn_agent(AgentTerminalLaunch launch) {
  // Released here: the launch may hold paths of the user's account homes.
  AgentTerminalLaunch released = std::move(launch);
  (void)released;
  co_return std::unexpected(core::PlatformError::Unavailable);
}

}  // namespace vz::platform
