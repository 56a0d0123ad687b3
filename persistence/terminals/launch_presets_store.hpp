#pragma once

// The user's launch presets as the settings document "launch-presets"
// (row version 1; version 0 is read like 1; 2 and above are a newer
// build's). Text: the JSON form of `LaunchPresetDocument`, which must also
// pass its validation to be usable; a damaged document is set aside with
// reason "invalid_launch_presets".
//
// Saving is compare-and-swap: callers load, build a changed copy and pass
// the document they loaded as `expected`; false tells them another change
// came first (or the stored document is damaged), and they reload.
//
// The `Database` functions take the writer themselves and block; the
// facades run them on the blocking pool.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/launch_preset.hpp"
#include "persistence/database.hpp"
#include "persistence/settings_document.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::string_view kLaunchPresetsKey = "launch-presets";

// Usable: the stored document, or the empty document when none is stored.
// Read-only ("future_launch_presets") and recovered
// ("launch_presets_recovered"): the empty document.
using LaunchPresetsLoad = SettingsLoad<domain::LaunchPresetDocument>;

// The document a stored row gives, or none when it is damaged (version 0
// or 1 only; the text must parse strictly and pass validation).
std::optional<domain::LaunchPresetDocument> read_stored_launch_presets(std::uint16_t version, std::string_view text);

DbResult<LaunchPresetsLoad> load_launch_presets(const Database& database);

// Validates `next` before anything is locked (its refusal is the
// validation's sentence), then writes it only when the stored document
// still equals `expected`: true when written, false when not.
// UnsupportedSchema when the stored row is a newer build's.
DbResult<bool> save_launch_presets_if_unchanged(const Database& database, const domain::LaunchPresetDocument& expected,
                                                const domain::LaunchPresetDocument& next);

boost::asio::awaitable<DbResult<LaunchPresetsLoad>> load_launch_presets(PersistenceService service);
boost::asio::awaitable<DbResult<bool>> save_launch_presets_if_unchanged(PersistenceService service,
                                                                        domain::LaunchPresetDocument expected,
                                                                        domain::LaunchPresetDocument next);

}  // namespace vz::persistence
