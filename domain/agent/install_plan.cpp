#include "domain/agent/install_plan.hpp"

#include <filesystem>
#include <type_traits>
#include <utility>

#include "domain/record_codecs.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

namespace codec = core::codec;
using PlanMethod = InstallMethodRecord;

constexpr std::size_t kMaxInstallTokenBytes = 128;
constexpr std::size_t kMinScriptUrlBytes = 8;
constexpr std::size_t kMaxScriptUrlBytes = 512;

using PlannedLine = std::expected<std::string, AppError>;

AppError install_refusal(StaticSentence sentence) { return AppError::invalid_request(sentence); }

bool install_token_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '@' || c == '_';
}

PlannedLine sign_in_line(const InstallRecord& install) {
  if (!install.login_args || install.login_args->empty())
    return std::unexpected(install_refusal("The engine has no sign-in command."));
  std::string line;
  for (const std::string& word : *install.login_args) {
    if (!install_token_allowed(word)) return std::unexpected(install_refusal("The sign-in command is malformed."));
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

std::optional<InstallPrerequisite> method_prerequisite(const PlanMethod& method) {
  if (const auto* shell = std::get_if<PlanMethod::Shell>(&method.value)) return shell->prerequisite;
  if (const auto* script = std::get_if<PlanMethod::PowerShell>(&method.value)) return script->prerequisite;
  if (const auto* npm = std::get_if<PlanMethod::Npm>(&method.value)) return npm->prerequisite;
  return std::nullopt;
}

PlannedLine prerequisite_line(const PlanMethod& method, InstallShell shell) {
  const std::optional<InstallPrerequisite> prerequisite = method_prerequisite(method);
  if (!prerequisite) return std::unexpected(install_refusal("The install method has no prerequisite."));
  if (shell == InstallShell::Posix) {
    return std::unexpected(install_refusal("Install the prerequisite with your Linux distribution's package manager."));
  }
  const std::string_view package = *prerequisite == InstallPrerequisite::Node ? "OpenJS.NodeJS.LTS" : "Git.Git";
  return "winget install --id " + std::string(package) +
         " --exact --silent --accept-source-agreements --accept-package-agreements";
}

PlannedLine install_shell_mismatch() {
  return std::unexpected(install_refusal("The shell cannot run this installer."));
}

PlannedLine install_line(const PlanMethod& method, InstallShell shell) {
  return std::visit(
      [shell](const auto& variant) -> PlannedLine {
        using V = std::remove_cvref_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, PlanMethod::Shell>) {
          if (shell != InstallShell::Posix) return install_shell_mismatch();
          return variant.command;
        } else if constexpr (std::is_same_v<V, PlanMethod::PowerShell>) {
          if (shell != InstallShell::PowerShell) return install_shell_mismatch();
          if (!script_url_allowed(variant.script_url))
            return std::unexpected(install_refusal("The installer URL is malformed."));
          return "irm '" + variant.script_url + "' | iex";
        } else if constexpr (std::is_same_v<V, PlanMethod::Winget>) {
          if (shell == InstallShell::Posix) return install_shell_mismatch();
          if (!install_token_allowed(variant.winget_id))
            return std::unexpected(install_refusal("The winget id is malformed."));
          return "winget install --id " + variant.winget_id +
                 " --exact --accept-source-agreements --accept-package-agreements";
        } else if constexpr (std::is_same_v<V, PlanMethod::Npm>) {
          if (!install_token_allowed(variant.npm_package))
            return std::unexpected(install_refusal("The npm package is malformed."));
          return "npm install -g " + variant.npm_package;
        } else if constexpr (std::is_same_v<V, PlanMethod::Page>) {
          return std::unexpected(install_refusal("The engine installs from its docs page."));
        } else {
          return std::unexpected(install_refusal("The engine has no installer."));
        }
      },
      method.value);
}

std::vector<std::string> install_shell_arguments(InstallShell shell, const std::string& line) {
  switch (shell) {
    case InstallShell::Posix:
      return {"-lc", line};
    case InstallShell::PowerShell:
      return {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", line};
    case InstallShell::CommandPrompt:
      break;
  }
  return {"/D", "/S", "/C", line};
}

}  // namespace

std::string_view agent_install_action_name(AgentInstallAction action) {
  return core::enum_name<AgentInstallAction>(action,
                                             core::EnumNames<AgentInstallAction>(codecs::kAgentInstallActionNames));
}

VZ_DESCRIBE(codecs::kAgentInstallAction)

std::string_view install_shell_name(InstallShell shell) {
  switch (shell) {
    case InstallShell::Posix:
      return "posix";
    case InstallShell::PowerShell:
      return "powerShell";
    case InstallShell::CommandPrompt:
      break;
  }
  return "commandPrompt";
}

InstallShell install_shell_of(std::string_view executable) {
  const std::string stem = std::filesystem::path(executable).stem().string();
  if (stem == "pwsh" || stem == "powershell") return InstallShell::PowerShell;
  if (stem == "cmd") return InstallShell::CommandPrompt;
  return InstallShell::Posix;
}

bool install_token_allowed(std::string_view token) {
  if (token.empty() || token.size() > kMaxInstallTokenBytes) return false;
  for (char c : token) {
    if (!install_token_character(c)) return false;
  }
  return true;
}

bool script_url_allowed(std::string_view url) {
  if (url.size() < kMinScriptUrlBytes || url.size() > kMaxScriptUrlBytes || !url.starts_with("https://")) return false;
  if (!core::is_valid_utf8(url)) return false;
  bool allowed = true;
  core::for_each_scalar(url, [&allowed](char32_t scalar) {
    if (core::is_white_space(scalar) || core::is_control(scalar) || scalar == U'"' || scalar == U'\'' ||
        scalar == U';' || scalar == U'`') {
      allowed = false;
    }
  });
  return allowed;
}

std::expected<InstallPlan, AppError> install_plan(const EngineCatalog& catalog, AgentEngine engine,
                                                  AgentInstallAction action, InstallShell shell) {
  const EngineCatalogRecord* entry = catalog.record(engine);
  if (entry == nullptr || !entry->install) return std::unexpected(install_refusal("The engine has no install record."));
  const InstallRecord& install = *entry->install;
  const PlanMethod& method = shell == InstallShell::Posix ? install.macos : install.windows;
  std::string line = VZ_TRY(action == AgentInstallAction::SignIn         ? sign_in_line(install)
                            : action == AgentInstallAction::Prerequisite ? prerequisite_line(method, shell)
                                                                         : install_line(method, shell));
  InstallPlan plan{
      .args = install_shell_arguments(shell, line), .display_line = std::move(line), .shell_family = shell};
  return plan;
}

std::expected<InstallPlan, AppError> install_plan(AgentEngine engine, AgentInstallAction action, InstallShell shell) {
  return install_plan(engine_catalog(), engine, action, shell);
}

}  // namespace vz::domain
