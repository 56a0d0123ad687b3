#pragma once

// One routine: a prompt a standing Agent runs on its own, on a cadence, as the
// first turn of a fresh chat. `Routine` is the stored record, `RoutineDraft`
// and `RoutineUpdate` what a create or an edit supplies, `StoredRoutine` the
// document a routine row holds, and `RoutineSummary` / `RoutineLaunchIntent`
// the two views a valid routine gives (what an Agent is told, what a run
// starts with). The per-Agent collection and its limits are the routine book.
//
// Plain values and pure functions: callable from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/routine/cadence.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/json_sink.hpp"
#include "libs/core/uuid.hpp"

namespace vz::domain {

enum class RoutineAuthor : std::uint8_t {
  Builder,  // the user
  Agent,    // the Agent itself, through its schedule tool
};

std::string_view routine_author_name(RoutineAuthor author);  // "builder", "agent"

inline constexpr std::size_t kRoutineNameMaxBytes = 1'024;
inline constexpr std::size_t kRoutineNameMaxGraphemes = 160;
inline constexpr std::size_t kRoutinePromptMaxBytes = 262'144;
inline constexpr std::size_t kRoutinePromptMaxGraphemes = 64'000;
inline constexpr std::size_t kRoutineErrorMaxBytes = 4'096;
inline constexpr std::size_t kRoutineErrorMaxGraphemes = 512;
inline constexpr std::string_view kRoutineStartFailedSummary = "The routine could not start.";

// Trimmed, 1 to 1,024 bytes, at most 160 grapheme clusters, no control character.
std::expected<void, RoutineError> validate_name(std::string_view name);
// Trimmed, 1 to 262,144 bytes, at most 64,000 grapheme clusters, no control
// character other than tab, line feed and carriage return.
std::expected<void, RoutineError> validate_prompt(std::string_view prompt);
// The key under which names are compared: lower-cased, Latin accents folded
// to their base letters, combining marks dropped ("Café Report" and
// "cafe report" share a key; "straße" and "strasse" do not).
std::string routine_name_key(std::string_view name);
// A failure text made fit for `lastError`: blanks collapsed to single
// spaces, control characters removed, at most 4,096 bytes and 512 grapheme
// clusters; "The routine could not start." when nothing is left.
std::string normalize_error(std::string_view text);

struct RoutineSummary;
struct RoutineLaunchIntent;

struct Routine {
  core::Uuid id{};
  core::Uuid agent_id{};
  std::string name{};
  std::string prompt{};
  RoutineCadence cadence{};
  bool enabled = true;
  RoutineAuthor author = RoutineAuthor::Builder;
  std::optional<core::Uuid> workspace_id{};
  std::int64_t created_at_unix_ms = 0;
  std::int64_t next_run_at_unix_ms = 0;
  std::optional<std::int64_t> last_run_at_unix_ms{};
  std::optional<core::Uuid> last_run_thread_id{};
  std::optional<std::string> last_error{};

  // The first broken rule: name, prompt, cadence, error summary, then the
  // identities and times.
  static std::expected<void, RoutineError> validate(const Routine& routine);
  // Trims name and prompt, normalizes the error summary and the cadence, then validates.
  static std::expected<Routine, RoutineError> normalize_and_validate(Routine routine);
  static std::expected<RoutineSummary, RoutineError> summary(const Routine& routine);
  static std::expected<RoutineLaunchIntent, RoutineError> launch_intent(const Routine& routine);

  friend bool operator==(const Routine&, const Routine&) = default;
};

// What a create supplies.
struct RoutineDraft {
  std::string name{};
  std::string prompt{};
  RoutineCadence cadence{};
  std::optional<core::Uuid> workspace_id{};

  static std::expected<RoutineDraft, RoutineError> create(std::string name, std::string prompt, RoutineCadence cadence,
                                                          std::optional<core::Uuid> workspace_id);
  // Trims name and prompt, checks them, normalizes the cadence and refuses a
  // nil workspace id.
  static std::expected<RoutineDraft, RoutineError> normalize_and_validate(RoutineDraft draft);

