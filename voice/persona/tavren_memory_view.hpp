#pragma once

// What the persona's window commands answer with: the settings view and the
// memory view. Each carries the service's latest problem, so the window
// shows it until a later write succeeds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/agent/persona.hpp"
#include "libs/core/json/described.hpp"
#include "voice/persona/tavren_journal.hpp"

namespace vz::voice {

// {"persona","readOnly","problem"}
struct TavrenPersonaView {
  domain::TavrenPersona persona;
  bool read_only = false;
  std::optional<std::string> problem;

  friend bool operator==(const TavrenPersonaView&, const TavrenPersonaView&) = default;
};
VZ_DESCRIBED(TavrenPersonaView);

// {"entries","used","limit"}: `used` may exceed `limit` after a hand edit.
struct TavrenMemoryFileView {
  std::vector<std::string> entries;
  std::uint64_t used = 0;
  std::uint64_t limit = 0;

  friend bool operator==(const TavrenMemoryFileView&, const TavrenMemoryFileView&) = default;
};
VZ_DESCRIBED(TavrenMemoryFileView);

// {"builder","notes","journal","problem"}
struct TavrenMemoryView {
  TavrenMemoryFileView builder;
  TavrenMemoryFileView notes;
  std::vector<TavrenJournalEntry> journal;
  std::optional<std::string> problem;

  friend bool operator==(const TavrenMemoryView&, const TavrenMemoryView&) = default;
};
VZ_DESCRIBED(TavrenMemoryView);

// {"forgot","memory"}: the whole removed entry, and the memory after it.
struct TavrenForgetView {
  std::string forgot;
  TavrenMemoryView memory;

  friend bool operator==(const TavrenForgetView&, const TavrenForgetView&) = default;
};
VZ_DESCRIBED(TavrenForgetView);

}  // namespace vz::voice
