/*
 * Reads the staged scratchpad note from the journal folder and turns it back into JSON. The text
 * is parsed under a size bound, read into a stored form that accepts versions 0 to 2, and raised
 * to version 2. Its formatting runs must then fit the text, measured in UTF-16 units. Any failure
 * on the way gives no note at all, never a part of one.
 */
#include "import/legacy_swift_migration/migration_scratchpad.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>

#include "import/legacy_swift_migration/legacy_swift_migration.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_in_place.hpp"

namespace vz::import::legacy_swift_migration {

using core::codec::kInPlace;
namespace {

// A run: its five members and no others, or the array of the five.
constexpr auto kStoredRun = core::codec::record<FormattedRun>(
    "FormattedRun", {.positional = core::codec::Positional::Allowed},
    core::codec::field("location", &FormattedRun::location), core::codec::field("length", &FormattedRun::length),
    core::codec::field("bold", &FormattedRun::bold), core::codec::field("italic", &FormattedRun::italic),
    core::codec::field("underline", &FormattedRun::underline));
constexpr auto kStoredRuns = core::codec::array_of(kStoredRun);

// The note as stored: a version of 0 to 2 and its text; the runs, where
// they stand, count in version 2 alone. Other members are passed over.
struct StoredNote {
  std::uint64_t schema_version = 0;
  std::string text;
  // Points into the parsed JSON, which must outlive this struct; null when the member is missing.
  const core::Json* runs = nullptr;
};
// Because the runs are kept as raw JSON, a malformed list does not spoil a note of version 0 or 1,
// where it is never read.
constexpr auto kStoredNote = core::codec::record<StoredNote>(
    "StoredNote", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("schemaVersion", &StoredNote::schema_version, core::codec::integer<std::uint64_t>(0, 2)),
    core::codec::field("text", &StoredNote::text), core::codec::field("runs", &StoredNote::runs, kInPlace).defaulted());

// Characters outside the Basic Multilingual Plane (four UTF-8 bytes) count
// two units, every other character one.
std::uint64_t utf16_length(std::string_view text) {
  // An ASCII letter, a two-byte letter and a four-byte character give 1 + 1 + 2 = 4 units.
  std::uint64_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes (binary 10xxxxxx) belong to a character already counted by its first
    // byte.
    if ((byte & 0xC0u) == 0x80u) continue;
    units += byte >= 0xF0u ? 2 : 1;
  }
  return units;
}

bool runs_fit(const std::vector<FormattedRun>& runs, std::uint64_t length) {
  std::uint64_t end = 0;
  for (const FormattedRun& run : runs) {
    // Runs must be in order and must not overlap. Passing this line also means that the
    // subtraction below cannot wrap.
    if (run.location < end || run.location > length) return false;
    // Compared by subtraction, since location plus length could overflow. In a text of 10 units a
    // run at 4 may have a length of 6, but not 7.
    if (run.length < 1 || run.length > length - run.location) return false;
    end = run.location + run.length;
  }
  return true;
}

// Missing and unreadable runs give the same answer, and a version 2 note is refused for either.
std::optional<std::vector<FormattedRun>> read_runs(const core::Json* runs) {
  if (runs == nullptr) return std::nullopt;
  auto read = kStoredRuns.read(*runs, "$.runs");
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

std::optional<StagedNote> read_staged_note(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kMaxScratchpadBytes});
  if (!parsed) return std::nullopt;
  auto stored = kStoredNote.read(*parsed);
  if (!stored) return std::nullopt;
  // Every accepted note leaves as version 2; one stored as 0 or 1 gets an empty list of runs.
  StagedNote note{.schema_version = 2, .text = std::move(stored->text), .runs = {}};
  if (stored->schema_version == 2) {
    auto runs = read_runs(stored->runs);
    if (!runs) return std::nullopt;
    note.runs = std::move(*runs);
  }
  // Checked last because the runs can only be measured against the final text. An empty text is
  // refused even without runs.
  if (note.text.empty() || !runs_fit(note.runs, utf16_length(note.text))) return std::nullopt;
  return note;
}

core::Json to_json(const StagedNote& note) {
  core::Json runs = core::Json::array();
  // Written as objects with named members, a form that kStoredRun reads back.
  for (const FormattedRun& run : note.runs) {
    runs.push_back(core::Json{{"location", run.location},
                              {"length", run.length},
                              {"bold", run.bold},
                              {"italic", run.italic},
                              {"underline", run.underline}});
  }
  return core::Json{{"schemaVersion", note.schema_version}, {"text", note.text}, {"runs", std::move(runs)}};
}

std::optional<StagedNote> LegacySwiftMigration::staged_scratchpad() const {
  if (!enabled_) return std::nullopt;
  const std::filesystem::path path = journal_directory() / kScratchpadFileName;
  struct stat seen {};
  // lstat looks at the path itself, so a link is turned down even when it leads to a regular file.
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(seen.st_size) > kMaxScratchpadBytes) return std::nullopt;
  // Bounded again, because the file can grow between the size check and the read.
  auto bytes = core::read_bounded(path, kMaxScratchpadBytes);
  if (!bytes) return std::nullopt;
  return read_staged_note(*bytes);
}

}  // namespace vz::import::legacy_swift_migration
