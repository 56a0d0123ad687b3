#pragma once

// The readers every converter of the older Mac application's profile data
// shares, so that bounds, trimming, control characters and path forms are
// decided in one place. Pure functions over their arguments: they read no
// file and touch no store; "nothing" carries no reason, the caller notes
// its own.
//
//   array_rows           the bytes of one profile document as its rows
//                        (`sourceInvalid`, or `sourceTooLarge` past 4,096);
//   optional_text        one trimmed, bounded text field without control
//                        characters, borrowed from the record;
//   swift_timestamp      one date-time field with an offset, in Unix ms;
//   normalize_swift_path an absolute or "~" path as the canonical absolute
//                        text that keys a workspace;
//   mapped_workspace_in  the workspace here that a workspace reference of
//                        the older application was carried into.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/legacy_swift_migration/migration_vocabulary.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::import::legacy_swift_migration::profile {

inline constexpr std::size_t kMaxProfileRows = 4'096;
inline constexpr std::size_t kMaxProfileNesting = 128;
inline constexpr std::size_t kMaxSwiftPathBytes = 4'096;

std::expected<std::vector<core::Json>, MigrationReason> array_rows(std::string_view bytes);

std::optional<std::string_view> optional_text(const core::Json& record, std::string_view key, std::size_t max_bytes);

std::optional<std::int64_t> swift_timestamp(const core::Json& record, std::string_view key);

// `home` expands a leading "~" only; without one such paths are refused.
std::optional<std::string> normalize_swift_path(std::string_view text, const std::optional<std::filesystem::path>& home);

std::optional<core::Uuid> mapped_workspace_in(const std::map<std::string, core::Uuid>& workspace_ids,
                                              std::string_view reference,
                                              const std::optional<std::filesystem::path>& home);

}  // namespace vz::import::legacy_swift_migration::profile
