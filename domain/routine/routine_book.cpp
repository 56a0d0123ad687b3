/*
 * Builds, checks, changes and serializes the set of scheduled routines as one value in memory.
 * Stored records enter through from_routines, the per-Agent operations work on the resulting book,
 * and write_routine_book turns it into JSON text. Operations that edit an existing routine share
 * one path: find resolves Agent and id to an index, a copy is edited, and replace validates that
 * copy before it overwrites the original. Errors return early through VZ_TRY, before the book is
 * touched. The current time comes only from the clock passed in, and next runs from the cadence
 * with the calendar passed in.
 */
#include "domain/routine/routine_book.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {

// Routines are normalized before the book's own rules are looked at, so a bad routine is reported
// ahead of an unsupported version or too large a collection.
std::expected<RoutineBook, RoutineError> RoutineBook::from_routines(std::uint16_t schema_version,
                                                                    std::vector<Routine> routines) {
  RoutineBook book;
  // Stored as given; validate_together below refuses a version other than
  // kRoutineBookSchemaVersion.
  book.schema_version_ = schema_version;
  book.routines_.reserve(routines.size());
  for (Routine& routine : routines) {
    auto normalized = VZ_TRY(Routine::normalize_and_validate(std::move(routine)));
    book.routines_.push_back(std::move(normalized));
  }
  // The id breaks ties between equal creation times, so the same routines give the same order, and
  // the same JSON, whatever order they arrive in. Two routines equal in both fields share an id
  // and are refused just below.
  std::stable_sort(book.routines_.begin(), book.routines_.end(), [](const Routine& a, const Routine& b) {
    if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms < b.created_at_unix_ms;
    return a.id < b.id;
  });
  // Each routine was validated just now: only the book's own rules are left.
  VZ_TRY(validate_together(book, false));
  return book;
}

std::expected<void, RoutineError> RoutineBook::validate(const RoutineBook& book) { return validate_together(book, true); }

// Stops at the first broken rule: version, then size, then the routines in book order. The caller
// passes false for `each_routine` only when it has already validated them one by one.
std::expected<void, RoutineError> RoutineBook::validate_together(const RoutineBook& book, bool each_routine) {
  if (book.schema_version_ != kRoutineBookSchemaVersion) return std::unexpected(RoutineError::UnsupportedVersion);
  if (book.routines_.size() > kMaxRoutines) return std::unexpected(RoutineError::CollectionTooLarge);
  std::unordered_set<core::Uuid> ids;
  // A new Agent starts at zero and the count is raised before it is compared, so the 20th routine
  // passes and the 21st is refused.
  std::unordered_map<core::Uuid, std::size_t> per_agent;
  // Keyed by Agent and name together: two Agents may each have a "Digest", one Agent may not have
  // two.
  std::set<std::pair<core::Uuid, std::string>> names;
  for (const Routine& routine : book.routines_) {
    if (each_routine) VZ_TRY(Routine::validate(routine));
    if (!ids.insert(routine.id).second) return std::unexpected(RoutineError::DuplicateId);
    // Every routine counts, paused or not.
    if (++per_agent[routine.agent_id] > kMaxRoutinesPerAgent) return std::unexpected(RoutineError::TooManyRoutines);
    if (!names.emplace(routine.agent_id, routine_name_key(routine.name)).second) {
      return std::unexpected(RoutineError::DuplicateName);
    }
  }
  return {};
}

// Looks the id up across all Agents first, so an id that belongs to someone else gives WrongAgent
// and an unknown one NotFound. Stopping at the first match relies on ids being unique. The index
// holds only until the vector next changes.
std::expected<std::size_t, RoutineError> RoutineBook::find(const core::Uuid& agent, const core::Uuid& id) const {
  for (std::size_t i = 0; i < routines_.size(); ++i) {
    if (routines_[i].id != id) continue;
    if (routines_[i].agent_id != agent) return std::unexpected(RoutineError::WrongAgent);
    return i;
  }
  return std::unexpected(RoutineError::NotFound);
}

std::size_t RoutineBook::count_for_agent(const core::Uuid& agent) const {
  return static_cast<std::size_t>(
      std::count_if(routines_.begin(), routines_.end(), [&](const Routine& r) { return r.agent_id == agent; }));
}

