#include "voice/persona/tavren_journal.hpp"

#include <ctime>

#include "domain/agent/persona.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/timestamp.hpp"
#include "voice/persona/tavren_memory_files.hpp"

namespace vz::voice {
namespace {

namespace codec = core::codec;

// Read from the file: unknown members ignored, the six values also as an
// array; written with `workspace` as null when absent.
constexpr auto kEntry = codec::record<TavrenJournalEntry>(
    "TavrenJournalEntry", {.unknown = core::UnknownMembers::Ignore, .positional = codec::Positional::Allowed},
    codec::field("id", &TavrenJournalEntry::id), codec::field("endedAt", &TavrenJournalEntry::ended_at),
    codec::field("workspace", &TavrenJournalEntry::workspace),
    codec::field("builderTurns", &TavrenJournalEntry::builder_turns), codec::field("tools", &TavrenJournalEntry::tools),
    codec::field("summary", &TavrenJournalEntry::summary));

constexpr auto kEntryInput = codec::record<TavrenJournalEntryInput>(
    "TavrenJournalEntryInput", {.positional = codec::Positional::Allowed},
    codec::field("endedAt", &TavrenJournalEntryInput::ended_at),
    codec::field("workspace", &TavrenJournalEntryInput::workspace),
    codec::field("builderTurns", &TavrenJournalEntryInput::builder_turns),
    codec::field("tools", &TavrenJournalEntryInput::tools), codec::field("summary", &TavrenJournalEntryInput::summary));

const std::unexpected<TavrenMemoryError> kInvalid{TavrenMemoryError::of(TavrenMemoryErrorKind::InvalidRequest)};

std::optional<std::string> utc_seconds(std::string_view text) {
  const auto instant = core::parse_timestamp(core::trim_white_space(text));
  if (!instant) return std::nullopt;
  const std::time_t seconds = static_cast<std::time_t>(instant->seconds);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return std::nullopt;
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  if (length == 0) return std::nullopt;
  return std::string(stamp, length);
}

bool tools_within_bounds(const std::vector<std::string>& tools) {
  if (tools.size() > kJournalMaxTools) return false;
  for (const std::string& tool : tools) {
    if (core::trim_white_space(tool).empty()) return false;
    if (!core::grapheme_count_at_most(tool, kJournalToolMaxGraphemes)) return false;
  }
  return true;
}

}  // namespace

VZ_DESCRIBE(kEntry)
VZ_DESCRIBE(kEntryInput)

std::expected<TavrenJournalEntry, TavrenMemoryError> journal_entry_of(const TavrenJournalEntryInput& input) {
  if (!require_safe_memory(input.summary)) return kInvalid;
  if (input.workspace && !require_safe_memory(*input.workspace)) return kInvalid;
  TavrenJournalEntry entry;
  auto ended = utc_seconds(input.ended_at);
  if (!ended) return kInvalid;
  entry.ended_at = std::move(*ended);
  if (input.workspace) {
    const std::string_view workspace = core::trim_white_space(*input.workspace);
    if (!core::grapheme_count_at_most(workspace, kJournalWorkspaceMaxGraphemes)) return kInvalid;
    if (!workspace.empty()) entry.workspace = std::string(workspace);
  }
  if (input.builder_turns > kJournalMaxBuilderTurns) return kInvalid;
  entry.builder_turns = input.builder_turns;
  if (!tools_within_bounds(input.tools)) return kInvalid;
  entry.tools = input.tools;
  entry.summary = domain::clip(input.summary, kJournalSummaryMaxGraphemes);
  entry.id = core::Uuid::v4();
  return entry;
}

std::string journal_text(const std::vector<TavrenJournalEntry>& journal) {
  core::Json entries = core::Json::array();
  for (const TavrenJournalEntry& entry : journal) entries.push_back(kEntry.write(entry));
  return core::write_json_pretty(entries);
}

std::optional<std::vector<TavrenJournalEntry>> read_journal_text(std::string_view text) {
  auto parsed = core::parse_json(text, {.max_bytes = kPersonaFileMaxBytes});
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<TavrenJournalEntry> journal;
  for (const core::Json& element : *parsed) {
    auto entry = kEntry.read(element, "$");
    if (entry) journal.push_back(std::move(*entry));
  }
  if (journal.size() > kJournalKeptEntries) {
    journal.erase(journal.begin(), journal.end() - static_cast<std::ptrdiff_t>(kJournalKeptEntries));
  }
  return journal;
}

core::Json to_json(const TavrenJournalEntry& entry) { return kEntry.write(entry); }

}  // namespace vz::voice
