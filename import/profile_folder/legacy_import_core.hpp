#pragma once

// The two values that pass between the halves of a profile-folder import of
// the older Mac application: `LegacyImportPlan`, the records the planner
// (legacy_import_planner.hpp) decided to create, and `LegacyImportReport`,
// the account of what was read, kept and skipped, which the preview shows as
// JSON and the application keeps in its receipt.
//
// The plan has no JSON form; it stays in memory between preview and apply.
// The report is written by to_json / write_legacy_import_report; its
// description also gives the window's check of it, and the application never
// reads it back. Plain values and pure functions: any thread may call them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/routine/cadence.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::import {

// How a source as a whole fared; the order is the code.
enum class LegacySourceOutcome : std::uint8_t { Missing, Loaded, Salvaged, Rejected };

// Why a row (or a whole source) was left out; the order is the code, and
// reasons are listed in it.
enum class LegacySkipReason : std::uint8_t {
  InvalidJson,
  InvalidShape,
  InvalidId,
  DuplicateSourceId,
  UnknownEnum,
  InvalidTimestamp,
  UnsafePath,
  LimitExceeded,
  MissingOwner,
  MissingRoutine,
  IdCollision,
  UnsupportedLocation,
};
inline constexpr std::size_t kLegacySkipReasonCount = 12;

// "missing", "loaded", "salvaged", "rejected".
std::string_view legacy_source_outcome_name(LegacySourceOutcome outcome);
// The kebab-case code text: "invalid-json" ... "unsupported-location".
std::string_view legacy_skip_reason_name(LegacySkipReason reason);

struct LegacyReasonCount {
  LegacySkipReason reason = LegacySkipReason::InvalidJson;
  std::uint64_t count = 0;
  friend bool operator==(const LegacyReasonCount&, const LegacyReasonCount&) = default;
};

struct LegacySourceReport {
  LegacySourceOutcome outcome = LegacySourceOutcome::Missing;
  std::uint64_t source_bytes = 0;
  std::uint64_t rows_seen = 0;
  std::uint64_t rows_imported = 0;
  std::uint64_t rows_skipped = 0;             // the sum of the counts in `reasons`
  std::vector<LegacyReasonCount> reasons;     // each reason once, ascending by code
  friend bool operator==(const LegacySourceReport&, const LegacySourceReport&) = default;
};

inline constexpr std::uint16_t kLegacyImportReportVersion = 1;

struct LegacyImportReport {
  std::string fingerprint;  // 64 lower-case hex digits
  LegacySourceReport agents;
  LegacySourceReport workspaces;
  LegacySourceReport routines;
  LegacySourceReport chats;
  std::uint64_t implicit_place_count = 0;
  std::uint64_t overdue_routines_paused = 0;
  std::uint16_t report_version = kLegacyImportReportVersion;
  bool already_applied = false;  // JSON "disposition": "planned" or "alreadyApplied"
  friend bool operator==(const LegacyImportReport&, const LegacyImportReport&) = default;
};

// The report's wire form: keys in their fixed order, every counter a plain
// unsigned integer.
VZ_DESCRIBED(LegacyImportReport);
core::Json to_json(const LegacySourceReport& report);
core::Json to_json(const LegacyImportReport& report);
// Compact text of to_json(report).
std::string write_legacy_import_report(const LegacyImportReport& report);

// -- Choices ----------------------------------------------------------------------
// Small enumerations whose order is their code; the texts are the ones the
// sources use.

enum class LegacyEngine : std::uint8_t {
  Claude,
  Codex,
  Cursor,
  Gemini,
  Copilot,
  Droid,
  OpenCode,
  DeepSeek,
  Grok,
  Kimi,
  Amp,
  Antigravity,
  Aider,
  Muse,
  Shell,
};
inline constexpr std::size_t kLegacyEngineCount = 15;
inline constexpr std::array<std::string_view, kLegacyEngineCount> kLegacyEngineNames = {
    "claude", "codex", "cursor", "gemini", "copilot", "droid", "opencode", "deepseek",
    "grok",   "kimi",  "amp",    "antigravity", "aider", "muse", "shell"};

enum class LegacyReflectionMode : std::uint8_t { Ask, Auto, Off };
inline constexpr std::array<std::string_view, 3> kLegacyReflectionModeNames = {"ask", "auto", "off"};

enum class LegacyChatStatus : std::uint8_t { Idle, Running, Waiting, Error };
inline constexpr std::array<std::string_view, 4> kLegacyChatStatusNames = {"idle", "running", "waiting", "error"};

