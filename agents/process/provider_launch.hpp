#pragma once

// The description of one provider process before it starts: which agent
// program kind, its arguments, where it runs, the extra folders it may
// reach, its program homes, its account scope and, when the plugin gateway
// is wired in, the gateway's bearer token. Builders consume the launch and
// give it back changed or an error; nothing is half-applied, except the
// argument edits of a failed plugin gateway configuration (callers abandon
// such a launch). A launch is owned by one caller at a time and moved into
// the spawner.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/process/program_homes.hpp"
#include "agents/process/provider_directory.hpp"
#include "agents/process/provider_environment.hpp"
#include "agents/process/provider_process_error.hpp"
#include "domain/agent/agent_engine.hpp"
#include "libs/core/secret_text.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::agents {

// How a provider process uses its standard streams. Any other byte behaves
// as None.
enum class ProviderInputMode : std::uint8_t {
  None = 0,          // input closed at start; output lines are JSON
  NdjsonFrames = 1,  // input: JSON frames, one per line; output lines are JSON
  StdinChunk = 2,    // input: one raw chunk, then closed; output lines are JSON
  PlainText = 3,     // input closed at start; output lines are any UTF-8 text
};

inline constexpr std::size_t kMaxProviderArguments = 1024;
inline constexpr std::size_t kMaxProviderArgumentBytes = 262'144;

// claude-code, codex, open-code, cursor and grok.
bool is_provider_engine(domain::AgentEngine engine);

// InvalidLaunch for more than 1,024 arguments, a NUL byte, or more than
// 256 KiB in all.
std::expected<void, ProviderProcessError> validate_provider_arguments(const std::vector<std::string>& arguments);

// Extra folders as the program's own arguments: Claude Code takes
// "--add-dir" once before them all, Codex one "--add-dir" before each; any
// other kind cannot take them.
std::expected<std::vector<std::string>, ProviderProcessError> translate_additional_directories(
    domain::AgentEngine kind, const std::vector<std::string>& arguments,
    const std::vector<std::filesystem::path>& directories);

// A launch's ask for the plugin gateway: the Agent whose profile governs
// the session, the conversation the program serves, the Agent whose own
// tools it may use (none: plugins only) and the thread's access mode.
struct PluginGatewayRequest {
  core::Uuid agent_id;
  core::Uuid thread_id;
  std::optional<core::Uuid> tools_agent_id;
  bool read_only = false;
  bool full_access = false;
  friend bool operator==(const PluginGatewayRequest&, const PluginGatewayRequest&) = default;
};

// A chat launch's part in account choice: its session is "chat:" and the
// thread's id, and `apply_defaults` lets an unbound session take a carried
// scope or the default account. A launch without one takes no part.
struct AccountSelection {
  core::Uuid chat_thread;
  bool apply_defaults = true;
};

class ProviderProcessLaunch {
 public:
  static std::expected<ProviderProcessLaunch, ProviderProcessError> try_new_with_additional_directories(
      domain::AgentEngine kind, std::vector<std::string> arguments, ProviderWorkingDirectory working_directory,
      ProviderInputMode input_mode);
  // The launch of the ssh client itself (the SSH transport): its
  // environment is the ssh client's.
  static std::expected<ProviderProcessLaunch, ProviderProcessError> ssh_transport(
      domain::AgentEngine kind, std::vector<std::string> arguments, ProviderWorkingDirectory working_directory,
      ProviderInputMode input_mode, std::shared_ptr<const SshProviderTarget> ssh);

  ProviderProcessLaunch(ProviderProcessLaunch&&) noexcept = default;
  ProviderProcessLaunch& operator=(ProviderProcessLaunch&&) noexcept = default;

  // Codex on this machine only: the keyring override goes in front.
  static std::expected<ProviderProcessLaunch, ProviderProcessError> with_codex_home(ProviderProcessLaunch launch,
                                                                                    CodexHome home);
  // The scope keys "agent:<uuid>" and "workspace:<uuid>", each when given,
  // that choose the account a launch runs on.
  static std::vector<std::string> account_scope_of(std::optional<core::Uuid> agent,
                                                   std::optional<core::Uuid> workspace);
  static ProviderProcessLaunch with_account_scope(ProviderProcessLaunch launch, std::optional<core::Uuid> agent,
                                                  std::optional<core::Uuid> workspace);

