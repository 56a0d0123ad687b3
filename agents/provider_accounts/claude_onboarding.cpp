#include "agents/provider_accounts/claude_onboarding.hpp"

#include <string>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "libs/core/files/files.hpp"
#include "libs/core/try.hpp"

namespace vz::agents::provider_accounts {
namespace {

// A sorted map: members come out in order of their names.
using SortedJson = nlohmann::json;

std::expected<SortedJson, OnboardingError> read_config(const std::filesystem::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return SortedJson::object();
    return std::unexpected(OnboardingError::Unreadable);
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(OnboardingError::Unreadable);
  if (static_cast<std::uint64_t>(info.st_size) > kMaxClaudeConfigBytes) {
    return std::unexpected(OnboardingError::Oversized);
  }
  auto text = core::read_bounded(file, kMaxClaudeConfigBytes);
  if (!text) {
    return std::unexpected(text.error().kind == core::FileErrorKind::TooLarge ? OnboardingError::Oversized
                                                                              : OnboardingError::Unreadable);
  }
  SortedJson config = SortedJson::parse(*text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return std::unexpected(OnboardingError::Invalid);
  return config;
}

}  // namespace

std::string_view to_log_name(OnboardingError error) {
  switch (error) {
    case OnboardingError::Unreadable:
      return "Unreadable";
    case OnboardingError::Oversized:
      return "Oversized";
    case OnboardingError::Invalid:
      return "Invalid";
    case OnboardingError::WriteFailed:
      return "WriteFailed";
  }
  return "Unreadable";
}

std::expected<void, OnboardingError> prepare_onboarding(const std::filesystem::path& program_home) {
  const std::filesystem::path file = program_home / ".claude.json";
  auto config = VZ_TRY(read_config(file));
  const auto onboarded = config.find("hasCompletedOnboarding");
  const bool ready =
      onboarded != config.end() && onboarded->is_boolean() && onboarded->get<bool>() && config.contains("theme");
  if (ready) return {};
  config["hasCompletedOnboarding"] = true;
  if (!config.contains("theme")) config["theme"] = "dark";
  if (!core::atomic_write(file, config.dump(), core::FileMode::Private)) {
    return std::unexpected(OnboardingError::WriteFailed);
  }
  return {};
}

}  // namespace vz::agents::provider_accounts