// `index` must come from find on the unchanged book, as no range check is made. Only the routine's
// own rules are checked here; a caller that changes the name must call ensure_unique_name first,
// as update_for_agent does.
std::expected<Routine, RoutineError> RoutineBook::replace(std::size_t index, Routine changed) {
  VZ_TRY(Routine::validate(changed));
  routines_[index] = std::move(changed);
  return routines_[index];
}

std::expected<Routine, RoutineError> RoutineBook::match_for_agent(const core::Uuid& agent,
                                                                  std::string_view reference) const {
  const std::string_view trimmed = core::trim_white_space(reference);
  // The byte limit applies after trimming, so surrounding white space does not count towards it,
  // while a control character inside the text is still refused.
  if (trimmed.empty() || trimmed.size() > kRoutineLookupMaxBytes || core::has_control(trimmed)) {
    return std::unexpected(RoutineError::LookupInvalid);
  }
  // A reference that parses as a UUID is settled here: when find fails, its error is returned and
  // no name is tried. A routine whose name is itself a valid UUID can therefore be reached only by
  // its id.
  if (auto id = core::Uuid::parse(trimmed)) {
    auto index = VZ_TRY(find(agent, *id));
    return routines_[index];
  }
  // Both sides go through routine_name_key, the same key that uniqueness uses, so at most one
  // routine of the Agent can match in a valid book.
  const std::string key = routine_name_key(trimmed);
  for (const Routine& routine : routines_) {
    if (routine.agent_id == agent && routine_name_key(routine.name) == key) return routine;
  }
  return std::unexpected(RoutineError::NotFound);
}

// `except` is the routine being renamed, which must not collide with itself. Creation passes
// nullopt because the new routine is not in the book yet.
std::expected<void, RoutineError> RoutineBook::ensure_unique_name(const core::Uuid& agent,
                                                                  const std::optional<core::Uuid>& except,
                                                                  std::string_view name) const {
  const std::string key = routine_name_key(name);
  for (const Routine& routine : routines_) {
    if (routine.agent_id != agent || (except && routine.id == *except)) continue;
    if (routine_name_key(routine.name) == key) return std::unexpected(RoutineError::DuplicateName);
  }
  return {};
}

// One routine whose summary fails makes the whole call fail; no partial list is returned.
std::expected<std::vector<RoutineSummary>, RoutineError> RoutineBook::summaries_for_agent(
    const core::Uuid& agent) const {
  std::vector<RoutineSummary> out;
  for (const Routine& routine : routines_) {
    if (routine.agent_id != agent) continue;
    auto summary = VZ_TRY(Routine::summary(routine));
    out.push_back(std::move(summary));
  }
  return out;
}

std::expected<Routine, RoutineError> RoutineBook::create_for_agent(const core::Uuid& agent, const core::Uuid& id,
                                                                   RoutineAuthor author, RoutineDraft contents,
                                                                   const RoutineClock& clock,
                                                                   const RoutineCalendar& calendar) {
  // The whole book is checked first, so nothing is added to one that already breaks a rule.
  VZ_TRY(validate(*this));
  // Uses >= where validate_together uses >, because the new routine is not counted yet: with 4,095
  // present one more fits, with 4,096 none does. The per-Agent check below works the same way.
  if (routines_.size() >= kMaxRoutines) return std::unexpected(RoutineError::CollectionTooLarge);
  // Ids are unique across the whole book, so the routines of other Agents are searched too.
  if (std::any_of(routines_.begin(), routines_.end(), [&](const Routine& r) { return r.id == id; })) {
    return std::unexpected(RoutineError::DuplicateId);
  }
  if (count_for_agent(agent) >= kMaxRoutinesPerAgent) return std::unexpected(RoutineError::TooManyRoutines);
  auto draft = VZ_TRY(RoutineDraft::normalize_and_validate(std::move(contents)));
  // Runs on the normalized name, the one that will be stored.
  VZ_TRY(ensure_unique_name(agent, std::nullopt, draft.name));
  // One clock reading serves both the creation time and the first run, so an hourly routine is due
  // exactly 3,600,000 ms after its creation time.
  const std::int64_t now = clock.now_unix_ms();
  auto next = VZ_TRY(RoutineCadence::next_after(draft.cadence, now, calendar));
  Routine routine{
      .id = id,
      .agent_id = agent,
      .name = std::move(draft.name),
      .prompt = std::move(draft.prompt),
      .cadence = std::move(draft.cadence),
      .enabled = true,
      .author = author,
      .workspace_id = draft.workspace_id,
      .created_at_unix_ms = now,
      .next_run_at_unix_ms = next,
      .last_run_at_unix_ms = std::nullopt,
      .last_run_thread_id = std::nullopt,
      .last_error = std::nullopt,
  };
  VZ_TRY(Routine::validate(routine));
  // The only change to the book, made after every check has passed. The routine goes to the end;
  // sorting happens only in from_routines.
  routines_.push_back(std::move(routine));
  return routines_.back();
}

