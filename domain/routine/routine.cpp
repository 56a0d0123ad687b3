/*
 * Cleans, checks and converts a routine between its C++ records and JSON. Names and prompts are
 * trimmed before validate_name and validate_prompt see them, because those two refuse surrounding
 * white space instead of removing it. Reading a record from JSON takes two steps: a codec
 * description checks the shape, then the record's own normalize_and_validate applies the rules;
 * the wire readers stop after the first. The summary and the launch intent validate the routine
 * again before copying from it. Failures travel as std::expected values, and the functions share
 * nothing but constant tables, so no call relies on an earlier one.
 */
#include "domain/routine/routine.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "domain/routine/cadence_schedule.hpp"
#include "domain/value_json.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::domain {
namespace {

// One table for both directions: kAuthor reads and writes JSON with it, and routine_author_name
// takes its text from it, so the two JSON writers of a routine agree on the author's spelling.
constexpr std::array<std::pair<RoutineAuthor, std::string_view>, 2> kAuthors{{
    {RoutineAuthor::Builder, "builder"},
    {RoutineAuthor::Agent, "agent"},
}};

bool is_line_control(char32_t scalar) { return scalar == U'\t' || scalar == U'\n' || scalar == U'\r'; }

// The callback cannot stop the walk, so the flag is set once and the rest of the text is still
// visited.
bool has_control_except_lines(std::string_view text) {
  bool found = false;
  core::for_each_scalar(text, [&](char32_t scalar) {
    if (core::is_control(scalar) && !is_line_control(scalar)) found = true;
  });
  return found;
}

// Trimming can only shorten a text, so equal sizes mean nothing was cut. Empty text counts as
// trimmed; callers test for it separately.
bool is_trimmed(std::string_view text) { return core::trim_white_space(text).size() == text.size(); }

// Combining marks that the name key drops, so that "e" + U+0301 and "é" compare equal.
bool is_dropped_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Both ends are inclusive, and a single letter has first equal to last. The base is lower-case for
// capitals and small letters alike, so folding an accented letter also settles its case.
struct BaseLetterRange {
  char32_t first;
  char32_t last;
  char base;
};

// Latin letters with diacritics and their base letter; anything not listed
// (ß, æ, œ ...) is only lower-cased.
constexpr BaseLetterRange kBaseLetters[] = {
    {0x00C0, 0x00C5, 'a'}, {0x00E0, 0x00E5, 'a'}, {0x0100, 0x0105, 'a'}, {0x00C7, 0x00C7, 'c'}, {0x00E7, 0x00E7, 'c'},
    {0x0106, 0x010D, 'c'}, {0x00D0, 0x00D0, 'd'}, {0x00F0, 0x00F0, 'd'}, {0x010E, 0x0111, 'd'}, {0x00C8, 0x00CB, 'e'},
    {0x00E8, 0x00EB, 'e'}, {0x0112, 0x011B, 'e'}, {0x011C, 0x0123, 'g'}, {0x0124, 0x0127, 'h'}, {0x00CC, 0x00CF, 'i'},
    {0x00EC, 0x00EF, 'i'}, {0x0128, 0x0131, 'i'}, {0x0134, 0x0135, 'j'}, {0x0136, 0x0138, 'k'}, {0x0139, 0x0142, 'l'},
    {0x00D1, 0x00D1, 'n'}, {0x00F1, 0x00F1, 'n'}, {0x0143, 0x014B, 'n'}, {0x00D2, 0x00D6, 'o'}, {0x00D8, 0x00D8, 'o'},
    {0x00F2, 0x00F6, 'o'}, {0x00F8, 0x00F8, 'o'}, {0x014C, 0x0151, 'o'}, {0x0154, 0x0159, 'r'}, {0x015A, 0x0161, 's'},
    {0x0162, 0x0167, 't'}, {0x00D9, 0x00DC, 'u'}, {0x00F9, 0x00FC, 'u'}, {0x0168, 0x0173, 'u'}, {0x0174, 0x0175, 'w'},
    {0x00DD, 0x00DD, 'y'}, {0x00FD, 0x00FD, 'y'}, {0x00FF, 0x00FF, 'y'}, {0x0176, 0x0178, 'y'}, {0x0179, 0x017E, 'z'},
};

// The ranges do not overlap, so the first hit is the only one and their order is free. U+00C9 (É)
// lies in 0x00C8 to 0x00CB and gives 'e'; U+00D7, the multiplication sign, falls in the gap
// between the two 'o' ranges and comes back unchanged.
char32_t base_letter(char32_t c) {
  for (const auto& range : kBaseLetters) {
    if (c >= range.first && c <= range.last) return static_cast<char32_t>(range.base);
  }
  return c;
}

// Ill-formed UTF-8 (a failing program's raw output) becomes U+FFFD, so the
// summary is always text that JSON and SQLite take.
std::string well_formed(std::string_view text) {
  // Valid text is copied as it is; only ill-formed text pays for decoding and encoding again.
  if (core::is_valid_utf8(text)) return std::string(text);
  std::string out;
  core::for_each_scalar(text, [&](char32_t scalar) { core::append_utf8(out, scalar); });
  return out;
}

// Each scalar has to be looked at, since one cluster can hold several: CR LF is a single cluster
// and is blank because both its parts are.
bool is_blank_cluster(std::string_view cluster) {
  bool blank = true;
  core::for_each_scalar(cluster, [&](char32_t scalar) {
    if (!core::is_white_space(scalar) && !core::is_control(scalar)) blank = false;
  });
  return blank;
}

// A control becomes a space and is not dropped, so the result may differ in size from the cluster;
// normalize_error therefore counts the bytes of the result.
std::string without_controls(std::string_view cluster) {
  std::string out;
  core::for_each_scalar(cluster,
                        [&](char32_t scalar) { core::append_utf8(out, core::is_control(scalar) ? U' ' : scalar); });
  return out;
}

// Works for any type with these four members, which keeps drafts and updates under the same rules.
// Trimming must come first, or a name such as " Report" would be refused. With several faults the
// caller gets the first in this order: name, prompt, cadence, workspace.
template <typename Contents>
std::expected<Contents, RoutineError> normalize_contents(Contents contents) {
  contents.name = std::string(core::trim_white_space(contents.name));
  contents.prompt = std::string(core::trim_white_space(contents.prompt));
  VZ_TRY(validate_name(contents.name));
  VZ_TRY(validate_prompt(contents.prompt));
  auto cadence = VZ_TRY(RoutineCadence::normalized(contents.cadence));
  contents.cadence = std::move(cadence);
  // No workspace is allowed; a workspace id that is present but nil is not.
  if (contents.workspace_id && contents.workspace_id->is_nil()) {
    return std::unexpected(RoutineError::WorkspaceIdInvalid);
  }
  return contents;
}

bool valid_error_summary(std::string_view text) {
  // Size and UTF-8 validity are tested before the grapheme count, so clusters are counted only in
  // well-formed text of bounded length.
  return is_trimmed(text) && !text.empty() && text.size() <= kRoutineErrorMaxBytes && core::is_valid_utf8(text) &&
         core::grapheme_count(text) <= kRoutineErrorMaxGraphemes && !core::has_control(text);
}

bool valid_identities_and_times(const Routine& routine) {
  // An absent id passes here; only one that is present and nil is refused.
  const auto nil = [](const std::optional<core::Uuid>& id) { return id && id->is_nil(); };
  if (routine.id.is_nil() || routine.agent_id.is_nil() || nil(routine.workspace_id) ||
      nil(routine.last_run_thread_id)) {
    return false;
  }
  // With creation at zero or later and the next run not before it, the next run cannot be negative
  // either. Equal times pass: created 1000 and next run 1000 is valid, next run 999 is not.
  if (routine.created_at_unix_ms < 0 || routine.next_run_at_unix_ms < routine.created_at_unix_ms) return false;
  if (routine.last_run_at_unix_ms) return *routine.last_run_at_unix_ms >= routine.created_at_unix_ms;
  // A routine that has never run can have neither an error nor a thread from a last run, so code
  // that sets one of those must set last_run_at_unix_ms as well.
  return !routine.last_error && !routine.last_run_thread_id;
}

namespace codec = core::codec;

constexpr auto kCadence = codec::via<RoutineCadence>(read_routine_cadence);
constexpr auto kAuthor = codec::enumeration(kAuthors);

// Drafts and updates share their members and differ in their type's name.
template <typename Contents>
constexpr auto contents_record(std::string_view type_name) {
  // The member pointers are taken from Contents, so a member added here must exist in both
  // RoutineDraft and RoutineUpdate.
  return codec::record<Contents>(
      type_name, codec::field("name", &Contents::name), codec::field("prompt", &Contents::prompt),
      codec::field("cadence", &Contents::cadence, kCadence), codec::field("workspaceId", &Contents::workspace_id));
}

constexpr auto kDraft = contents_record<RoutineDraft>("struct RoutineDraftWire");
constexpr auto kUpdate = contents_record<RoutineUpdate>("struct RoutineUpdateWire");

// The order of the fields is the order of the JSON members. write_routine_json repeats the same
// list by hand, so a field added, renamed or moved here must change there too.
constexpr auto kRoutine = codec::record<Routine>(
    "struct RoutineWire", codec::field("id", &Routine::id), codec::field("agentId", &Routine::agent_id),
    codec::field("name", &Routine::name), codec::field("prompt", &Routine::prompt),
    codec::field("cadence", &Routine::cadence, kCadence), codec::field("enabled", &Routine::enabled),
    codec::field("author", &Routine::author, kAuthor), codec::field("workspaceId", &Routine::workspace_id),
    codec::field("createdAtUnixMs", &Routine::created_at_unix_ms),
    codec::field("nextRunAtUnixMs", &Routine::next_run_at_unix_ms),
    codec::field("lastRunAtUnixMs", &Routine::last_run_at_unix_ms),
    codec::field("lastRunThreadId", &Routine::last_run_thread_id), codec::field("lastError", &Routine::last_error));

// The inner routine goes through read_routine and not plain kRoutine, so a stored document gives a
// normalized and validated routine, not merely one of the right shape.
constexpr auto kStoredRoutine =
    codec::record<StoredRoutine>("struct StoredRoutine", codec::field("schemaVersion", &StoredRoutine::schema_version),
                                 codec::field("routine", &StoredRoutine::routine, codec::via<Routine>(read_routine)));

// The cadence is a plain string here, the phrase made by Routine::summary, so it needs no
// kCadence. The prompt is not among the members.
constexpr auto kSummary = codec::record<RoutineSummary>(
    "RoutineSummary", codec::field("schemaVersion", &RoutineSummary::schema_version),
    codec::field("id", &RoutineSummary::id), codec::field("agentId", &RoutineSummary::agent_id),
    codec::field("name", &RoutineSummary::name), codec::field("cadence", &RoutineSummary::cadence),
    codec::field("enabled", &RoutineSummary::enabled), codec::field("author", &RoutineSummary::author, kAuthor),
    codec::field("workspaceId", &RoutineSummary::workspace_id),
    codec::field("createdAtUnixMs", &RoutineSummary::created_at_unix_ms),
    codec::field("nextRunAtUnixMs", &RoutineSummary::next_run_at_unix_ms),
    codec::field("lastRunAtUnixMs", &RoutineSummary::last_run_at_unix_ms),
    codec::field("lastRunThreadId", &RoutineSummary::last_run_thread_id),
    codec::field("lastError", &RoutineSummary::last_error));

// A record read whole, then normalised and checked as the type does it; the
// check's sentence is the error.
template <typename T, typename Description>
std::expected<T, core::JsonError> read_checked(const Description& description, const core::Json& value,
                                               const std::string& path) {
  // A wrong shape leaves here at once with the codec's own error. A broken rule gives a
  // RoutineError instead, which the next line turns into a JsonError that carries the path.
  auto normalized = T::normalize_and_validate(VZ_TRY(description.read(value, path)));
  if (!normalized) return std::unexpected(refused_routine_value(path, normalized.error()));
  return std::move(*normalized);
}

}  // namespace

