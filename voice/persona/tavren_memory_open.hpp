#pragma once

// The persona folder's files as the service reads them at start-up, and the
// settings file's format. Blocks on the file system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/agent/persona.hpp"
#include "voice/persona/tavren_memory_service.hpp"

namespace vz::core {
class Clock;
}

namespace vz::voice {

inline constexpr std::string_view kPersonaFileName = "persona.json";
inline constexpr std::string_view kJournalFileName = "journal.json";

// "persona.json": {"schemaVersion", "persona"}; this build writes 1 and
// leaves a file of 2 or more untouched.
struct TavrenPersonaDocument {
  std::uint32_t schema_version = 1;
  domain::TavrenPersona persona;
};

// Nothing when the bytes are not a settings document.
std::optional<TavrenPersonaDocument> read_persona_document(std::string_view bytes);
// Two-space indentation, no trailing newline.
std::string persona_document_text(const domain::TavrenPersona& persona);

// The state of `app_data`/Tavren: settings, USER.md, MEMORY.md, journal,
// with the problem and blocked writes what it met there. Never fails;
// `clock` (the system clock when null) names set-aside files.
TavrenMemoryState read_persona_folder(const std::filesystem::path& app_data, const core::Clock* clock);

}  // namespace vz::voice
