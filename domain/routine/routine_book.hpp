#pragma once

// All routines with the per-Agent operations on them. Every change to a
// routine (from the window, the scheduler, an Agent's schedule tool, the
// start-up reconcile or an import) loads the book, applies one operation
// here and hands the book back to the routine store, which validates it
// again before writing.
//
// The book keeps the rules one routine cannot check: identifiers unique, at
// most 4,096 routines in all and 20 per Agent (paused ones included), names
// unique per Agent under `routine_name_key`. Every operation either succeeds
// or leaves the book exactly as it was.
//
// A plain value: not shared between threads while it is being changed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/routine/cadence.hpp"
#include "domain/routine/routine.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

class RoutineClock;
class RoutineCalendar;

inline constexpr std::uint16_t kRoutineBookSchemaVersion = 1;
inline constexpr std::size_t kMaxRoutines = 4'096;
inline constexpr std::size_t kMaxRoutinesPerAgent = 20;
inline constexpr std::size_t kRoutineLookupMaxBytes = 1'024;

// How one run of a routine ended.
struct RoutineRunSucceeded {
  core::Uuid thread_id{};  // the chat the run used
};
struct RoutineRunFailed {
  std::string text{};  // any failure text; stored through normalize_error
};
using RoutineRunOutcome = std::variant<RoutineRunSucceeded, RoutineRunFailed>;

class RoutineBook {
 public:
  // An empty book of the current version.
  RoutineBook() = default;

  // Normalizes each routine, sorts them by creation time then id, validates.
  static std::expected<RoutineBook, RoutineError> from_routines(std::uint16_t schema_version,
                                                                std::vector<Routine> routines);
  static std::expected<void, RoutineError> validate(const RoutineBook& book);

  std::uint16_t schema_version() const { return schema_version_; }
  const std::vector<Routine>& routines() const { return routines_; }

  // By id (any of the four UUID forms) or, failing that, by name key among
  // the Agent's routines in book order.
  std::expected<Routine, RoutineError> match_for_agent(const core::Uuid& agent, std::string_view reference) const;
  std::expected<void, RoutineError> ensure_unique_name(const core::Uuid& agent, const std::optional<core::Uuid>& except,
                                                       std::string_view name) const;
  std::expected<std::vector<RoutineSummary>, RoutineError> summaries_for_agent(const core::Uuid& agent) const;

  // The operations below return the changed (or removed) routine.
  std::expected<Routine, RoutineError> create_for_agent(const core::Uuid& agent, const core::Uuid& id,
                                                        RoutineAuthor author, RoutineDraft contents,
                                                        const RoutineClock& clock, const RoutineCalendar& calendar);
  // Keeps the next run unless the cadence changed.
  std::expected<Routine, RoutineError> update_for_agent(const core::Uuid& agent, const core::Uuid& id,
                                                        RoutineUpdate update, const RoutineClock& clock,
                                                        const RoutineCalendar& calendar);
  std::expected<Routine, RoutineError> remove_for_agent(const core::Uuid& agent, const core::Uuid& id);
  // Resuming a routine whose time has passed moves its next run into the
  // future instead of running it at once; pausing never moves it.
  std::expected<Routine, RoutineError> set_enabled_for_agent(const core::Uuid& agent, const core::Uuid& id,
                                                             bool enabled, const RoutineClock& clock,
                                                             const RoutineCalendar& calendar);
  // Enables the routine and makes it due now.
  std::expected<Routine, RoutineError> request_immediate_run_for_agent(const core::Uuid& agent, const core::Uuid& id,
                                                                       const RoutineClock& clock);
  std::expected<Routine, RoutineError> record_run_for_agent(const core::Uuid& agent, const core::Uuid& id,
                                                            const RoutineRunOutcome& outcome, const RoutineClock& clock,
                                                            const RoutineCalendar& calendar);
  // A run that was claimed (its thread recorded) but could not start: the
  // thread is forgotten and the failure kept; the run times stay.
  std::expected<Routine, RoutineError> settle_claimed_start_failure_for_agent(const core::Uuid& agent,
                                                                              const core::Uuid& id,
                                                                              const core::Uuid& thread_id,
                                                                              std::string_view failure_text);

  friend bool operator==(const RoutineBook&, const RoutineBook&) = default;

 private:
  // The book's rules (version, bounds, unique ids and names, the per-Agent
  // limit), with each routine's own rules when `each_routine`.
  static std::expected<void, RoutineError> validate_together(const RoutineBook& book, bool each_routine);
  std::expected<std::size_t, RoutineError> find(const core::Uuid& agent, const core::Uuid& id) const;
  std::size_t count_for_agent(const core::Uuid& agent) const;
  // Validates the changed copy and only then puts it in place.
  std::expected<Routine, RoutineError> replace(std::size_t index, Routine changed);

  std::uint16_t schema_version_ = kRoutineBookSchemaVersion;
  std::vector<Routine> routines_{};
};

// The book's compact JSON form, {"schemaVersion":1,"routines":[...]} with
// each routine's JSON form in book order. Its bytes are the book's revision
// (hashed), so this is the one writer of it: the revision, the size bound of
// a loaded collection and the routine store's comparison of books all use
// it, and the same book gives the same bytes on every run.
std::expected<std::string, AppError> write_routine_book(const RoutineBook& book);

// A routine record of the older application, as the profile import plans it.
struct ImportedRoutineRecord {
  core::Uuid id{};
  core::Uuid agent_id{};
  std::string name{};
  std::string prompt{};
  RoutineAuthor author = RoutineAuthor::Builder;
  // Either an interval in seconds or a clock time; an empty weekday list
  // means every day.
  std::optional<double> interval_seconds{};
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::vector<std::uint8_t> weekdays{};
  bool enabled = true;
  bool pause_on_import = false;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t next_run_at_unix_ms = 0;
  std::optional<std::int64_t> last_run_at_unix_ms{};
};

// The routine an imported record becomes: no workspace, no last thread, no
// last error, paused when the planner asked for it.
std::expected<Routine, RoutineError> routine_from_imported_record(const ImportedRoutineRecord& record);

}  // namespace vz::domain
