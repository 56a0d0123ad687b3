#pragma once

// How an operation of the persona memory fails. The window commands answer
// each kind with one fixed code and sentence (tavren_memory_commands.hpp).

#include <cstdint>
#include <string_view>

namespace vz::voice {

enum class TavrenMemoryErrorKind : std::uint8_t {
  InvalidRequest,     // credential-shaped text, or a journal entry out of bounds
  PersonaReadOnly,    // the settings were written by a newer build
  MemoryEmpty,        // a text or match is empty once trimmed
  MemoryAmbiguous,    // several different entries contain the match
  MemoryNotFound,     // no entry contains the match
  MemoryFull,         // the change would put the file over its budget
  SaveFailed,         // writes blocked, the folder unusable, a write failed
  RevealUnavailable,  // the desktop file manager could not be started
};

struct TavrenMemoryError {
  TavrenMemoryErrorKind kind = TavrenMemoryErrorKind::SaveFailed;
  // MemoryFull only: the file's character count before the change, and its
  // budget.
  std::uint64_t used = 0;
  std::uint64_t limit = 0;

  static TavrenMemoryError of(TavrenMemoryErrorKind kind) { return {kind, 0, 0}; }
  static TavrenMemoryError full(std::uint64_t used, std::uint64_t limit) {
    return {TavrenMemoryErrorKind::MemoryFull, used, limit};
  }

  friend bool operator==(const TavrenMemoryError&, const TavrenMemoryError&) = default;
};

}  // namespace vz::voice
