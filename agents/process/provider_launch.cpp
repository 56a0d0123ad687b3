#include "agents/process/provider_launch.hpp"

#include <algorithm>
#include <cstdlib>

#include "agents/process/provider_environment.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using domain::AgentEngine;
constexpr auto kInvalid = ProviderProcessError::InvalidLaunch;

std::string json_string(std::string_view text) { return core::write_json(core::Json(std::string(text))); }

// "http://127.0.0.1:<port>/mcp" and nothing else: no user, query or fragment.
bool acceptable_gateway_url(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  constexpr std::string_view kPath = "/mcp";
  if (!url.starts_with(kPrefix) || !url.ends_with(kPath)) return false;
  const std::string_view port = url.substr(kPrefix.size(), url.size() - kPrefix.size() - kPath.size());
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const long value = std::strtol(std::string(port).c_str(), nullptr, 10);
  return value >= 1 && value <= 65'535;
}

std::vector<std::string>::iterator find_argument(std::vector<std::string>& arguments, std::string_view value) {
  return std::ranges::find(arguments, value);
}

// The value after the first `option`, or nullptr.
std::string* option_value(std::vector<std::string>& arguments, std::string_view option) {
  auto found = find_argument(arguments, option);
  if (found == arguments.end() || std::next(found) == arguments.end()) return nullptr;
  return &*std::next(found);
}

}  // namespace

// The engines that can run a chat are exactly those that run as provider
// processes.
bool is_provider_engine(AgentEngine engine) { return domain::is_chat_engine(engine); }

std::expected<void, ProviderProcessError> validate_provider_arguments(const std::vector<std::string>& arguments) {
  if (arguments.size() > kMaxProviderArguments) return std::unexpected(kInvalid);
  std::size_t total = 0;
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return std::unexpected(kInvalid);
    total += argument.size();
  }
  if (total > kMaxProviderArgumentBytes) return std::unexpected(kInvalid);
  return {};
}

std::expected<std::vector<std::string>, ProviderProcessError> translate_additional_directories(
    AgentEngine kind, const std::vector<std::string>& arguments, const std::vector<fs::path>& directories) {
  if (directories.empty()) return arguments;
  std::vector<std::string> result;
  if (kind == AgentEngine::ClaudeCode) {
    result.emplace_back("--add-dir");
    for (const auto& directory : directories) result.push_back(directory.native());
  } else if (kind == AgentEngine::Codex) {
    for (const auto& directory : directories) {
      result.emplace_back("--add-dir");
      result.push_back(directory.native());
    }
  } else {
    return std::unexpected(kInvalid);
  }
  result.insert(result.end(), arguments.begin(), arguments.end());
  return result;
}

std::expected<ProviderProcessLaunch, ProviderProcessError> ProviderProcessLaunch::try_new_with_additional_directories(
    AgentEngine kind, std::vector<std::string> arguments, ProviderWorkingDirectory working_directory,
    ProviderInputMode input_mode) {
  if (!is_provider_engine(kind)) return std::unexpected(kInvalid);
  VZ_TRY(validate_provider_arguments(arguments));
  return ProviderProcessLaunch(kind, std::move(arguments), std::move(working_directory), input_mode);
}

std::expected<ProviderProcessLaunch, ProviderProcessError> ProviderProcessLaunch::ssh_transport(
    AgentEngine kind, std::vector<std::string> arguments, ProviderWorkingDirectory working_directory,
    ProviderInputMode input_mode, std::shared_ptr<const SshProviderTarget> ssh) {
  if (ssh == nullptr) return std::unexpected(kInvalid);
  auto launch =
      try_new_with_additional_directories(kind, std::move(arguments), std::move(working_directory), input_mode);
  if (launch) launch->ssh_transport_ = std::move(ssh);
  return launch;
}