std::string_view routine_author_name(RoutineAuthor author) {
  return core::enum_name(author, core::EnumNames<RoutineAuthor>(kAuthors));
}

// Checks without changing anything, and answers NameInvalid whichever rule is broken. Bytes and
// clusters are separate limits: 160 times "é" is 320 bytes and passes both, while a few clusters
// with very many combining marks can exceed the bytes alone.
std::expected<void, RoutineError> validate_name(std::string_view name) {
  if (!is_trimmed(name) || name.empty() || name.size() > kRoutineNameMaxBytes || !core::is_valid_utf8(name) ||
      core::grapheme_count(name) > kRoutineNameMaxGraphemes || core::has_control(name)) {
    return std::unexpected(RoutineError::NameInvalid);
  }
  return {};
}

// Line breaks and tabs are allowed inside the prompt but not at its ends, where they count as
// untrimmed white space.
std::expected<void, RoutineError> validate_prompt(std::string_view prompt) {
  if (!is_trimmed(prompt) || prompt.empty() || prompt.size() > kRoutinePromptMaxBytes || !core::is_valid_utf8(prompt) ||
      core::grapheme_count(prompt) > kRoutinePromptMaxGraphemes || has_control_except_lines(prompt)) {
    return std::unexpected(RoutineError::PromptInvalid);
  }
  return {};
}

