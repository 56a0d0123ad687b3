#include "agents/process/program_homes.hpp"

#include <cstdlib>

#include "agents/process/provider_directory.hpp"
#include "agents/process/provider_environment.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;

void replace_variable(std::vector<pty::EnvironmentEntry>& environment, std::string_view name, const fs::path& value) {
  std::erase_if(environment, [&](const pty::EnvironmentEntry& entry) { return same_variable(entry.first, name); });
  environment.emplace_back(std::string(name), value.native());
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::vector<std::string> keyring_override() { return {"-c", "cli_auth_credentials_store=\"keyring\""}; }

std::expected<fs::path, ProviderProcessError> native_disk_spelling(const fs::path& path) {
  constexpr std::string_view kPrefix = R"(\\?\)";
  const std::string& text = path.native();
  if (!core::is_valid_utf8(text) || text.size() <= kPrefix.size() || !text.starts_with(kPrefix)) return path;
  const std::string rest = text.substr(kPrefix.size());
  if (rest.size() < 3 || !is_ascii_letter(rest[0]) || rest[1] != ':' || rest[2] != '\\') {
    return std::unexpected(ProviderProcessError::InvalidLaunch);
  }
  std::error_code first_error;
  std::error_code second_error;
  const fs::path whole = fs::canonical(path, first_error);
  const fs::path stripped = fs::canonical(rest, second_error);
  if (first_error || second_error || whole != stripped) return std::unexpected(ProviderProcessError::InvalidLaunch);
  return fs::path(rest);
}

std::expected<CodexHome, ProviderProcessError> CodexHome::create(const fs::path& root, const fs::path& path) {
  auto spelled_root = VZ_TRY(native_disk_spelling(root));
  auto spelled = VZ_TRY(native_disk_spelling(path));
  VZ_TRY(ProviderWorkingDirectory::try_from_app_owned_path(spelled_root, spelled));
  return CodexHome(std::move(spelled));
}

void CodexHome::apply(std::vector<pty::EnvironmentEntry>& environment) const {
  replace_variable(environment, "CODEX_HOME", path_);
}

void ClaudeHome::apply(std::vector<pty::EnvironmentEntry>& environment) const {
  replace_variable(environment, "CLAUDE_CONFIG_DIR", path_);
}

std::optional<std::vector<std::string>> inherited_keyring_flags(const std::optional<std::string>& codex_home) {
  if (!codex_home) return std::nullopt;
  const fs::path home(*codex_home);
  if (!home.is_absolute()) return std::nullopt;
  const fs::path account = home.filename();
  const fs::path homes = home.parent_path().filename();
  const fs::path accounts = home.parent_path().parent_path().filename();
  if (!core::is_valid_utf8(account.native()) || !core::Uuid::parse(account.native())) return std::nullopt;
  if (homes != "homes" || accounts != "CodexAccounts") return std::nullopt;
  return keyring_override();
}

std::optional<std::vector<std::string>> inherited_keyring_flags() {
  const char* value = std::getenv("CODEX_HOME");
  return inherited_keyring_flags(value == nullptr ? std::nullopt : std::optional<std::string>(value));
}

}  // namespace vz::agents