  friend bool operator==(const RoutineDraft&, const RoutineDraft&) = default;
};

// New contents for an existing routine; the same fields and rules as a draft.
struct RoutineUpdate {
  std::string name{};
  std::string prompt{};
  RoutineCadence cadence{};
  std::optional<core::Uuid> workspace_id{};

  static std::expected<RoutineUpdate, RoutineError> normalize_and_validate(RoutineUpdate update);

  friend bool operator==(const RoutineUpdate&, const RoutineUpdate&) = default;
};

// The document of one routine row: {"schemaVersion": ..., "routine": {...}}.
struct StoredRoutine {
  std::uint16_t schema_version = 1;
  Routine routine;

  friend bool operator==(const StoredRoutine&, const StoredRoutine&) = default;
};

// What an Agent (and the window) is told about one routine.
struct RoutineSummary {
  std::uint16_t schema_version = 1;
  core::Uuid id{};
  core::Uuid agent_id{};
  std::string name{};
  std::string cadence{};  // the cadence's summary phrase
  bool enabled = true;
  RoutineAuthor author = RoutineAuthor::Builder;
  std::optional<core::Uuid> workspace_id{};
  std::int64_t created_at_unix_ms = 0;
  std::int64_t next_run_at_unix_ms = 0;
  std::optional<std::int64_t> last_run_at_unix_ms{};
  std::optional<core::Uuid> last_run_thread_id{};
  std::optional<std::string> last_error{};

  friend bool operator==(const RoutineSummary&, const RoutineSummary&) = default;
};

// What one run of a routine starts with.
struct RoutineLaunchIntent {
  std::string name{};
  std::string prompt{};  // the routine's prompt framed as a scheduled run
  core::Uuid routine_id{};
  core::Uuid agent_id{};
  std::int64_t scheduled_for_unix_ms = 0;
  std::uint16_t schema_version = 1;
  std::optional<core::Uuid> workspace_id{};

  friend bool operator==(const RoutineLaunchIntent&, const RoutineLaunchIntent&) = default;
};

// JSON: members in declared order, absent optional values as null.
core::Json to_json(const Routine& routine);
core::Json to_json(const RoutineDraft& draft);
core::Json to_json(const RoutineUpdate& update);
core::Json to_json(const StoredRoutine& stored);
core::Json to_json(const RoutineSummary& summary);

// A routine's compact JSON text, written member by member into `sink`:
// exactly core::write_json(to_json(routine)) without building its tree
// first. The one writer of the text the routine store, the routine book's
// revision and the window's listing hold. False when the sink stopped it.
bool write_routine_json(const Routine& routine, core::JsonSink& sink);

// Strict readers: unknown and repeated members refused, the record then put
// through its normalize_and_validate (a failure reads as the error's message).
std::expected<Routine, core::JsonError> read_routine(const core::Json& value, const std::string& path = "$");
std::expected<RoutineDraft, core::JsonError> read_routine_draft(const core::Json& value, const std::string& path = "$");
std::expected<RoutineUpdate, core::JsonError> read_routine_update(const core::Json& value,
                                                                  const std::string& path = "$");
// The same two records read for their shape only, as the window's requests
// carry them: creating and updating a routine normalize and validate them,
// so a bad name is answered with the routine model's own message.
std::expected<RoutineDraft, core::JsonError> read_routine_draft_wire(const core::Json& value,
                                                                     const std::string& path = "$");
std::expected<RoutineUpdate, core::JsonError> read_routine_update_wire(const core::Json& value,
                                                                       const std::string& path = "$");
// The wire records' shapes, for the front end's contract; a routine read
// through its description is checked for its shape only (read_routine also
// normalizes and validates it).
VZ_DESCRIBED(Routine);
const core::codec::Described<RoutineDraft>& describe(std::type_identity<RoutineDraft>);
const core::codec::Described<RoutineUpdate>& describe(std::type_identity<RoutineUpdate>);
std::expected<StoredRoutine, core::JsonError> read_stored_routine(const core::Json& value,
                                                                  const std::string& path = "$");
// The whole text of a stored routine document (nothing but white space may follow it).
std::expected<StoredRoutine, core::JsonError> parse_stored_routine(std::string_view text);

}  // namespace vz::domain
