#pragma once

// Shell integration for the terminals: at start-up the runtime writes the
// integration scripts into the private "terminal-assist" folder of the data
// folder; for every shell a terminal starts, `launch_overrides` gives the
// arguments and environment that make zsh, bash or PowerShell load them,
// with a fresh token that the shell stamps on every mark. It also carries
// the command history the suggestion workers use.
//
// Immutable after creation; any thread may call it. When the folder cannot
// be created, made private or written, no shell gets integration (and so
// no terminal gets suggestions).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/history/command_history_service.hpp"

namespace vz::terminals {

enum class ShellFamily : std::uint8_t { Posix, PowerShell, CommandPrompt };

struct ShellLaunchOverrides {
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  // Present exactly when the shell was given integration.
  std::optional<std::string> assist_token;
};

class TerminalAssistRuntime {
 public:
  // Blocks on the file system (start-up only).
  static std::shared_ptr<TerminalAssistRuntime> create(persistence::HistoryService history,
                                                       const std::filesystem::path& data_folder);

  ShellLaunchOverrides launch_overrides(std::string_view program, ShellFamily family) const;

  const std::optional<std::filesystem::path>& integration_folder() const { return folder_; }
  const persistence::HistoryService& history() const { return history_; }

 private:
  TerminalAssistRuntime(persistence::HistoryService history, std::optional<std::filesystem::path> folder)
      : history_(std::move(history)), folder_(std::move(folder)) {}

  persistence::HistoryService history_;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace vz::terminals
