#pragma once

// The window's commands on Tavren's persona memory:
//
//   `tavren_persona_get`        the settings view;
//   `tavren_persona_update`     new settings (normalized, checked);
//   `tavren_memory_read`        the memory view;
//   `tavren_memory_remember`    adds an entry to USER.md or MEMORY.md;
//   `tavren_memory_replace`     replaces the one entry that holds a match;
//   `tavren_memory_forget`      removes it and answers its whole text;
//   `tavren_memory_forget_all`  empties both files and the journal;
//   `tavren_memory_reveal`      shows the folder in the file manager;
//   `tavren_journal_record`     records a finished call.
//
// Each is a thin shell: it checks its request's texts (before any sign-in
// check), holds an effect of the signed-in session exactly while its one
// operation runs on the blocking pool, and answers the operation's failure
// with one fixed code and sentence. Which windows may call them is left to
// the command permissions. Bodies run as tasks of the shared runtime.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "domain/agent/persona.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "voice/persona/tavren_journal.hpp"
#include "voice/persona/tavren_memory_error.hpp"
#include "voice/persona/tavren_memory_target.hpp"
#include "voice/persona/tavren_memory_view.hpp"

namespace vz::voice {

class TavrenMemoryService;

// Texts of the memory commands: at most this many grapheme clusters once
// trimmed.
inline constexpr std::size_t kMemoryTextMaxGraphemes = 300;

struct TavrenMemoryRememberRequest {
  TavrenMemoryTarget target = TavrenMemoryTarget::Notes;
  std::string text;
};
struct TavrenMemoryReplaceRequest {
  TavrenMemoryTarget target = TavrenMemoryTarget::Notes;
  std::string match;
  std::string text;
};
struct TavrenMemoryForgetRequest {
  TavrenMemoryTarget target = TavrenMemoryTarget::Notes;
  std::string match;
};
struct TavrenMemoryForgetAllRequest {
  bool confirmed_by_builder = false;
};
struct TavrenJournalRecordRequest {
  TavrenJournalEntryInput entry;
};
struct TavrenPersonaUpdateRequest {
  domain::TavrenPersona persona;
};
VZ_DESCRIBED(TavrenMemoryRememberRequest);
VZ_DESCRIBED(TavrenMemoryReplaceRequest);
VZ_DESCRIBED(TavrenMemoryForgetRequest);
VZ_DESCRIBED(TavrenMemoryForgetAllRequest);
VZ_DESCRIBED(TavrenJournalRecordRequest);
VZ_DESCRIBED(TavrenPersonaUpdateRequest);

// The answer to a failed operation: one code and sentence per kind.
domain::CommandError tavren_memory_command_error(const TavrenMemoryError& error);

// The text check of the memory commands: the trimmed text, or
// `memory_empty` when nothing is left and `invalid_request` past 300
// grapheme clusters.
std::expected<std::string, domain::CommandError> checked_memory_text(std::string_view text);

template <typename T>
using PersonaReply = boost::asio::awaitable<std::expected<T, domain::CommandFailure>>;
using SignedIn = std::shared_ptr<account::SignedInSession>;
using PersonaMemory = std::shared_ptr<TavrenMemoryService>;

PersonaReply<TavrenPersonaView> tavren_persona_get_body(SignedIn session, PersonaMemory memory);
PersonaReply<TavrenPersonaView> tavren_persona_update_body(SignedIn session, PersonaMemory memory,
                                                           TavrenPersonaUpdateRequest request);
PersonaReply<TavrenMemoryView> tavren_memory_read_body(SignedIn session, PersonaMemory memory);
PersonaReply<TavrenMemoryView> tavren_memory_remember_body(SignedIn session, PersonaMemory memory,
                                                           TavrenMemoryRememberRequest request);
PersonaReply<TavrenMemoryView> tavren_memory_replace_body(SignedIn session, PersonaMemory memory,
                                                          TavrenMemoryReplaceRequest request);
PersonaReply<TavrenForgetView> tavren_memory_forget_body(SignedIn session, PersonaMemory memory,
                                                         TavrenMemoryForgetRequest request);
PersonaReply<TavrenMemoryView> tavren_memory_forget_all_body(SignedIn session, PersonaMemory memory,
                                                             TavrenMemoryForgetAllRequest request);
PersonaReply<std::monostate> tavren_memory_reveal_body(SignedIn session, PersonaMemory memory);
PersonaReply<TavrenMemoryView> tavren_journal_record_body(SignedIn session, PersonaMemory memory,
                                                          TavrenJournalRecordRequest request);

}  // namespace vz::voice
