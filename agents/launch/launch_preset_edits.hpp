#pragma once

// Changes to the stored collection of launch presets. Pure; any thread.

#include <cstdint>
#include <expected>

#include "domain/agent/launch_preset.hpp"
#include "domain/app_error.hpp"

namespace vz::agents {

// Inserts or replaces `preset` (normalized first; its own timestamps are
// ignored). A stored preset of the same id is replaced in place, keeping its
// creation time, with the update time the later of `now_unix_ms` and that
// creation time; a new one is appended with both times `now_unix_ms`, unless
// the document already holds 50 presets ("You can keep up to 50 presets —
// delete one first.", checked before the preset itself). The preset is
// validated with its final timestamps; any failure leaves `document` as it
// was.
std::expected<void, domain::AppError> upsert_launch_preset(domain::LaunchPresetDocument& document,
                                                           domain::SavedLaunchPreset preset, std::int64_t now_unix_ms);

}  // namespace vz::agents
