#include "terminals/assist/terminal_assist_runtime.hpp"

#include <fcntl.h>

#include <cstdlib>

#include "libs/core/files/child_visible_path.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/assist/integration_scripts.hpp"

namespace vz::terminals {

namespace {

std::string folder_text(const std::filesystem::path& folder) {
  const std::string visible = core::child_visible_path(folder.string());
  std::string text;
  core::for_each_scalar(visible, [&](char32_t scalar) { core::append_utf8(text, scalar); });
  return text;
}

// Writes the scripts into a folder that is ours alone; the first failure
// explains why integration is off.
std::expected<void, std::string> write_scripts(const std::filesystem::path& folder) {
  if (auto created = core::create_private_directories(folder); !created) {
    return std::unexpected(std::string(created.error().message()));
  }
  // Every shell sources these files: a folder others can write to would let
  // them run code in the user's terminals.
  if (!core::harden_private_path(folder, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
    return std::unexpected(std::string("the folder is not private"));
  }
  for (const IntegrationScript& script : integration_scripts(folder_text(folder))) {
    auto file = core::open_no_follow(folder / script.name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!file) return std::unexpected(std::string(script.name) + ": " + std::string(file.error().message()));
    if (!core::write_all(file->get(), script.text)) {
      return std::unexpected(std::string(script.name) + ": the file could not be written");
    }
  }
  return {};
}

// A version-4 UUID in its simple form: 32 lower-case hexadecimal digits.
std::string new_assist_token() {
  std::string token = core::Uuid::v4().to_string();
  std::erase(token, '-');
  return token;
}

}  // namespace

std::shared_ptr<TerminalAssistRuntime> TerminalAssistRuntime::create(persistence::HistoryService history,
                                                                     const std::filesystem::path& data_folder) {
  const std::filesystem::path folder = data_folder / "terminal-assist";
  std::optional<std::filesystem::path> kept;
  if (auto written = write_scripts(folder); written) {
    kept = folder;
  } else {
    core::log_warn("terminal_assist.integration_write_failed", {{"error", written.error()}});
  }
  return std::shared_ptr<TerminalAssistRuntime>(new TerminalAssistRuntime(std::move(history), std::move(kept)));
}

ShellLaunchOverrides TerminalAssistRuntime::launch_overrides(std::string_view program, ShellFamily family) const {
  ShellLaunchOverrides overrides;
  if (!folder_) return overrides;
  const std::string folder = folder_text(*folder_);
  const std::string token = new_assist_token();
  const std::string file = std::filesystem::path(program).filename().string();
  switch (family) {
    case ShellFamily::Posix:
      if (file == "zsh") {
        overrides.environment = {
            {"ZDOTDIR", folder}, {"VZEN_SHELL_INTEGRATION_DIR", folder}, {"VZEN_ASSIST_TOKEN", token}};
        if (const char* own = std::getenv("ZDOTDIR")) overrides.environment.emplace_back("__VZEN_ORIG_ZDOTDIR", own);
      } else if (file == "bash") {
        overrides.arguments = {"--rcfile", folder_text(*folder_ / "bashrc")};
        overrides.environment = {{"VZEN_SHELL_INTEGRATION_DIR", folder}, {"VZEN_ASSIST_TOKEN", token}};
      } else {
        return overrides;
      }
      break;
    case ShellFamily::PowerShell:
      overrides.arguments = {"-NoExit", "-ExecutionPolicy", "Bypass", "-File", folder_text(*folder_ / "profile.ps1")};
      overrides.environment = {{"VZEN_ASSIST_TOKEN", token}};
      break;
    case ShellFamily::CommandPrompt:
      overrides.environment = {{"PROMPT", "$e]9;9;" + token + ";$P$e\\$e]133;A;" + token + "$e\\$P$G "}};
      break;
  }
  overrides.assist_token = token;
  return overrides;
}

}  // namespace vz::terminals
