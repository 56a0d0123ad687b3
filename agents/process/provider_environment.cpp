#include "agents/process/provider_environment.hpp"

#include <algorithm>
#include <array>

#include <unistd.h>

#include "libs/core/text/unicode.hpp"

namespace vz::agents {
namespace {

constexpr std::array<std::string_view, 51> kAllowed = {
    "ALLUSERSPROFILE",
    "APPDATA",
    "CLAUDE_CODE_GIT_BASH_PATH",
    "CLAUDE_CONFIG_DIR",
    "CODEX_HOME",
    "CommonProgramFiles",
    "CommonProgramFiles(x86)",
    "CommonProgramW6432",
    "COMPUTERNAME",
    "COMSPEC",
    "HOME",
    "HOMEDRIVE",
    "HOMEPATH",
    "LANG",
    "LC_ALL",
    "LC_CTYPE",
    "LOCALAPPDATA",
    "LOGNAME",
    "NODE_EXTRA_CA_CERTS",
    "NODE_USE_SYSTEM_CA",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "REQUESTS_CA_BUNDLE",
    "CURL_CA_BUNDLE",
    "GIT_SSL_CAINFO",
    "CODEX_CA_CERTIFICATE",
    "NUMBER_OF_PROCESSORS",
    "OS",
    "PATH",
    "PATHEXT",
    "PROCESSOR_ARCHITECTURE",
    "PROGRAMDATA",
    "ProgramFiles",
    "ProgramFiles(x86)",
    "ProgramW6432",
    "PUBLIC",
    "SHELL",
    "SystemDrive",
    "SystemRoot",
    "TEMP",
    "TERM",
    "TMP",
    "TMPDIR",
    "USER",
    "USERDOMAIN",
    "USERNAME",
    "USERPROFILE",
    "WINDIR",
    "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
};

constexpr std::array<std::string_view, 2> kKeyringSession = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
constexpr std::array<std::string_view, 3> kDisplaySession = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"};

constexpr std::array<std::string_view, 3> kProxies = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
constexpr std::array<std::string_view, 3> kLoopback = {"127.0.0.1", "localhost", "::1"};

bool is_proxy(std::string_view name) {
  return std::ranges::any_of(kProxies, [&](std::string_view proxy) { return same_variable(name, proxy); });
}

bool admitted(const EnvironmentEntry& entry) {
  const auto& [name, value] = entry;
  if (!core::is_valid_utf8(name)) return false;
  const bool named =
      std::ranges::any_of(kAllowed, [&](std::string_view allowed) { return same_variable(name, allowed); });
  if (named) return true;
  if (same_variable(name, "NO_PROXY")) return core::is_valid_utf8(value);
  if (is_proxy(name)) return acceptable_proxy(value);
  return false;
}

bool passes(const EnvironmentEntry& entry) {
  const auto& [name, value] = entry;
  if (!admitted(entry)) return false;
  if (value.find('\0') != std::string::npos) return false;
  if (value.size() > kMaxEnvironmentValueBytes) return false;
  return !(same_variable(name, "TERM") && same_variable(value, "dumb"));
}

std::vector<std::string_view> split_trimmed(std::string_view value) {
  std::vector<std::string_view> entries;
  for (;;) {
    const std::size_t comma = value.find(',');
    entries.push_back(core::trim_white_space(value.substr(0, comma)));
    if (comma == std::string_view::npos) return entries;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool same_variable(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool acceptable_proxy(std::string_view value) {
  if (!core::is_valid_utf8(value) || core::trim_white_space(value).empty()) return false;
  std::string_view rest = value;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return authority.find('@') == std::string_view::npos;
}

std::string with_loopback_bypass(std::string_view value) {
  const auto entries = split_trimmed(value);
  if (std::ranges::find(entries, std::string_view("*")) != entries.end()) return std::string(value);
  std::size_t kept_end = 0;
  for (std::size_t offset = 0; offset < value.size();) {
    const core::Utf8Step step = core::decode_utf8(value, offset);
    offset += step.length;
    if (step.scalar != U',' && !core::is_white_space(step.scalar)) kept_end = offset;
  }
  std::string result(value.substr(0, kept_end));
  for (std::string_view host : kLoopback) {
    const bool present =
        std::ranges::any_of(entries, [&](std::string_view entry) { return same_variable(entry, host); });
    if (present) continue;
    if (!result.empty()) result += ',';
    result += host;
  }
  return result;
}

std::vector<EnvironmentEntry> filter_provider_environment(const std::vector<EnvironmentEntry>& inherited) {
  std::vector<EnvironmentEntry> kept;
  for (const auto& entry : inherited) {
    if (passes(entry)) kept.push_back(entry);
  }
  const bool proxied = std::ranges::any_of(kept, [](const EnvironmentEntry& entry) { return is_proxy(entry.first); });
  if (!proxied) return kept;
  bool updated = false;
  for (auto& [name, value] : kept) {
    if (same_variable(name, "NO_PROXY") && core::is_valid_utf8(value)) {
      value = with_loopback_bypass(value);
      updated = true;
    }
  }
  if (!updated) kept.emplace_back("NO_PROXY", with_loopback_bypass(""));
  return kept;
}

std::vector<EnvironmentEntry> desktop_session_environment(const std::vector<EnvironmentEntry>& inherited,
                                                          DesktopAccess access) {
  const auto named = [access](std::string_view name) {
    const auto is = [&](std::string_view wanted) { return name == wanted; };
    if (access == DesktopAccess::None) return false;
    if (std::ranges::any_of(kKeyringSession, is)) return true;
    return access == DesktopAccess::Browser && std::ranges::any_of(kDisplaySession, is);
  };
  std::vector<EnvironmentEntry> kept;
  for (const auto& [name, value] : inherited) {
    if (!named(name) || value.empty() || !core::is_valid_utf8(value)) continue;
    if (value.find('\0') != std::string::npos || value.size() > kMaxEnvironmentValueBytes) continue;
    kept.emplace_back(name, value);
  }
  return kept;
}

void add_desktop_session(std::vector<EnvironmentEntry>& environment, const std::vector<EnvironmentEntry>& inherited,
                         DesktopAccess access) {
  for (auto& entry : desktop_session_environment(inherited, access)) {
    std::erase_if(environment, [&](const EnvironmentEntry& held) { return same_variable(held.first, entry.first); });
    environment.push_back(std::move(entry));
  }
}

std::vector<EnvironmentEntry> inherited_environment() {
  std::vector<EnvironmentEntry> entries;
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    entries.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return entries;
}

std::vector<EnvironmentEntry> minimal_provider_environment() {
  return filter_provider_environment(inherited_environment());
}

}  // namespace vz::agents
