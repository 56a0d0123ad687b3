#pragma once

// What an install terminal runs: for an engine, an action and the family of
// the shell that will run it, the shell's arguments and the command line the
// user sees, read from the engine's install record in a catalog. Every value
// that goes into a command line of our own (sign-in words, package names,
// winget ids, installer URLs) is checked first; the POSIX `shell` command is
// the catalog's own line, which its test holds to one fixed form (a vendor
// script fetched over HTTPS and piped into a shell, or a global npm install).
// The vendors publish no stable checksums of those scripts, so none is
// pinned: the window shows the line before the user confirms it, and it runs
// in a terminal the user watches. No input or output beyond the catalog's
// first load; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/agent/engine_catalog.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"

namespace vz::domain {

// "install", "signIn", "prerequisite".
enum class AgentInstallAction : std::uint8_t { Install, SignIn, Prerequisite };
std::string_view agent_install_action_name(AgentInstallAction action);
VZ_DESCRIBED(AgentInstallAction);

enum class InstallShell : std::uint8_t { Posix, PowerShell, CommandPrompt };
std::string_view install_shell_name(InstallShell shell);
// The family of a shell executable by its file name: pwsh or powershell,
// cmd, else a POSIX shell.
InstallShell install_shell_of(std::string_view executable);

struct InstallPlan {
  std::vector<std::string> args;  // given to the shell; the last is `display_line`
  std::string display_line;
  InstallShell shell_family = InstallShell::Posix;
  friend bool operator==(const InstallPlan&, const InstallPlan&) = default;
};

// 1 to 128 bytes of ASCII letters, digits and - . / @ _.
bool install_token_allowed(std::string_view token);
// 8 to 512 bytes, "https://" first, no white space, no control character and
// none of " ' ; and the backquote.
bool script_url_allowed(std::string_view url);

std::expected<InstallPlan, AppError> install_plan(const EngineCatalog& catalog, AgentEngine engine,
                                                  AgentInstallAction action, InstallShell shell);
// Over the built-in catalog.
std::expected<InstallPlan, AppError> install_plan(AgentEngine engine, AgentInstallAction action, InstallShell shell);

}  // namespace vz::domain
