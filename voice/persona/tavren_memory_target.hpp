#pragma once

// Which memory file of the persona an operation addresses: "builder"
// (USER.md, what Tavren knows about the user) or "notes" (MEMORY.md, its
// own notes), with each file's budget in grapheme clusters.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "libs/core/json/json.hpp"

namespace vz::voice {

enum class TavrenMemoryTarget : std::uint8_t { Builder, Notes };

inline constexpr std::uint64_t kBuilderBudget = 1'375;
inline constexpr std::uint64_t kNotesBudget = 2'200;

constexpr std::string_view tavren_memory_file_name(TavrenMemoryTarget target) {
  return target == TavrenMemoryTarget::Builder ? "USER.md" : "MEMORY.md";
}
constexpr std::uint64_t tavren_memory_budget(TavrenMemoryTarget target) {
  return target == TavrenMemoryTarget::Builder ? kBuilderBudget : kNotesBudget;
}

// The JSON names, for the records that carry a target.
inline constexpr std::array<std::pair<TavrenMemoryTarget, std::string_view>, 2> kTavrenMemoryTargetNames{{
    {TavrenMemoryTarget::Builder, "builder"},
    {TavrenMemoryTarget::Notes, "notes"},
}};

std::string_view tavren_memory_target_name(TavrenMemoryTarget target);
// "builder" or "notes", exactly.
std::expected<TavrenMemoryTarget, core::JsonError> read_tavren_memory_target(const core::Json& value,
                                                                             const std::string& path = "$");

}  // namespace vz::voice
