#pragma once

// One file's diff as numbered, classified lines, and the masking of
// credential text in git's output before the user sees it. Pure; any
// thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/described.hpp"

namespace vz::terminals::changes {

inline constexpr std::size_t kDiffLineCap = 4'000;
inline constexpr std::string_view kCredentialOmitted = "[credential omitted]";

enum class DiffLineKind : std::uint8_t { Context, Added, Removed, Hunk, Meta };

struct DiffLine {
  DiffLineKind kind = DiffLineKind::Meta;
  std::optional<std::uint32_t> old_number;
  std::optional<std::uint32_t> new_number;
  std::string text;

  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

struct FileDiffView {
  std::vector<DiffLine> lines;
  bool truncated = false;

  friend bool operator==(const FileDiffView&, const FileDiffView&) = default;
};

// {"lines": [{"kind", "oldNumber", "newNumber", "text"}], "truncated"}.
VZ_DESCRIBED(FileDiffView);

// Never fails: lines it does not recognise are meta or context.
FileDiffView parse_unified_diff(std::string_view text, std::size_t line_cap = kDiffLineCap);
// The start line of a hunk range ("-12,3" with sign '-' gives 12).
std::optional<std::uint32_t> start_number(std::string_view token, char sign);

// One line with user information of URLs removed, control characters
// dropped, and credential lines or token-shaped words masked.
std::string redact_secret_tokens(std::string_view line);
// Every line of `view` through redact_secret_tokens; kinds and numbers stay.
void redact_diff(FileDiffView& view);

}  // namespace vz::terminals::changes