  void set_additional_directories(std::vector<std::filesystem::path> directories);
  void set_claude_home(ClaudeHome home) { claude_home_ = std::move(home); }
  void set_plugin_gateway_request(PluginGatewayRequest request) { gateway_request_ = request; }
  void set_account_selection(AccountSelection selection) { account_selection_ = selection; }
  // What of the desktop session the program reaches beyond the filtered
  // environment: a sign-in that opens the browser, say. A Codex launch that
  // keeps its credentials in the keyring reaches the keyring whatever this
  // says.
  void set_desktop_access(DesktopAccess access) { desktop_access_ = access; }

  // Wires the plugin gateway into a Claude Code or Codex launch on this
  // machine. Codex gets its address in "-c" overrides and the token in
  // VELMORA_MCP_SESSION_TOKEN; Claude Code gets `mcp_config_file`, the
  // absolute path of its MCP configuration (a pipe or file) in an
  // owner-only folder, after "--mcp-config" (never the configuration
  // itself, which carries the token). The token is consumed and wiped in
  // every case.
  std::expected<void, ProviderProcessError> configure_plugin_gateway(
      std::string_view url, core::SecretText token, std::string_view instructions,
      const std::optional<std::filesystem::path>& mcp_config_file);

  // The final argument list. `application_codex_home` is this process's
  // CODEX_HOME (read from the environment by the overload without it).
  // Reads the file system: blocking pool.
  std::expected<std::vector<std::string>, ProviderProcessError> arguments_for_spawn(
      const std::optional<std::string>& application_codex_home) const;
  std::expected<std::vector<std::string>, ProviderProcessError> arguments_for_spawn() const;

  // The child's whole environment, from `inherited` (this process's own by
  // the overload without it).
  std::expected<std::vector<pty::EnvironmentEntry>, ProviderProcessError> environment(
      const std::vector<pty::EnvironmentEntry>& inherited) const;
  std::expected<std::vector<pty::EnvironmentEntry>, ProviderProcessError> environment() const;

  domain::AgentEngine kind() const { return kind_; }
  ProviderInputMode input_mode() const { return input_mode_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  const ProviderWorkingDirectory& working_directory() const { return working_directory_; }
  const std::vector<std::filesystem::path>& additional_directories() const { return additional_directories_; }
  const std::vector<std::string>& account_scope() const { return account_scope_; }
  const std::optional<CodexHome>& codex_home() const { return codex_home_; }
  const std::optional<ClaudeHome>& claude_home() const { return claude_home_; }
  const std::optional<PluginGatewayRequest>& plugin_gateway_request() const { return gateway_request_; }
  const std::optional<AccountSelection>& account_selection() const { return account_selection_; }
  DesktopAccess desktop_access() const { return desktop_access_; }
  bool is_ssh_transport() const { return ssh_transport_ != nullptr; }
  bool carries_gateway_token() const { return gateway_token_.has_value(); }

 private:
  ProviderProcessLaunch(domain::AgentEngine kind, std::vector<std::string> arguments,
                        ProviderWorkingDirectory working_directory, ProviderInputMode input_mode)
      : kind_(kind),
        arguments_(std::move(arguments)),
        working_directory_(std::move(working_directory)),
        input_mode_(input_mode) {}

  std::expected<void, ProviderProcessError> configure_codex_gateway(std::string_view url, core::SecretText token,
                                                                    std::string_view instructions);
  DesktopAccess desktop_access(const std::vector<pty::EnvironmentEntry>& inherited) const;
  std::expected<void, ProviderProcessError> configure_claude_gateway(const std::filesystem::path& mcp_config_file,
                                                                     std::string_view instructions);

  domain::AgentEngine kind_;
  std::vector<std::string> arguments_;
  ProviderWorkingDirectory working_directory_;
  std::vector<std::filesystem::path> additional_directories_;
  std::vector<std::string> account_scope_;
  std::optional<CodexHome> codex_home_;
  std::optional<ClaudeHome> claude_home_;
  std::optional<core::SecretText> gateway_token_;
  std::optional<PluginGatewayRequest> gateway_request_;
  DesktopAccess desktop_access_ = DesktopAccess::None;
  std::optional<AccountSelection> account_selection_;
  std::shared_ptr<const SshProviderTarget> ssh_transport_;
  ProviderInputMode input_mode_;
};

}  // namespace vz::agents