std::expected<Routine, RoutineError> RoutineBook::update_for_agent(const core::Uuid& agent, const core::Uuid& id,
                                                                   RoutineUpdate update, const RoutineClock& clock,
                                                                   const RoutineCalendar& calendar) {
  auto index = VZ_TRY(find(agent, id));
  // The cadence is normalized here so that the comparison below is made against another normalized
  // cadence.
  auto contents = VZ_TRY(RoutineUpdate::normalize_and_validate(std::move(update)));
  VZ_TRY(ensure_unique_name(agent, id, contents.name));
  Routine changed = routines_[index];
  // Recomputing without a cadence change would postpone the pending run on every edit of the name
  // or prompt.
  if (!(contents.cadence == changed.cadence)) {
    auto next = VZ_TRY(RoutineCadence::next_after(contents.cadence, clock.now_unix_ms(), calendar));
    changed.next_run_at_unix_ms = next;
  }
  changed.name = std::move(contents.name);
  changed.prompt = std::move(contents.prompt);
  changed.cadence = std::move(contents.cadence);
  changed.workspace_id = contents.workspace_id;
  return replace(index, std::move(changed));
}

// Nothing is validated again: taking a routine away cannot exceed a limit or create a duplicate.
// The routines after it move up one place, which keeps the book order.
std::expected<Routine, RoutineError> RoutineBook::remove_for_agent(const core::Uuid& agent, const core::Uuid& id) {
  auto index = VZ_TRY(find(agent, id));
  Routine removed = std::move(routines_[index]);
  routines_.erase(routines_.begin() + static_cast<std::ptrdiff_t>(index));
  return removed;
}

std::expected<Routine, RoutineError> RoutineBook::set_enabled_for_agent(const core::Uuid& agent, const core::Uuid& id,
                                                                        bool enabled, const RoutineClock& clock,
                                                                        const RoutineCalendar& calendar) {
  auto index = VZ_TRY(find(agent, id));
  Routine changed = routines_[index];
  const std::int64_t now = clock.now_unix_ms();
  // Only a routine that was paused is moved past a time it missed: enabling
  // one that is already enabled must not push a due run into the future,
  // or a repeated enable (or a resume right after a run-now) silently drops
  // the occurrence that is about to run.
  if (enabled && !changed.enabled && now >= changed.next_run_at_unix_ms) {
    // Counted from now, not from the missed time, so several missed occurrences become one future
    // run. An hourly routine due at hour 1 and resumed at hour 10 next runs at hour 11.
    auto next = VZ_TRY(RoutineCadence::next_after(changed.cadence, now, calendar));
    changed.next_run_at_unix_ms = next;
  }
  changed.enabled = enabled;
  return replace(index, std::move(changed));
}

// The scheduled time overwritten here is not kept; record_run_for_agent works out the following
// one from the cadence. The last run's details stay as they were.
std::expected<Routine, RoutineError> RoutineBook::request_immediate_run_for_agent(const core::Uuid& agent,
                                                                                  const core::Uuid& id,
                                                                                  const RoutineClock& clock) {
  auto index = VZ_TRY(find(agent, id));
  Routine changed = routines_[index];
  changed.enabled = true;
  changed.next_run_at_unix_ms = clock.now_unix_ms();
  return replace(index, std::move(changed));
}