enum class LegacyRoutineAuthor : std::uint8_t { Builder, Agent };
inline constexpr std::array<std::string_view, 2> kLegacyRoutineAuthorNames = {"builder", "agent"};

// The text the sources use for the value.
std::string_view legacy_engine_name(LegacyEngine engine);
// This system's engine for the older application's one, through the engine
// catalog's `swiftId` (claude is claude-code, shell is the terminal, ...).
std::expected<domain::AgentEngine, domain::AppError> legacy_engine_agent_engine(LegacyEngine engine);

// -- Planned records --------------------------------------------------------------

// Weekdays as the older application wrote them, 1 = Sunday ... 7 = Saturday,
// which is this system's own numbering.
struct LegacyClockCadence {
  domain::RoutineWeekdays weekdays;  // possibly empty: every day
  std::uint8_t hour = 0;             // 0 to 23
  std::uint8_t minute = 0;           // 0 to 59
  friend bool operator==(const LegacyClockCadence&, const LegacyClockCadence&) = default;
};

struct LegacyIntervalCadence {
  std::uint32_t seconds = 0;  // 900 to 31,622,400
  friend bool operator==(const LegacyIntervalCadence&, const LegacyIntervalCadence&) = default;
};

using LegacyRoutineCadence = std::variant<LegacyClockCadence, LegacyIntervalCadence>;

struct LegacyPlannedPlace {
  std::string name;
  std::string path;  // normalized
  core::Uuid id;
  std::int64_t added_at_unix_ms = 0;
  std::int64_t last_opened_at_unix_ms = 0;  // never before added_at_unix_ms
  friend bool operator==(const LegacyPlannedPlace&, const LegacyPlannedPlace&) = default;
};

struct LegacyPlannedAgent {
  core::Uuid source_id;
  core::Uuid id;
  std::string name;   // trimmed, not empty
  std::string brief;  // as written
  LegacyEngine engine = LegacyEngine::Claude;
  std::int64_t created_at_unix_ms = 0;
  std::optional<domain::ChatRunMode> default_mode;
  bool default_plan = false;
  std::optional<std::string> default_model;
  std::optional<std::uint64_t> memory_budget;  // at least 1
  std::vector<std::string> disabled_plugin_ids;
  LegacyReflectionMode reflection_mode = LegacyReflectionMode::Ask;
  bool allow_agent_scheduling = true;
  bool allow_agent_messaging = true;
  std::vector<core::Uuid> place_ids;
  friend bool operator==(const LegacyPlannedAgent&, const LegacyPlannedAgent&) = default;
};

struct LegacyPlannedRoutine {
  core::Uuid source_id;
  core::Uuid id;
  core::Uuid agent_source_id;
  core::Uuid agent_id;
  std::string name;    // trimmed
  std::string prompt;  // trimmed
  LegacyRoutineCadence cadence;
  bool enabled = true;
  LegacyRoutineAuthor author = LegacyRoutineAuthor::Builder;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t next_run_at_unix_ms = 0;
  std::optional<std::int64_t> last_run_at_unix_ms;
  std::optional<core::Uuid> last_run_thread_id;
  std::optional<core::Uuid> place_id;
  friend bool operator==(const LegacyPlannedRoutine&, const LegacyPlannedRoutine&) = default;
};

struct LegacyPlannedChat {
  core::Uuid source_id;
  core::Uuid id;
  std::optional<core::Uuid> owner_source_id;
  std::optional<core::Uuid> owner_agent_id;  // present exactly when owner_source_id is
  std::optional<core::Uuid> routine_source_id;
  std::optional<core::Uuid> routine_id;  // present exactly when routine_source_id is
  std::string title = "New chat";
  LegacyEngine engine = LegacyEngine::Claude;
  domain::ChatRunMode mode = domain::ChatRunMode::AcceptEdits;
  LegacyChatStatus status = LegacyChatStatus::Idle;
  bool plan = false;
  std::uint64_t item_count = 0;  // at most 10,000
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;  // never before created_at_unix_ms
  std::vector<core::Uuid> place_ids;
  friend bool operator==(const LegacyPlannedChat&, const LegacyPlannedChat&) = default;
};

// What an import would create. Records come in creation order (places) or
// source order (the others); every id is unique within its kind and free in
// the target the plan was made against.
struct LegacyImportPlan {
  LegacyImportReport report;
  std::vector<LegacyPlannedPlace> places;
  std::vector<LegacyPlannedAgent> agents;
  std::vector<LegacyPlannedRoutine> routines;
  std::vector<LegacyPlannedChat> chats;
  friend bool operator==(const LegacyImportPlan&, const LegacyImportPlan&) = default;
};

}  // namespace vz::import
