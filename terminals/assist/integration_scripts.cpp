#include "terminals/assist/integration_scripts.hpp"

namespace vz::terminals {

namespace {

constexpr std::string_view kZshEnv = R"zsh(# Velmora terminal integration — user env chain-load
if [[ -n "${__VZEN_ORIG_ZDOTDIR-}" ]]; then USER_ZDOTDIR="$__VZEN_ORIG_ZDOTDIR"; else USER_ZDOTDIR="$HOME"; fi
if [[ -f "$USER_ZDOTDIR/.zshenv" ]]; then source "$USER_ZDOTDIR/.zshenv"; fi
true
)zsh";

constexpr std::string_view kZshProfile = R"zsh(# Velmora terminal integration — user profile chain-load
if [[ -n "${__VZEN_ORIG_ZDOTDIR-}" ]]; then USER_ZDOTDIR="$__VZEN_ORIG_ZDOTDIR"; else USER_ZDOTDIR="$HOME"; fi
if [[ -f "$USER_ZDOTDIR/.zprofile" ]]; then source "$USER_ZDOTDIR/.zprofile"; fi
true
)zsh";

constexpr std::string_view kZshRcHead = R"zsh(# Velmora terminal integration loader
if [[ -n "${__VZEN_ORIG_ZDOTDIR-}" ]]; then USER_ZDOTDIR="$__VZEN_ORIG_ZDOTDIR"; else USER_ZDOTDIR="$HOME"; fi
)zsh";

constexpr std::string_view kZshRcTail =
    R"zsh(if [[ "${HISTFILE-}" == "$ZDOTDIR/.zsh_history" ]]; then HISTFILE="$USER_ZDOTDIR/.zsh_history"; fi
ZDOTDIR="$USER_ZDOTDIR"
if [[ -f "$USER_ZDOTDIR/.zshrc" ]]; then source "$USER_ZDOTDIR/.zshrc"; fi
source "$VZEN_INTEGRATION_DIR/integration.zsh"
)zsh";

constexpr std::string_view kIntegrationZsh = R"zsh(# Velmora — OSC 133 prompt marks + OSC 9;9 cwd
export VZEN_SHELL_INTEGRATION=1
typeset -g __vzen_token="${VZEN_ASSIST_TOKEN-${__vzen_token-}}"
unset VZEN_ASSIST_TOKEN
__vzen_osc() { printf '\e]133;%s;%s\e\\' "$1" "$__vzen_token"; }
__vzen_oscp() { printf '\e]133;%s;%s;%s\e\\' "$1" "$2" "$__vzen_token"; }
__vzen_cwd() { printf '\e]9;9;%s;%s\e\\' "$__vzen_token" "$PWD"; }
__vzen_precmd() {
  local __vzen_status=$?
  if [[ -n "${__vzen_cmd-}" ]]; then
    __vzen_oscp D "$__vzen_status"
    unset __vzen_cmd
  fi
  __vzen_cwd
  __vzen_osc A
}
__vzen_preexec() {
  typeset -g __vzen_cmd=1
  __vzen_osc B
  __vzen_osc C
}
typeset -ga precmd_functions preexec_functions
precmd_functions+=(__vzen_precmd)
preexec_functions+=(__vzen_preexec)
__vzen_cwd
__vzen_osc A
)zsh";

constexpr std::string_view kIntegrationBash = R"bash(# Velmora — OSC 133 prompt marks + OSC 9;9 cwd
export VZEN_SHELL_INTEGRATION=1
__vzen_token="${VZEN_ASSIST_TOKEN-${__vzen_token-}}"
unset VZEN_ASSIST_TOKEN
__vzen_osc() { printf '\033]133;%s;%s\033\\' "$1" "$__vzen_token"; }
__vzen_oscp() { printf '\033]133;%s;%s;%s\033\\' "$1" "$2" "$__vzen_token"; }
__vzen_cwd() { printf '\033]9;9;%s;%s\033\\' "$__vzen_token" "$PWD"; }
__vzen_status() { return "$1"; }
__vzen_prompt() {
  local __vzen_last=$?
  __vzen_in_prompt=1
  if [ -n "${__vzen_cmd-}" ]; then
    __vzen_oscp D "$__vzen_last"
    __vzen_cmd=
  fi
  __vzen_cwd
  __vzen_osc A
  __vzen_in_prompt=
}
__vzen_preexec() {
  if [ -n "${__vzen_in_prompt-}" ] || [ -n "${__vzen_cmd-}" ]; then return 0; fi
  case "$BASH_COMMAND" in *__vzen_*) return 0 ;; esac
  __vzen_cmd=1
  __vzen_osc B
  __vzen_osc C
}
__vzen_debug() {
  local __vzen_entry=$? __vzen_result=0
  if [ -n "${__vzen_prev_debug-}" ]; then
    __vzen_status "$__vzen_entry" "$1"
    eval "$__vzen_prev_debug"
    __vzen_result=$?
  fi
  __vzen_preexec
  __vzen_status "$__vzen_result" "$1"
}
__vzen_install_debug() {
  local __vzen_words __vzen_current=
  __vzen_words=$(trap -p DEBUG)
  if [ -n "$__vzen_words" ]; then
    eval "set -- $__vzen_words"
    __vzen_current=$3
  fi
  # Loaded again: the trap is ours already and chains what it chained.
  case "$__vzen_current" in
    *__vzen_*) ;;
    *) __vzen_prev_debug=$__vzen_current ;;
  esac
  trap '__vzen_debug "$_"' DEBUG
}
if [ -n "${PROMPT_COMMAND-}" ]; then
  case "$PROMPT_COMMAND" in
    *__vzen_prompt*) ;;
    *) PROMPT_COMMAND="__vzen_prompt;$PROMPT_COMMAND" ;;
  esac