std::expected<ProviderProcessLaunch, ProviderProcessError> ProviderProcessLaunch::with_codex_home(
    ProviderProcessLaunch launch, CodexHome home) {
  if (launch.kind_ != AgentEngine::Codex || launch.is_ssh_transport() || !launch.working_directory_.is_native()) {
    return std::unexpected(kInvalid);
  }
  auto arguments = keyring_override();
  arguments.insert(arguments.end(), launch.arguments_.begin(), launch.arguments_.end());
  VZ_TRY(validate_provider_arguments(arguments));
  launch.arguments_ = std::move(arguments);
  launch.codex_home_ = std::move(home);
  if (launch.desktop_access_ == DesktopAccess::None) launch.desktop_access_ = DesktopAccess::Keyring;
  return launch;
}

std::vector<std::string> ProviderProcessLaunch::account_scope_of(std::optional<core::Uuid> agent,
                                                                 std::optional<core::Uuid> workspace) {
  std::vector<std::string> scope;
  if (agent) scope.push_back("agent:" + agent->to_string());
  if (workspace) scope.push_back("workspace:" + workspace->to_string());
  return scope;
}

ProviderProcessLaunch ProviderProcessLaunch::with_account_scope(ProviderProcessLaunch launch,
                                                                std::optional<core::Uuid> agent,
                                                                std::optional<core::Uuid> workspace) {
  launch.account_scope_ = account_scope_of(agent, workspace);
  return launch;
}

void ProviderProcessLaunch::set_additional_directories(std::vector<fs::path> directories) {
  additional_directories_ = std::move(directories);
}

std::expected<void, ProviderProcessError> ProviderProcessLaunch::configure_plugin_gateway(
    std::string_view url, core::SecretText token, std::string_view instructions,
    const std::optional<fs::path>& mcp_config_file) {
  if (!gateway_request_ || is_ssh_transport() || !working_directory_.is_native() || !acceptable_gateway_url(url)) {
    return std::unexpected(kInvalid);
  }
  std::expected<void, ProviderProcessError> configured = std::unexpected(kInvalid);
  if (kind_ == AgentEngine::Codex) {
    configured = configure_codex_gateway(url, std::move(token), instructions);
  } else if (kind_ == AgentEngine::ClaudeCode && mcp_config_file) {
    token.wipe();
    configured = configure_claude_gateway(*mcp_config_file, instructions);
  }
  if (!configured) return configured;
  return validate_provider_arguments(arguments_);
}

std::expected<void, ProviderProcessError> ProviderProcessLaunch::configure_codex_gateway(
    std::string_view url, core::SecretText token, std::string_view instructions) {
  auto at = std::ranges::find_if(arguments_, [](const std::string& a) { return a == "resume" || a == "--"; });
  if (at == arguments_.end()) return std::unexpected(kInvalid);
  // Codex approves the gateway's tools without asking: the gateway asks the
  // user itself where a call needs it, and a chat's Codex runs under the
  // approval policy "never", which refuses every call Codex would ask for.
  const std::vector<std::string> overrides = {
      "-c",
      "mcp_servers.velmora_plugins={enabled=true,url=" + json_string(url) +
          ",bearer_token_env_var=\"VELMORA_MCP_SESSION_TOKEN\",default_tools_approval_mode=\"approve\"}",
      "-c",
      "developer_instructions=" + json_string(instructions),
  };
  arguments_.insert(at, overrides.begin(), overrides.end());
  gateway_token_.emplace(std::move(token));
  return {};
}