std::string routine_name_key(std::string_view name) {
  std::string key;
  core::for_each_scalar(core::trim_white_space(name), [&](char32_t scalar) {
    // Leaves the callback for this scalar only; the walk goes on with the next one. A decomposed
    // "é" thus adds just its "e".
    if (is_dropped_mark(scalar)) return;
    const char32_t base = base_letter(scalar);
    // Most accented Latin letters are ASCII by now, so "É" and "e" both end here as 'e'. What goes
    // on below is what the table does not list, such as "ß" or Greek.
    if (base < 0x80) {
      key += static_cast<char>(base >= U'A' && base <= U'Z' ? base - U'A' + U'a' : base);
      return;
    }
    // One character at a time: the key never depends on a neighbour.
    std::string single;
    // Lower-casing a whole word can depend on position: a Greek capital sigma becomes a different
    // small letter at the end of a word. Passed alone, it gives the same result everywhere.
    core::append_utf8(single, base);
    key += core::to_lower_full(single);
  });
  return key;
}

// Copies the text cluster by cluster, so a cut at a limit never splits a character. Runs of blanks
// are remembered and written as one space only when something visible follows: "disk", two line
// feeds and "full" give "disk full".
std::string normalize_error(std::string_view raw) {
  const std::string text = well_formed(raw);
  // A view into text, which must stay alive and unchanged until the loop ends.
  std::string_view rest = core::trim_white_space(text);
  std::string out;
  std::size_t clusters = 0;
  bool pending_space = false;
  while (!rest.empty()) {
    const std::string_view cluster = core::clip_graphemes(rest, 1);
    // Without this exit an empty cluster would remove nothing from rest, and the loop would not
    // end.
    if (cluster.empty()) break;
    rest.remove_prefix(cluster.size());
    if (is_blank_cluster(cluster)) {
      // Blanks before the first kept cluster leave no space behind.
      pending_space = !out.empty();
      continue;
    }
    const std::string piece = without_controls(cluster);
    const std::size_t added_clusters = pending_space ? 2 : 1;
    const std::size_t added_bytes = piece.size() + (pending_space ? 1 : 0);
    // The space and its cluster are accepted or refused together. At 511 clusters with a space
    // pending, 511 + 2 exceeds 512, so neither is added and no space is left dangling at the end.
    if (out.size() + added_bytes > kRoutineErrorMaxBytes || clusters + added_clusters > kRoutineErrorMaxGraphemes) {
      break;
    }
    if (pending_space) out += ' ';
    out += piece;
    clusters += added_clusters;
    pending_space = false;
  }
  // A kept cluster may still end in white space (a prepended mark before a
  // space); the summary must be trimmed to pass the routine's own check.
  const std::string_view trimmed = core::trim_white_space(out);
  // Reached for empty or blank input, and also when the very first cluster is larger than the byte
  // limit.
  if (trimmed.empty()) return std::string(kRoutineStartFailedSummary);
  return std::string(trimmed);
}