else
  PROMPT_COMMAND="__vzen_prompt"
fi
if [ -n "${bash_preexec_imported-}" ] || [ -n "${__bp_imported-}" ]; then
  case " ${preexec_functions[*]-} " in *" __vzen_preexec "*) ;; *) preexec_functions+=(__vzen_preexec) ;; esac
else
  __vzen_install_debug
fi
__vzen_cwd
__vzen_osc A
)bash";

constexpr std::string_view kBashRcHead = R"bash(# Velmora terminal integration loader
)bash";

constexpr std::string_view kBashRcTail = R"bash(  unset VZEN_SHELL_LOGIN
  if [ -r /etc/profile ]; then . /etc/profile; fi
  for __vzen_file in "$HOME/.bash_profile" "$HOME/.bash_login" "$HOME/.profile"; do
    if [ -r "$__vzen_file" ]; then
      . "$__vzen_file"
      break
    fi
  done
  unset __vzen_file
else
  if [ -f "$HOME/.bashrc" ]; then . "$HOME/.bashrc"; fi
fi
. "$VZEN_INTEGRATION_DIR/integration.bash"
)bash";

constexpr std::string_view kProfilePs1 = R"ps1(# Velmora — OSC 133 prompt marks + OSC 9;9 cwd
if ($global:VZEN_SHELL_INTEGRATION) { return }
$global:VZEN_SHELL_INTEGRATION = 1
$global:__vzen_token = if ($env:VZEN_ASSIST_TOKEN) { $env:VZEN_ASSIST_TOKEN } else { '' }
Remove-Item Env:VZEN_ASSIST_TOKEN -ErrorAction SilentlyContinue
$global:__vzen_esc = [char]27
function global:__vzen_osc([string]$body) { [Console]::Write("$($global:__vzen_esc)]$body$($global:__vzen_esc)\") }
$global:__vzen_previous_prompt = $function:prompt
try {
  if (Get-Module -ListAvailable PSReadLine) {
    Set-PSReadLineKeyHandler -Key Enter -ScriptBlock {
      $global:__vzen_running = 1
      __vzen_osc "133;B;$($global:__vzen_token)"
      __vzen_osc "133;C;$($global:__vzen_token)"
      [Microsoft.PowerShell.PSConsoleReadLine]::AcceptLine()
    }
  }
} catch {}
function global:prompt {
  $succeeded = $?
  $code = if ($null -ne $global:LASTEXITCODE) { $global:LASTEXITCODE } elseif ($succeeded) { 0 } else { 1 }
  if ($global:__vzen_running) {
    __vzen_osc "133;D;$code;$($global:__vzen_token)"
    $global:__vzen_running = $null
  }
  try { __vzen_osc "9;9;$($global:__vzen_token);$((Get-Location).Path)" } catch {}
  __vzen_osc "133;A;$($global:__vzen_token)"
  if (-not $succeeded) { Write-Error 'vzen' -ErrorAction Ignore }
  if ($global:__vzen_previous_prompt) { & $global:__vzen_previous_prompt } else { "PS $((Get-Location).Path)> " }
}
try { __vzen_osc "9;9;$($global:__vzen_token);$((Get-Location).Path)" } catch {}
__vzen_osc "133;A;$($global:__vzen_token)"
)ps1";

std::string integration_dir_line(std::string_view quoted_folder, bool zsh) {
  const std::string test =
      zsh ? "[[ -n \"${VZEN_SHELL_INTEGRATION_DIR-}\" ]]" : "[ -n \"${VZEN_SHELL_INTEGRATION_DIR-}\" ]";
  return "if " + test + "; then VZEN_INTEGRATION_DIR=\"$VZEN_SHELL_INTEGRATION_DIR\"; else VZEN_INTEGRATION_DIR=\"" +
         std::string(quoted_folder) + "\"; fi\n";
}

}  // namespace

std::string double_quoted_shell_text(std::string_view text) {
  std::string quoted;
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted;
}

std::vector<IntegrationScript> integration_scripts(std::string_view folder) {
  const std::string quoted = double_quoted_shell_text(folder);
  std::string zshrc = std::string(kZshRcHead) + integration_dir_line(quoted, true) + std::string(kZshRcTail);
  std::string bashrc = std::string(kBashRcHead) + integration_dir_line(quoted, false) +
                       "if [ -n \"${VZEN_SHELL_LOGIN-}\" ]; then\n" + std::string(kBashRcTail);
  std::vector<IntegrationScript> scripts;
  scripts.push_back({".zshenv", std::string(kZshEnv)});
  scripts.push_back({".zprofile", std::string(kZshProfile)});
  scripts.push_back({".zshrc", std::move(zshrc)});
  scripts.push_back({"integration.zsh", std::string(kIntegrationZsh)});
  scripts.push_back({"integration.bash", std::string(kIntegrationBash)});
  scripts.push_back({"bashrc", std::move(bashrc)});
  scripts.push_back({"profile.ps1", std::string(kProfilePs1)});
  return scripts;
}

}  // namespace vz::terminals
