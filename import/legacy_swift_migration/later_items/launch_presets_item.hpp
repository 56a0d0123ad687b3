#pragma once

// The `launchPresets` item: the older application's launch presets merged
// into this application's launch-presets document, after the presets
// already there and never replacing or reordering one. Written only by the
// document's compare-and-swap save; a lost race starts the pass again, at
// most `kLaunchPresetAttempts` times. A read-only document (a newer
// build's) is left as it is (`rustDataExists`).
//
// The source at the location is "launch-presets.json", an array of
// presets: {"id": <UUID>, "name", "slots": [<seat>…], "createdAt",
// "updatedAt"?} with seats {"id": <UUID>, "kind"?: "terminal" | "browser",
// "agent"?: <older engine id>, "startup"?, "label"?}. Only the first 200
// elements are looked at. A missing file is `notPresent`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/launch_preset.hpp"
#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "import/legacy_swift_migration/profile_context.hpp"
#include "libs/core/json/json.hpp"

namespace vz::import::legacy_swift_migration::presets {

inline constexpr std::string_view kLaunchPresetsFileName = "launch-presets.json";
inline constexpr std::size_t kMaxSourcePresets = 200;
inline constexpr int kLaunchPresetAttempts = 3;

// A timestamp member as Unix milliseconds; none when absent, not a text,
// unparsable or before 1970.
std::optional<std::int64_t> timestamp(const core::Json& object, std::string_view key);

// One source element as a normalised, valid preset; none when any part of
// it is unusable.
std::optional<domain::SavedLaunchPreset> preset(const core::Json& element);

boost::asio::awaitable<ItemOutcome> migrate_launch_presets(std::shared_ptr<LegacySwiftMigration> service,
                                                           std::shared_ptr<const profile::ProfileContext> context);

// The merge of a source array read.
boost::asio::awaitable<ItemOutcome> carry_launch_presets(std::shared_ptr<const profile::ProfileContext> context,
                                                         std::shared_ptr<const core::Json> source);

}  // namespace vz::import::legacy_swift_migration::presets
