#pragma once

// The older Mac application's scratchpad note, staged as `scratchpad.json`
// in the journal folder: {"schemaVersion": 0, 1 or 2, "text": a non-empty
// string, "runs": required at version 2 only}. A run is an object of
// exactly "location", "length", "bold", "italic", "underline" (or an array
// of those five values in that order); positions count UTF-16 code units.
// Runs must be in ascending order, not overlap, not be empty and lie
// inside the text. The file is only read, afresh on every call; any
// problem (absent, a link or folder, over 4 MiB, not JSON, a bad run)
// gives no note.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"

namespace vz::import::legacy_swift_migration {

inline constexpr std::string_view kScratchpadFileName = "scratchpad.json";
inline constexpr std::uintmax_t kMaxScratchpadBytes = 4u * 1024u * 1024u;

struct FormattedRun {
  std::uint64_t location = 0;
  std::uint64_t length = 0;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  friend bool operator==(const FormattedRun&, const FormattedRun&) = default;
};

struct StagedNote {
  std::uint16_t schema_version = 2;
  std::string text;
  std::vector<FormattedRun> runs;
  friend bool operator==(const StagedNote&, const StagedNote&) = default;
};

// The staged file's text read as a note.
std::optional<StagedNote> read_staged_note(std::string_view text);

// {"schemaVersion": 2, "text", "runs": [{"location", "length", "bold",
// "italic", "underline"}, ...]}.
core::Json to_json(const StagedNote& note);

}  // namespace vz::import::legacy_swift_migration
