#pragma once

// The call journal of the persona: one short entry per finished voice call,
// the 20 newest kept, oldest first, in "journal.json" of the persona folder.
//
// Plain values and pure functions; the service that stores them is
// tavren_memory_service.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "voice/persona/tavren_memory_error.hpp"

namespace vz::voice {

inline constexpr std::size_t kJournalKeptEntries = 20;
inline constexpr std::size_t kJournalWorkspaceMaxGraphemes = 255;
inline constexpr std::uint32_t kJournalMaxBuilderTurns = 10'000;
inline constexpr std::size_t kJournalMaxTools = 32;
inline constexpr std::size_t kJournalToolMaxGraphemes = 64;
inline constexpr std::size_t kJournalSummaryMaxGraphemes = 120;

// One recorded call. The bounds hold for entries that `record` made;
// entries read from the file are taken as they stand.
struct TavrenJournalEntry {
  core::Uuid id;
  std::string ended_at;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
  std::optional<std::string> workspace;
  std::uint32_t builder_turns = 0;
  std::vector<std::string> tools;
  std::string summary;

  friend bool operator==(const TavrenJournalEntry&, const TavrenJournalEntry&) = default;
};
VZ_DESCRIBED(TavrenJournalEntry);

// A finished call as the window reports it.
struct TavrenJournalEntryInput {
  std::string ended_at;
  std::optional<std::string> workspace;
  std::uint32_t builder_turns = 0;
  std::vector<std::string> tools;
  std::string summary;

  friend bool operator==(const TavrenJournalEntryInput&, const TavrenJournalEntryInput&) = default;
};
VZ_DESCRIBED(TavrenJournalEntryInput);

// The entry `record` stores for `input`, with a fresh id; InvalidRequest
// when a bound is broken or a text is credential-shaped.
std::expected<TavrenJournalEntry, TavrenMemoryError> journal_entry_of(const TavrenJournalEntryInput& input);

// "journal.json": the entries, two-space indented, no trailing newline.
std::string journal_text(const std::vector<TavrenJournalEntry>& journal);

// The journal read from the file's text: nothing when it is not a JSON
// array; elements that do not read are skipped; the last 20 are kept.
std::optional<std::vector<TavrenJournalEntry>> read_journal_text(std::string_view text);

core::Json to_json(const TavrenJournalEntry& entry);

}  // namespace vz::voice
