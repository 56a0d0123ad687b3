// Reading the persona folder at start-up. Nothing here creates or changes a
// file except `quarantine`, which moves a damaged settings file or journal
// aside; every problem found is kept for the views, the last one winning in
// the order settings, USER.md, MEMORY.md, journal.

#include "voice/persona/tavren_memory_open.hpp"

#include <algorithm>

#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "voice/persona/tavren_memory_files.hpp"
#include "voice/persona/tavren_persona_codec.hpp"

namespace vz::voice {
namespace {

namespace codec = core::codec;
namespace fs = std::filesystem;

constexpr std::string_view kSettingsUnreadable = "Couldn't read Tavren's settings.";
constexpr std::string_view kSettingsSetAside =
    "Tavren's settings file couldn't be read. It was set aside and Tavren starts from its defaults.";
constexpr std::string_view kJournalUnreadable = "Couldn't read Tavren's call journal.";
constexpr std::string_view kJournalSetAside = "Tavren's call journal couldn't be read and was set aside.";

// Space, tab, line feed, form feed and carriage return only.
bool blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

std::int64_t unix_seconds(const core::Clock* clock) {
  const core::SystemClock system;
  return (clock != nullptr ? clock->now_unix_ms() : system.now_unix_ms()) / 1000;
}

void set_aside(TavrenMemoryState& state, std::string_view name, std::string_view problem, const core::Clock* clock) {
  if (!quarantine(state.folder, name, unix_seconds(clock))) state.writes_blocked = true;
  state.problem = std::string(problem);
}

void load_settings(TavrenMemoryState& state, const core::Clock* clock) {
  auto bytes = read_memory_file(state.folder / kPersonaFileName);
  if (!bytes) {
    if (bytes.error() == MemoryReadFailure::Other) {
      state.problem = std::string(kSettingsUnreadable);
      state.writes_blocked = true;
    }
    return;
  }
  if (blank(*bytes)) return;
  auto document = read_persona_document(*bytes);
  if (!document) {
    set_aside(state, kPersonaFileName, kSettingsSetAside, clock);
    return;
  }
  state.persona = domain::TavrenPersona::normalized(document->persona);
  state.settings_read_only = document->schema_version >= 2;
}

domain::MemoryLedger load_ledger(TavrenMemoryState& state, TavrenMemoryTarget target) {
  const std::string_view name = tavren_memory_file_name(target);
  auto bytes = read_memory_file(state.folder / name);
  if (bytes && core::is_valid_utf8(*bytes)) return domain::MemoryLedger::from_text(*bytes);
  if (!bytes && bytes.error() == MemoryReadFailure::NotFound) return {};
  state.writes_blocked = true;
  state.problem = "Couldn't read " + std::string(name) + ".";
  return {};
}

void load_journal(TavrenMemoryState& state, const core::Clock* clock) {
  auto bytes = read_memory_file(state.folder / kJournalFileName);
  if (!bytes) {
    if (bytes.error() == MemoryReadFailure::Other) {
      state.problem = std::string(kJournalUnreadable);
      state.writes_blocked = true;
    }
    return;
  }
  if (blank(*bytes)) return;
  auto journal = read_journal_text(*bytes);
  if (!journal) {
    set_aside(state, kJournalFileName, kJournalSetAside, clock);
    return;
  }
  state.journal = std::move(*journal);
}

// Both members required, unknown ones ignored, also as a two-value array.
constexpr auto kPersonaDocument = codec::record<TavrenPersonaDocument>(
    "TavrenPersonaDocument", {.unknown = core::UnknownMembers::Ignore, .positional = codec::Positional::Allowed},
    codec::field("schemaVersion", &TavrenPersonaDocument::schema_version),
    codec::field("persona", &TavrenPersonaDocument::persona, kTavrenPersonaCodec));

}  // namespace

std::optional<TavrenPersonaDocument> read_persona_document(std::string_view bytes) {
  auto parsed = core::parse_json(bytes, {.max_bytes = kPersonaFileMaxBytes});
  if (!parsed) return std::nullopt;
  auto document = kPersonaDocument.read(*parsed, "$");
  if (!document) return std::nullopt;
  return std::move(*document);
}

std::string persona_document_text(const domain::TavrenPersona& persona) {
  return core::write_json_pretty(kPersonaDocument.write({.schema_version = 1, .persona = persona}));
}

TavrenMemoryState read_persona_folder(const fs::path& app_data, const core::Clock* clock) {
  TavrenMemoryState state;
  state.folder = app_data / "Tavren";
  load_settings(state, clock);
  state.builder = load_ledger(state, TavrenMemoryTarget::Builder);
  state.notes = load_ledger(state, TavrenMemoryTarget::Notes);
  load_journal(state, clock);
  return state;
}

}  // namespace vz::voice