std::expected<void, RoutineError> Routine::validate(const Routine& routine) {
  VZ_TRY(validate_name(routine.name));
  VZ_TRY(validate_prompt(routine.prompt));
  VZ_TRY(RoutineCadence::validate(routine.cadence));
  // No error is fine, but a present one must not be empty.
  if (routine.last_error && !valid_error_summary(*routine.last_error)) {
    return std::unexpected(RoutineError::ErrorSummaryInvalid);
  }
  // Nil ids are reported under this same error as wrong times.
  if (!valid_identities_and_times(routine)) return std::unexpected(RoutineError::TimestampsInvalid);
  return {};
}

std::expected<Routine, RoutineError> Routine::normalize_and_validate(Routine routine) {
  routine.name = std::string(core::trim_white_space(routine.name));
  routine.prompt = std::string(core::trim_white_space(routine.prompt));
  // A present error stays present: an empty one becomes the fallback sentence, not an absent
  // value.
  if (routine.last_error) routine.last_error = normalize_error(*routine.last_error);
  // This runs before validate, so when both cadence and name are bad the cadence's error is
  // returned here, whereas validate alone would report the name.
  auto cadence = VZ_TRY(RoutineCadence::normalized(routine.cadence));
  routine.cadence = std::move(cadence);
  VZ_TRY(validate(routine));
  return routine;
}