// Does not look at or change `enabled`, so a run that ends after its routine was paused is still
// recorded and the routine stays paused.
std::expected<Routine, RoutineError> RoutineBook::record_run_for_agent(const core::Uuid& agent, const core::Uuid& id,
                                                                       const RoutineRunOutcome& outcome,
                                                                       const RoutineClock& clock,
                                                                       const RoutineCalendar& calendar) {
  auto index = VZ_TRY(find(agent, id));
  const std::int64_t now = clock.now_unix_ms();
  if (now < 0) return std::unexpected(RoutineError::NegativeTimestamp);
  Routine changed = routines_[index];
  auto next = VZ_TRY(RoutineCadence::next_after(changed.cadence, now, calendar));
  // Set for failed runs as well, and the next run moves on in both cases, so a failure is not left
  // due for an instant retry.
  changed.last_run_at_unix_ms = now;
  changed.next_run_at_unix_ms = next;
  // Each outcome clears what the other one sets, so a thread and an error are never left together
  // after a recorded run.
  if (const auto* success = std::get_if<RoutineRunSucceeded>(&outcome)) {
    changed.last_run_thread_id = success->thread_id;
    changed.last_error = std::nullopt;
  } else {
    changed.last_run_thread_id = std::nullopt;
    changed.last_error = normalize_error(std::get<RoutineRunFailed>(outcome).text);
  }
  return replace(index, std::move(changed));
}

std::expected<Routine, RoutineError> RoutineBook::settle_claimed_start_failure_for_agent(
    const core::Uuid& agent, const core::Uuid& id, const core::Uuid& thread_id, std::string_view failure_text) {
  auto index = VZ_TRY(find(agent, id));
  Routine changed = routines_[index];
  // The failure must belong to the run recorded last, or a late report could overwrite the result
  // of a newer run. An empty stored thread never equals `thread_id`, so settling the same claim
  // twice gives a mismatch the second time.
  const bool claim_matches =
      !thread_id.is_nil() && changed.last_run_thread_id == thread_id && changed.last_run_at_unix_ms.has_value();
  if (!claim_matches) return std::unexpected(RoutineError::StartClaimMismatch);
  changed.last_run_thread_id = std::nullopt;
  changed.last_error = normalize_error(failure_text);
  return replace(index, std::move(changed));
}

// Checks only the routine by itself. Unique ids, unique names and the limits are checked once it
// is part of a book.
std::expected<Routine, RoutineError> routine_from_imported_record(const ImportedRoutineRecord& record) {
  RoutineCadence cadence;
  // An interval takes precedence: when it is set, the hour, minute and weekdays of the record are
  // ignored.
  if (record.interval_seconds) {
    cadence = RoutineCadence::interval(*record.interval_seconds);
  } else {
    // Sorted and de-duplicated by the set; an empty list means every day.
    cadence.value = RoutineCadence::Clock{record.hour, record.minute,
                                          RoutineWeekdays(record.weekdays.begin(), record.weekdays.end())};
  }
  auto normalized = VZ_TRY(RoutineCadence::normalized(cadence));
  Routine routine{
      .id = record.id,
      .agent_id = record.agent_id,
      .name = record.name,
      .prompt = record.prompt,
      .cadence = std::move(normalized),
      .enabled = record.enabled && !record.pause_on_import,
      .author = record.author,
      .workspace_id = std::nullopt,
      .created_at_unix_ms = record.created_at_unix_ms,
      .next_run_at_unix_ms = record.next_run_at_unix_ms,
      .last_run_at_unix_ms = record.last_run_at_unix_ms,
      .last_run_thread_id = std::nullopt,
      .last_error = std::nullopt,
  };
  VZ_TRY(Routine::validate(routine));
  return routine;
}

std::expected<std::string, AppError> write_routine_book(const RoutineBook& book) {
  try {
    std::string out = R"({"schemaVersion":)" + std::to_string(book.schema_version()) + R"(,"routines":[)";
    // The sink appends to `out` itself, so the commas added directly to `out` fall between the
    // routines.
    core::StringSink sink(out);
    for (std::size_t i = 0; i < book.routines().size(); ++i) {
      if (i > 0) out += ',';
      write_routine_json(book.routines()[i], sink);
    }
    out += "]}";
    return out;
  } catch (const std::exception& error) {
    // Text that is not UTF-8 cannot be written.
    return std::unexpected(AppError::serialization(error.what()));
  }
}

}  // namespace vz::domain
