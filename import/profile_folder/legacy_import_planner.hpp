#pragma once

// plan_legacy_import: turns the four JSON sources of an older Mac
// application's profile folder into a LegacyImportPlan with its report. It
// decides which rows become places, Agents, routines and chats, which ids
// they get without colliding with the ids the target already uses, and
// which rows are skipped and why. It touches neither the database nor the
// file system, and it is tolerant: a bad row is skipped and counted, a
// source that cannot be read within its bounds is rejected whole, and the
// other sources are planned all the same.
//
// A synchronous, pure computation: the same sources and target always give
// the same plan, byte for byte. The import service runs it on the blocking
// pool.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "domain/app_error.hpp"
#include "import/profile_folder/legacy_import_core.hpp"
#include "import/profile_folder/legacy_import_rows.hpp"
#include "libs/core/uuid.hpp"

namespace vz::import {

inline constexpr std::size_t kMaxLegacyTargetEntries = 65'536;
inline constexpr std::int64_t kMaxLegacyClockUnixMs = 253'402'300'800'000;  // year 10000
inline constexpr std::size_t kMaxLegacyRoutinesPerAgent = 20;
inline constexpr std::size_t kMaxLegacyChatItems = 10'000;

// What already exists where the plan would be applied.
struct LegacyImportTarget {
  std::set<core::Uuid> agent_ids{};
  std::set<core::Uuid> place_ids{};  // workspaces and places of earlier imports
  std::set<core::Uuid> routine_ids{};
  std::set<core::Uuid> chat_ids{};   // chats and chats of earlier imports
  std::set<std::string> applied_fingerprints{};
  std::int64_t now_unix_ms = 0;
};

enum class LegacyPlanError : std::uint8_t {
  ClockOutOfRange,    // now_unix_ms below 0 or past the year 9999
  TargetOutOfBounds,  // a set of more than 65,536 entries, or a fingerprint not of 64 lower-case hex digits
};

std::string_view code(LegacyPlanError error);
domain::StaticSentence message(LegacyPlanError error);

std::expected<LegacyImportPlan, LegacyPlanError> plan_legacy_import(const LegacyImportSources& sources,
                                                                    LegacyImportTarget target);

}  // namespace vz::import
