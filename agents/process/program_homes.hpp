#pragma once

// The program homes of Codex (CODEX_HOME) and Claude Code
// (CLAUDE_CONFIG_DIR): an account's own home inside the application data
// folder, put into a child's environment so that several accounts run side
// by side, and the keyring rule of Codex accounts the application manages.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/process/provider_process_error.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::agents {

// "-c", "cli_auth_credentials_store=\"keyring\"": Codex keeps its
// credentials in the desktop keyring.
std::vector<std::string> keyring_override();

// The path in the form used on disk: a Windows extended-length path loses
// its prefix when both forms name the same folder; any other path is
// returned as it is.
std::expected<std::filesystem::path, ProviderProcessError> native_disk_spelling(const std::filesystem::path& path);

class CodexHome {
 public:
  // `path` must be an existing folder strictly inside `root`, reached
  // without a symbolic link. Blocking.
  static std::expected<CodexHome, ProviderProcessError> create(const std::filesystem::path& root,
                                                               const std::filesystem::path& path);
  const std::filesystem::path& path() const { return path_; }
  // Removes every CODEX_HOME (any case) and appends this one.
  void apply(std::vector<pty::EnvironmentEntry>& environment) const;

 private:
  explicit CodexHome(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

class ClaudeHome {
 public:
  explicit ClaudeHome(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  // Removes every CLAUDE_CONFIG_DIR (any case) and appends this one.
  void apply(std::vector<pty::EnvironmentEntry>& environment) const;

 private:
  std::filesystem::path path_;
};

// The keyring override when `codex_home` (the application's own CODEX_HOME)
// names a managed account home: an absolute path ending in
// "CodexAccounts/homes/<uuid>". Nothing otherwise.
std::optional<std::vector<std::string>> inherited_keyring_flags(const std::optional<std::string>& codex_home);
// The same for this process's environment.
std::optional<std::vector<std::string>> inherited_keyring_flags();

}  // namespace vz::agents
