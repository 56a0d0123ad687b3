#pragma once

// Marks a Claude Code program home's ".claude.json" so that Claude Code
// starts under it without its first-run questions: "hasCompletedOnboarding"
// becomes true and "theme" is added as "dark" when absent; every other
// member stays (written in order of their names). A home that is ready
// already is not written; otherwise the whole file is replaced in one
// piece (temporary file, flush, rename).
//
// Blocking file work for the blocking pool; no lock of its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace vz::agents::provider_accounts {

inline constexpr std::size_t kMaxClaudeConfigBytes = 67'108'864;

enum class OnboardingError : std::uint8_t { Unreadable, Oversized, Invalid, WriteFailed };

// "Unreadable", "Oversized", "Invalid", "WriteFailed" (the logged reason).
std::string_view to_log_name(OnboardingError error);

std::expected<void, OnboardingError> prepare_onboarding(const std::filesystem::path& program_home);

}  // namespace vz::agents::provider_accounts