std::expected<void, ProviderProcessError> ProviderProcessLaunch::configure_claude_gateway(
    const fs::path& mcp_config_file, std::string_view instructions) {
  // The configuration holds the gateway's token: it reaches Claude Code only
  // as a path inside a folder that no other user can enter.
  if (!mcp_config_file.is_absolute() || !mcp_config_file.has_parent_path() ||
      !core::harden_private_path(mcp_config_file.parent_path(), core::PathKind::Directory,
                                 core::MissingPolicy::Refuse)) {
    return std::unexpected(kInvalid);
  }
  std::string* config = option_value(arguments_, "--mcp-config");
  if (config == nullptr) return std::unexpected(kInvalid);
  *config = mcp_config_file.native();
  std::erase(arguments_, std::string("--safe-mode"));

  std::string* disallowed = option_value(arguments_, "--disallowedTools");
  if (disallowed == nullptr || !core::is_valid_utf8(*disallowed)) return std::unexpected(kInvalid);
  std::string kept;
  std::string_view rest = *disallowed;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    if (entry != "mcp__*") kept.append(entry).push_back(',');
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  *disallowed = kept + "mcp__diruru__*";

  if (find_argument(arguments_, "--allowedTools") == arguments_.end()) {
    arguments_.emplace_back("--allowedTools");
    arguments_.emplace_back("mcp__velmora_plugins__*");
  } else {
    std::string* allowed = option_value(arguments_, "--allowedTools");
    if (allowed == nullptr || !core::is_valid_utf8(*allowed)) return std::unexpected(kInvalid);
    allowed->append(",mcp__velmora_plugins__*");
  }
  std::string* prompt = option_value(arguments_, "--append-system-prompt");
  if (prompt == nullptr) return std::unexpected(kInvalid);
  prompt->append(instructions);
  return {};
}

std::expected<std::vector<std::string>, ProviderProcessError> ProviderProcessLaunch::arguments_for_spawn(
    const std::optional<std::string>& application_codex_home) const {
  for (const fs::path& directory : additional_directories_) {
    auto canonical = VZ_TRY(canonical_provider_directory(directory));
    if (!same_path(canonical, directory)) return std::unexpected(kInvalid);
  }
  auto arguments = translate_additional_directories(kind_, arguments_, additional_directories_);
  if (!arguments) return arguments;
  if (kind_ == AgentEngine::Codex && !is_ssh_transport() && working_directory_.is_native() && !codex_home_) {
    if (auto flags = inherited_keyring_flags(application_codex_home)) {
      arguments->insert(arguments->begin(), flags->begin(), flags->end());
    }
  }
  VZ_TRY(validate_provider_arguments(*arguments));
  return arguments;
}

std::expected<std::vector<std::string>, ProviderProcessError> ProviderProcessLaunch::arguments_for_spawn() const {
  const char* home = std::getenv("CODEX_HOME");
  return arguments_for_spawn(home == nullptr ? std::nullopt : std::optional<std::string>(home));
}

// A Codex launch without a home of its own inherits the keyring override
// when this process's CODEX_HOME is an account home, and with it the
// keyring.
DesktopAccess ProviderProcessLaunch::desktop_access(const std::vector<pty::EnvironmentEntry>& inherited) const {
  if (desktop_access_ != DesktopAccess::None || kind_ != AgentEngine::Codex || codex_home_ ||
      !working_directory_.is_native()) {
    return desktop_access_;
  }
  const auto home = std::ranges::find_if(
      inherited, [](const pty::EnvironmentEntry& entry) { return entry.first == "CODEX_HOME"; });
  if (home == inherited.end() || !inherited_keyring_flags(home->second)) return DesktopAccess::None;
  return DesktopAccess::Keyring;
}

std::expected<std::vector<pty::EnvironmentEntry>, ProviderProcessError> ProviderProcessLaunch::environment(
    const std::vector<pty::EnvironmentEntry>& inherited) const {
  if (is_ssh_transport()) {
    auto ssh = ssh_transport_->environment();
    if (!ssh) return std::unexpected(ProviderProcessError::ExecutableUnavailable);
    return ssh;
  }
  auto environment = filter_provider_environment(inherited);
  add_desktop_session(environment, inherited, desktop_access(inherited));
  if (codex_home_) codex_home_->apply(environment);
  if (claude_home_) claude_home_->apply(environment);
  if (gateway_token_) environment.emplace_back("VELMORA_MCP_SESSION_TOKEN", std::string(gateway_token_->reveal()));
  return environment;
}

std::expected<std::vector<pty::EnvironmentEntry>, ProviderProcessError> ProviderProcessLaunch::environment() const {
  return environment(inherited_environment());
}

}  // namespace vz::agents