// The routine is validated as it stands, not normalized, so an untrimmed name gives an error and
// not a summary.
std::expected<RoutineSummary, RoutineError> Routine::summary(const Routine& routine) {
  VZ_TRY(validate(routine));
  auto cadence = VZ_TRY(RoutineCadence::summary(routine.cadence));
  return RoutineSummary{
      .schema_version = 1,
      .id = routine.id,
      .agent_id = routine.agent_id,
      .name = routine.name,
      .cadence = std::move(cadence),
      .enabled = routine.enabled,
      .author = routine.author,
      .workspace_id = routine.workspace_id,
      .created_at_unix_ms = routine.created_at_unix_ms,
      .next_run_at_unix_ms = routine.next_run_at_unix_ms,
      .last_run_at_unix_ms = routine.last_run_at_unix_ms,
      .last_run_thread_id = routine.last_run_thread_id,
      .last_error = routine.last_error,
  };
}

// Validation first also guarantees that the quoted name holds no line feed that could break up the
// opening sentence. The framed text may exceed kRoutinePromptMaxBytes, since that limit is checked
// on the routine's own prompt. The run is stamped with next_run_at_unix_ms, so take the intent
// before moving that time on.
std::expected<RoutineLaunchIntent, RoutineError> Routine::launch_intent(const Routine& routine) {
  VZ_TRY(validate(routine));
  std::string prompt = "This is a scheduled run of your routine \"";
  prompt += routine.name;
  prompt +=
      "\", not a live conversation. Do the work in the prompt below. If there is nothing to do, reply with "
      "exactly [SILENT] and stop. The builder will read this transcript later.\n\n";
  prompt += routine.prompt;
  return RoutineLaunchIntent{
      .name = routine.name,
      .prompt = std::move(prompt),
      .routine_id = routine.id,
      .agent_id = routine.agent_id,
      .scheduled_for_unix_ms = routine.next_run_at_unix_ms,
      .schema_version = 1,
      .workspace_id = routine.workspace_id,
  };
}

// The braces fill the members in declared order. Name and prompt are both strings, so swapping
// them in RoutineDraft would still compile and exchange their contents here.
std::expected<RoutineDraft, RoutineError> RoutineDraft::create(std::string name, std::string prompt,
                                                               RoutineCadence cadence,
                                                               std::optional<core::Uuid> workspace_id) {
  return normalize_and_validate(
      RoutineDraft{std::move(name), std::move(prompt), std::move(cadence), std::move(workspace_id)});
}

