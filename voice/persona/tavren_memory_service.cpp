#include "voice/persona/tavren_memory_service.hpp"

#include <stdexcept>
#include <variant>

#include "libs/core/clock.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "voice/persona/tavren_memory_files.hpp"
#include "voice/persona/tavren_memory_open.hpp"

namespace vz::voice {
namespace {

namespace fs = std::filesystem;
using Kind = TavrenMemoryErrorKind;

std::unexpected<TavrenMemoryError> failed(Kind kind) { return std::unexpected(TavrenMemoryError::of(kind)); }

TavrenMemoryFileView file_view(const domain::MemoryLedger& ledger, TavrenMemoryTarget target) {
  return {.entries = ledger.entries(), .used = ledger.character_count(), .limit = tavren_memory_budget(target)};
}

TavrenPersonaView persona_view(const TavrenMemoryState& state) {
  return {.persona = state.persona,
          .read_only = state.settings_read_only || state.writes_blocked,
          .problem = state.problem};
}

// A refused ledger edit as the service answers it.
TavrenMemoryError refusal_error(const domain::MemoryEditRefusal& refusal) {
  if (std::holds_alternative<domain::MemoryEmptyText>(refusal)) return TavrenMemoryError::of(Kind::MemoryEmpty);
  if (const auto* match = std::get_if<domain::MemoryNoUniqueMatch>(&refusal)) {
    return TavrenMemoryError::of(match->matches == 0 ? Kind::MemoryNotFound : Kind::MemoryAmbiguous);
  }
  if (const auto* over = std::get_if<domain::MemoryOverBudget>(&refusal)) {
    return TavrenMemoryError::full(over->current_count, over->budget);
  }
  // A line holding only the separator would split the entry when read back.
  return TavrenMemoryError::of(Kind::InvalidRequest);
}

}  // namespace

std::expected<void, TavrenMemoryError> commit(TavrenMemoryState& state, TavrenMemoryTarget target,
                                              domain::MemoryLedger ledger) {
  if (state.writes_blocked) return failed(Kind::SaveFailed);
  const std::string_view name = tavren_memory_file_name(target);
  if (!write_atomically(state.folder, name, ledger.to_text())) {
    state.problem = "Couldn't save " + std::string(name) + ".";
    return failed(Kind::SaveFailed);
  }
  state.ledger(target) = std::move(ledger);
  state.problem.reset();
  return {};
}

TavrenMemoryView view(const TavrenMemoryState& state) {
  return {.builder = file_view(state.builder, TavrenMemoryTarget::Builder),
          .notes = file_view(state.notes, TavrenMemoryTarget::Notes),
          .journal = state.journal,
          .problem = state.problem};
}

std::expected<void, TavrenMemoryError> save_journal(TavrenMemoryState& state, std::vector<TavrenJournalEntry> journal) {
  if (!write_atomically(state.folder, kJournalFileName, journal_text(journal))) {
    state.problem = "Couldn't save Tavren's call journal.";
    return failed(Kind::SaveFailed);
  }
  state.journal = std::move(journal);
  state.problem.reset();
  return {};
}

TavrenMemoryService TavrenMemoryService::open(const fs::path& app_data, Options options) {
  auto shared = std::make_shared<Shared>();
  shared->state = read_persona_folder(app_data, options.clock.get());
  shared->options = std::move(options);
  return TavrenMemoryService(std::move(shared));
}

core::BlockingPool& TavrenMemoryService::blocking() const {
  if (shared_->options.blocking == nullptr) throw std::logic_error("the persona service has no blocking pool");
  return *shared_->options.blocking;
}

const core::Clock& TavrenMemoryService::clock() const {
  static const core::SystemClock system;
  return shared_->options.clock ? *shared_->options.clock : system;
}

TavrenPersonaView TavrenMemoryService::persona() const {
  return with_state([](TavrenMemoryState& state) { return persona_view(state); });
}

std::expected<TavrenPersonaView, TavrenMemoryError> TavrenMemoryService::update_persona(
    const domain::TavrenPersona& requested) const {
  return with_state([&](TavrenMemoryState& state) -> std::expected<TavrenPersonaView, TavrenMemoryError> {
    if (state.writes_blocked) return failed(Kind::SaveFailed);
    if (state.settings_read_only) return failed(Kind::PersonaReadOnly);
    const domain::TavrenPersona persona = domain::TavrenPersona::normalized(requested);
    for (const std::string* text : {&persona.name, &persona.builder_name, &persona.language, &persona.instructions}) {
      VZ_TRY(require_safe_memory(*text));
    }
    // Unchanged settings write nothing and leave a running review alone.
    if (persona == state.persona) return persona_view(state);
    if (!write_atomically(state.folder, kPersonaFileName, persona_document_text(persona))) {
      state.problem = "Couldn't save Tavren's settings.";
      return failed(Kind::SaveFailed);
    }
    state.reflection.cancel();
    state.persona = persona;
    state.problem.reset();
    return persona_view(state);
  });
}

void TavrenMemoryService::cancel_reflection() const {
  with_state([](TavrenMemoryState& state) { state.reflection.cancel(); });
}

TavrenMemoryView TavrenMemoryService::memory() const {
  return with_state([](TavrenMemoryState& state) { return view(state); });
}

std::expected<TavrenMemoryView, TavrenMemoryError> TavrenMemoryService::remember(TavrenMemoryTarget target,
                                                                                 std::string_view text) const {
  VZ_TRY(require_safe_memory(text));
  return with_state([&](TavrenMemoryState& state) -> std::expected<TavrenMemoryView, TavrenMemoryError> {
    domain::MemoryLedger ledger = state.ledger(target);
    if (auto added = ledger.add(text, tavren_memory_budget(target)); !added) {
      return std::unexpected(refusal_error(added.error()));
    }
    // An entry that was there already still rewrites the file.
    if (auto committed = commit(state, target, std::move(ledger)); !committed) {
      return std::unexpected(committed.error());
    }
    return view(state);
  });
}

std::expected<TavrenMemoryView, TavrenMemoryError> TavrenMemoryService::replace(TavrenMemoryTarget target,
                                                                                std::string_view match,
                                                                                std::string_view replacement) const {
  VZ_TRY(require_safe_memory(replacement));
  return with_state([&](TavrenMemoryState& state) -> std::expected<TavrenMemoryView, TavrenMemoryError> {
    if (core::trim_white_space(match).empty() || core::trim_white_space(replacement).empty()) {
      return failed(Kind::MemoryEmpty);
    }
    domain::MemoryLedger ledger = state.ledger(target);
    if (auto replaced = ledger.replace_unique(match, replacement, tavren_memory_budget(target)); !replaced) {
      return std::unexpected(refusal_error(replaced.error()));
    }
    if (auto committed = commit(state, target, std::move(ledger)); !committed) {
      return std::unexpected(committed.error());
    }
    return view(state);
  });
}

std::expected<TavrenForgetResult, TavrenMemoryError> TavrenMemoryService::forget(TavrenMemoryTarget target,
                                                                                 std::string_view match) const {
  return with_state([&](TavrenMemoryState& state) -> std::expected<TavrenForgetResult, TavrenMemoryError> {
    if (core::trim_white_space(match).empty()) return failed(Kind::MemoryEmpty);
    domain::MemoryLedger ledger = state.ledger(target);
    auto removed = ledger.remove_unique(match);
    if (!removed) return std::unexpected(refusal_error(removed.error()));
    if (auto committed = commit(state, target, std::move(ledger)); !committed) {
      return std::unexpected(committed.error());
    }
    return TavrenForgetResult{.forgot = std::move(*removed), .memory = view(state)};
  });
}

std::expected<TavrenMemoryView, TavrenMemoryError> TavrenMemoryService::forget_everything() const {
  return with_state([](TavrenMemoryState& state) -> std::expected<TavrenMemoryView, TavrenMemoryError> {
    for (TavrenMemoryTarget target : {TavrenMemoryTarget::Builder, TavrenMemoryTarget::Notes}) {
      VZ_TRY(commit(state, target, {}));
    }
    state.reflection.cancel();
    VZ_TRY(save_journal(state, {}));
    return view(state);
  });
}

std::expected<void, TavrenMemoryError> TavrenMemoryService::reveal() const {
  const fs::path folder = with_state([](TavrenMemoryState& state) { return state.folder; });
  // Private from its creation: the folder holds what Tavren knows of the user.
  if (!core::create_private_directories(folder)) return failed(Kind::SaveFailed);
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  if (error || !fs::is_directory(canonical, error)) return failed(Kind::SaveFailed);
  if (!shared_->options.reveal) return failed(Kind::RevealUnavailable);
  auto shown = shared_->options.reveal(canonical);
  if (shown) return {};
  return failed(shown.error() == core::PlatformError::Unavailable ? Kind::RevealUnavailable : Kind::SaveFailed);
}

std::expected<TavrenMemoryView, TavrenMemoryError> TavrenMemoryService::record(
    const TavrenJournalEntryInput& input) const {
  auto entry = VZ_TRY(journal_entry_of(input));
  return with_state([&](TavrenMemoryState& state) -> std::expected<TavrenMemoryView, TavrenMemoryError> {
    if (state.writes_blocked) return failed(Kind::SaveFailed);
    if (!state.persona.memory_enabled) return view(state);
    std::vector<TavrenJournalEntry> journal = state.journal;
    journal.push_back(std::move(entry));
    while (journal.size() > kJournalKeptEntries) journal.erase(journal.begin());
    VZ_TRY(save_journal(state, std::move(journal)));
    return view(state);
  });
}

}  // namespace vz::voice
