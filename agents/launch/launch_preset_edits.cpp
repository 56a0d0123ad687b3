/*
 * Works on a normalized copy of the preset and writes to the document as the last step before a
 * successful return, so every refusal comes before any change.
 */
#include "agents/launch/launch_preset_edits.hpp"

#include <algorithm>
#include <utility>

namespace vz::agents {

std::expected<void, domain::AppError> upsert_launch_preset(domain::LaunchPresetDocument& document,
                                                           domain::SavedLaunchPreset preset, std::int64_t now_unix_ms) {
  domain::SavedLaunchPreset normalized = preset.normalized();
  auto stored = std::ranges::find_if(document.presets, [&](const auto& p) { return p.id == normalized.id; });
  if (stored != document.presets.end()) {
    normalized.created_at_unix_ms = stored->created_at_unix_ms;
    // With a stored creation time of 200 and a clock at 50, the update time becomes 200.
    normalized.updated_at_unix_ms = std::max(now_unix_ms, stored->created_at_unix_ms);
    if (auto valid = normalized.validate(); !valid) return valid;
    *stored = std::move(normalized);
    return {};
  }
  // Reached only for an id that is not stored yet, so a full document still accepts replacements.
  if (document.presets.size() >= domain::kMaxLaunchPresets) {
    return std::unexpected(domain::AppError::invalid_request("You can keep up to 50 presets — delete one first."));
  }
  normalized.created_at_unix_ms = now_unix_ms;
  normalized.updated_at_unix_ms = now_unix_ms;
  if (auto valid = normalized.validate(); !valid) return valid;
  document.presets.push_back(std::move(normalized));
  return {};
}

}  // namespace vz::agents