std::expected<RoutineDraft, RoutineError> RoutineDraft::normalize_and_validate(RoutineDraft draft) {
  return normalize_contents(std::move(draft));
}

std::expected<RoutineUpdate, RoutineError> RoutineUpdate::normalize_and_validate(RoutineUpdate update) {
  return normalize_contents(std::move(update));
}

core::Json to_json(const Routine& routine) { return kRoutine.write(routine); }

// Names, order and null handling must match kRoutine member for member, or this text would no
// longer equal that of to_json.
bool write_routine_json(const Routine& routine, core::JsonSink& sink) {
  // The prompt, most of a routine's text, goes out escaped in runs; the
  // cadence, small, through its tree.
  return core::JsonObjectWriter(sink)
      .uuid("id", routine.id)
      .uuid("agentId", routine.agent_id)
      .text("name", routine.name)
      .text("prompt", routine.prompt)
      .json("cadence", to_json(routine.cadence))
      .boolean("enabled", routine.enabled)
      .text("author", routine_author_name(routine.author))
      .optional_uuid("workspaceId", routine.workspace_id)
      .integer("createdAtUnixMs", routine.created_at_unix_ms)
      .integer("nextRunAtUnixMs", routine.next_run_at_unix_ms)
      .value("lastRunAtUnixMs",
             [&routine](core::JsonSink& s) {
               // Written as raw JSON, so an absent time is null while a time of 0 is the number 0.
               return s.write(routine.last_run_at_unix_ms ? std::to_string(*routine.last_run_at_unix_ms) : "null");
             })
      .optional_uuid("lastRunThreadId", routine.last_run_thread_id)
      .optional_text("lastError", routine.last_error)
      .close();
}
core::Json to_json(const RoutineDraft& draft) { return kDraft.write(draft); }
core::Json to_json(const RoutineUpdate& update) { return kUpdate.write(update); }
core::Json to_json(const StoredRoutine& stored) { return kStoredRoutine.write(stored); }
core::Json to_json(const RoutineSummary& summary) { return kSummary.write(summary); }

std::expected<Routine, core::JsonError> read_routine(const core::Json& value, const std::string& path) {
  return read_checked<Routine>(kRoutine, value, path);
}

std::expected<RoutineDraft, core::JsonError> read_routine_draft(const core::Json& value, const std::string& path) {
  return read_checked<RoutineDraft>(kDraft, value, path);
}

std::expected<RoutineUpdate, core::JsonError> read_routine_update(const core::Json& value, const std::string& path) {
  return read_checked<RoutineUpdate>(kUpdate, value, path);
}

// A name with spaces around it comes back as sent, so pass the draft through
// normalize_and_validate before using it. The cadence still goes through read_routine_cadence, as
// part of kDraft.
std::expected<RoutineDraft, core::JsonError> read_routine_draft_wire(const core::Json& value,
                                                                     const std::string& path) {
  return kDraft.read(value, path);
}

std::expected<RoutineUpdate, core::JsonError> read_routine_update_wire(const core::Json& value,
                                                                       const std::string& path) {
  return kUpdate.read(value, path);
}

VZ_DESCRIBE(kRoutine)

const core::codec::Described<RoutineDraft>& describe(std::type_identity<RoutineDraft>) {
  return codec::described<kDraft>();
}
// The std::type_identity argument only picks the overload, so a type's shape can be asked for
// without a value of it.
const core::codec::Described<RoutineUpdate>& describe(std::type_identity<RoutineUpdate>) {
  return codec::described<kUpdate>();
}

std::expected<StoredRoutine, core::JsonError> read_stored_routine(const core::Json& value, const std::string& path) {
  return kStoredRoutine.read(value, path);
}

std::expected<StoredRoutine, core::JsonError> parse_stored_routine(std::string_view text) {
  // The lambda hands on the path it is given, in place of the reader's default "$".
  return read_json_text<StoredRoutine>(
      text, [](const core::Json& value, const std::string& path) { return read_stored_routine(value, path); });
}

}  // namespace vz::domain
