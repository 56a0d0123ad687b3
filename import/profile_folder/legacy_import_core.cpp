/*
 * Turns the import report into JSON and the small legacy enumerations into their texts. The record
 * descriptions nest from reason count to source report to whole report, and the `to_json`
 * functions write through them. Enumeration values index the name tables directly, so the tables
 * and the enumerations must keep the same order.
 */
#include "import/profile_folder/legacy_import_core.hpp"

#include "domain/agent/engine_catalog.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::import {
namespace {

namespace codec = core::codec;

constexpr std::array<std::string_view, 4> kOutcomeNames = {"missing", "loaded", "salvaged", "rejected"};

// The array size is fixed by `kLegacySkipReasonCount`, so a forgotten text would still compile and
// leave an empty name at the end. A new reason needs the enumerator, the count and the text
// changed together.
constexpr std::array<std::string_view, kLegacySkipReasonCount> kReasonNames = {
    "invalid-json",      "invalid-shape",     "invalid-id",     "duplicate-source-id",
    "unknown-enum",      "invalid-timestamp", "unsafe-path",    "limit-exceeded",
    "missing-owner",     "missing-routine",   "id-collision",   "unsupported-location"};

// The position is the flag's value: index 0 is false and index 1 is true.
constexpr std::array<std::string_view, 2> kDispositionNames = {"planned", "alreadyApplied"};

// "disposition": whether the fingerprint was applied before.
struct Disposition {
  using value_type = bool;
  std::expected<bool, core::JsonError> read(const core::Json& v, const std::string& path) const {
    auto index = VZ_TRY(core::read_enum_index(v, kDispositionNames, path, core::EnumForm::Plain));
    return index == 1;
  }
  core::Json write(bool already_applied) const { return core::Json(kDispositionNames[already_applied ? 1 : 0]); }
  // These texts are spelled out again here, so a change to `kDispositionNames` must be made in
  // this string too, or the window's check would disagree with the writer.
  void typescript(codec::TypeScript& ts) const { ts.append(R"(c.oneOf(["planned", "alreadyApplied"]))"); }
};
constexpr Disposition kDisposition{};

constexpr auto kReasonCount = codec::record<LegacyReasonCount>(
    "struct LegacyReasonCount",
    codec::field("reason", &LegacyReasonCount::reason, codec::enumeration<LegacySkipReason>(kReasonNames)),
    codec::field("count", &LegacyReasonCount::count));

constexpr auto kSourceReport = codec::record<LegacySourceReport>(
    "struct LegacySourceReport",
    codec::field("outcome", &LegacySourceReport::outcome, codec::enumeration<LegacySourceOutcome>(kOutcomeNames)),
    codec::field("sourceBytes", &LegacySourceReport::source_bytes),
    codec::field("rowsSeen", &LegacySourceReport::rows_seen),
    codec::field("rowsImported", &LegacySourceReport::rows_imported),
    codec::field("rowsSkipped", &LegacySourceReport::rows_skipped),
    codec::field("reasons", &LegacySourceReport::reasons, codec::array_of(codec::nested(kReasonCount))));

// The order of the fields here sets the order of the keys, not the order of the struct's members:
// `report_version` is declared near the end of the struct but written first.
constexpr auto kReport = codec::record<LegacyImportReport>(
    "struct LegacyImportReport", codec::field("reportVersion", &LegacyImportReport::report_version),
    codec::field("fingerprint", &LegacyImportReport::fingerprint),
    codec::field("disposition", &LegacyImportReport::already_applied, kDisposition),
    codec::field("agents", &LegacyImportReport::agents, codec::nested(kSourceReport)),
    codec::field("workspaces", &LegacyImportReport::workspaces, codec::nested(kSourceReport)),
    codec::field("routines", &LegacyImportReport::routines, codec::nested(kSourceReport)),
    codec::field("chats", &LegacyImportReport::chats, codec::nested(kSourceReport)),
    codec::field("implicitPlaceCount", &LegacyImportReport::implicit_place_count),
    codec::field("overdueRoutinesPaused", &LegacyImportReport::overdue_routines_paused));

}  // namespace

VZ_DESCRIBE(kReport)

std::string_view legacy_source_outcome_name(LegacySourceOutcome outcome) {
  // The value must be a declared enumerator, since the index is not checked against the table.
  // `Salvaged` has code 2 and gives "salvaged".
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

std::string_view legacy_skip_reason_name(LegacySkipReason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

std::string_view legacy_engine_name(LegacyEngine engine) { return kLegacyEngineNames[static_cast<std::size_t>(engine)]; }

// The engine's text, not its code, is the key into the catalog, so the result depends on the
// catalog listing that text; `Shell` is looked up as "shell". A failed lookup is passed on to the
// caller.
std::expected<domain::AgentEngine, domain::AppError> legacy_engine_agent_engine(LegacyEngine engine) {
  return domain::engine_for_legacy_id(legacy_engine_name(engine));
}

core::Json to_json(const LegacySourceReport& report) { return kSourceReport.write(report); }

core::Json to_json(const LegacyImportReport& report) { return kReport.write(report); }

std::string write_legacy_import_report(const LegacyImportReport& report) { return core::write_json(to_json(report)); }

}  // namespace vz::import
