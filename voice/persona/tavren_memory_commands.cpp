#include "voice/persona/tavren_memory_commands.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "agents/commands/agent_command_frame.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"
#include "voice/persona/tavren_memory_blocking.hpp"
#include "voice/persona/tavren_memory_service.hpp"
#include "voice/persona/tavren_persona_codec.hpp"

namespace vz::voice {
namespace {

namespace codec = core::codec;

constexpr domain::CommandError kNotSaved{"internal_error", "Velmora could not save Tavren's memory."};
constexpr domain::CommandError kInvalidRequest{"invalid_request", "The request is invalid."};
constexpr domain::CommandError kEmpty{"memory_empty", "Say what to remember."};
constexpr domain::CommandError kUnconfirmed{"invalid_request", "Forgetting everything requires explicit confirmation."};

constexpr codec::Policy kRequestPolicy{.positional = codec::Positional::Allowed};

constexpr auto kTarget = codec::enumeration(kTavrenMemoryTargetNames);

constexpr auto kRememberRequest =
    codec::record<TavrenMemoryRememberRequest>("TavrenMemoryRememberRequest", kRequestPolicy,
                                               codec::field("target", &TavrenMemoryRememberRequest::target, kTarget),
                                               codec::field("text", &TavrenMemoryRememberRequest::text));
constexpr auto kReplaceRequest = codec::record<TavrenMemoryReplaceRequest>(
    "TavrenMemoryReplaceRequest", kRequestPolicy, codec::field("target", &TavrenMemoryReplaceRequest::target, kTarget),
    codec::field("match", &TavrenMemoryReplaceRequest::match), codec::field("text", &TavrenMemoryReplaceRequest::text));
constexpr auto kForgetRequest = codec::record<TavrenMemoryForgetRequest>(
    "TavrenMemoryForgetRequest", kRequestPolicy, codec::field("target", &TavrenMemoryForgetRequest::target, kTarget),
    codec::field("match", &TavrenMemoryForgetRequest::match));
constexpr auto kForgetAllRequest = codec::record<TavrenMemoryForgetAllRequest>(
    "TavrenMemoryForgetAllRequest", kRequestPolicy,
    codec::field("confirmedByBuilder", &TavrenMemoryForgetAllRequest::confirmed_by_builder));

constexpr auto kJournalInput = codec::custom<TavrenJournalEntryInput>(
    [](const core::Json& value, const std::string& path) {
      return describe(std::type_identity<TavrenJournalEntryInput>{}).read(value, path);
    },
    [](const TavrenJournalEntryInput& input) {
      return describe(std::type_identity<TavrenJournalEntryInput>{}).write(input);
    });
constexpr auto kJournalRequest =
    codec::record<TavrenJournalRecordRequest>("TavrenJournalRecordRequest", kRequestPolicy,
                                              codec::field("entry", &TavrenJournalRecordRequest::entry, kJournalInput));

constexpr auto kPersonaRequest = codec::record<TavrenPersonaUpdateRequest>(
    "TavrenPersonaUpdateRequest", kRequestPolicy,
    codec::field("persona", &TavrenPersonaUpdateRequest::persona, kTavrenPersonaCodec));

// Acts for the signed-in session around one operation of the service, the
// effect held by its blocking task. A task that did not complete answers
// "not saved", reads too.
template <typename T, typename Operation>
PersonaReply<T> run_persona_operation(const account::SignedInSession& session, PersonaMemory memory,
                                      Operation operation) {
  account::EntitledCommand entitled = session.entitle();
  auto beginning = agent_commands::begin_agent_effect(session, entitled);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  auto running = run_on_persona_pool(std::move(memory), std::move(*effect), std::move(operation));
  auto finished = co_await std::move(running);
  if (!finished) co_return refused(kNotSaved);
  if (!*finished) co_return refused(tavren_memory_command_error(finished->error()));
  co_return T(std::move(**finished));
}

}  // namespace

VZ_DESCRIBE(kRememberRequest)
VZ_DESCRIBE(kReplaceRequest)
VZ_DESCRIBE(kForgetRequest)
VZ_DESCRIBE(kForgetAllRequest)
VZ_DESCRIBE(kJournalRequest)
VZ_DESCRIBE(kPersonaRequest)

domain::CommandError tavren_memory_command_error(const TavrenMemoryError& error) {
  switch (error.kind) {
    case TavrenMemoryErrorKind::InvalidRequest:
      return kInvalidRequest;
    case TavrenMemoryErrorKind::PersonaReadOnly:
      return {"persona_read_only",
              "Tavren's settings were saved by a newer version of the app and can't be changed here."};
    case TavrenMemoryErrorKind::MemoryEmpty:
      return kEmpty;
    case TavrenMemoryErrorKind::MemoryAmbiguous:
      return {"memory_ambiguous", "More than one entry matches; be more specific."};
    case TavrenMemoryErrorKind::MemoryNotFound:
      return {"memory_not_found", "No entry matches that."};
    case TavrenMemoryErrorKind::MemoryFull:
      return {"memory_full", "That would put the memory file over its limit."};
    case TavrenMemoryErrorKind::RevealUnavailable:
      return {"reveal_unavailable", "Revealing the folder isn't available on this system."};
    case TavrenMemoryErrorKind::SaveFailed:
      break;
  }
  return kNotSaved;
}

std::expected<std::string, domain::CommandError> checked_memory_text(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(kEmpty);
  if (!core::grapheme_count_at_most(trimmed, kMemoryTextMaxGraphemes)) return std::unexpected(kInvalidRequest);
  return std::string(trimmed);
}

PersonaReply<TavrenPersonaView> tavren_persona_get_body(SignedIn session, PersonaMemory memory) {
  auto operation = [](const TavrenMemoryService& service) {
    return std::expected<TavrenPersonaView, TavrenMemoryError>(service.persona());
  };
  auto running = run_persona_operation<TavrenPersonaView>(*session, std::move(memory), operation);
  co_return co_await std::move(running);
}

PersonaReply<TavrenPersonaView> tavren_persona_update_body(SignedIn session, PersonaMemory memory,
                                                           TavrenPersonaUpdateRequest request) {
  auto operation = [persona = std::move(request.persona)](const TavrenMemoryService& service) {
    return service.update_persona(persona);
  };
  auto running = run_persona_operation<TavrenPersonaView>(*session, std::move(memory), std::move(operation));
  co_return co_await std::move(running);
}

PersonaReply<TavrenMemoryView> tavren_memory_read_body(SignedIn session, PersonaMemory memory) {
  auto operation = [](const TavrenMemoryService& service) {
    return std::expected<TavrenMemoryView, TavrenMemoryError>(service.memory());
  };
  auto running = run_persona_operation<TavrenMemoryView>(*session, std::move(memory), operation);
  co_return co_await std::move(running);
}

PersonaReply<TavrenMemoryView> tavren_memory_remember_body(SignedIn session, PersonaMemory memory,
                                                           TavrenMemoryRememberRequest request) {
  auto text = checked_memory_text(request.text);
  if (!text) co_return refused(text.error());
  auto operation = [target = request.target, text = std::move(*text)](const TavrenMemoryService& service) {
    return service.remember(target, text);
  };
  auto running = run_persona_operation<TavrenMemoryView>(*session, std::move(memory), std::move(operation));
  co_return co_await std::move(running);
}

PersonaReply<TavrenMemoryView> tavren_memory_replace_body(SignedIn session, PersonaMemory memory,
                                                          TavrenMemoryReplaceRequest request) {
  auto match = checked_memory_text(request.match);
  if (!match) co_return refused(match.error());
  auto text = checked_memory_text(request.text);
  if (!text) co_return refused(text.error());
  auto operation = [target = request.target, match = std::move(*match), text = std::move(*text)](
                       const TavrenMemoryService& service) { return service.replace(target, match, text); };
  auto running = run_persona_operation<TavrenMemoryView>(*session, std::move(memory), std::move(operation));
  co_return co_await std::move(running);
}

PersonaReply<TavrenForgetView> tavren_memory_forget_body(SignedIn session, PersonaMemory memory,
                                                         TavrenMemoryForgetRequest request) {
  auto match = checked_memory_text(request.match);
  if (!match) co_return refused(match.error());
  auto operation = [target = request.target, match = std::move(*match)](
                       const TavrenMemoryService& service) -> std::expected<TavrenForgetView, TavrenMemoryError> {
    auto forgot = VZ_TRY(service.forget(target, match));
    return TavrenForgetView{.forgot = std::move(forgot.forgot), .memory = std::move(forgot.memory)};
  };
  auto running = run_persona_operation<TavrenForgetView>(*session, std::move(memory), std::move(operation));
  co_return co_await std::move(running);
}

PersonaReply<TavrenMemoryView> tavren_memory_forget_all_body(SignedIn session, PersonaMemory memory,
                                                             TavrenMemoryForgetAllRequest request) {
  if (!request.confirmed_by_builder) co_return refused(kUnconfirmed);
  auto operation = [](const TavrenMemoryService& service) { return service.forget_everything(); };
  auto running = run_persona_operation<TavrenMemoryView>(*session, std::move(memory), operation);
  co_return co_await std::move(running);
}

PersonaReply<std::monostate> tavren_memory_reveal_body(SignedIn session, PersonaMemory memory) {
  auto operation = [](const TavrenMemoryService& service) -> std::expected<std::monostate, TavrenMemoryError> {
    VZ_TRY(service.reveal());
    return std::monostate{};
  };
  auto running = run_persona_operation<std::monostate>(*session, std::move(memory), operation);
  co_return co_await std::move(running);
}

PersonaReply<TavrenMemoryView> tavren_journal_record_body(SignedIn session, PersonaMemory memory,
                                                          TavrenJournalRecordRequest request) {
  auto operation = [entry = std::move(request.entry)](const TavrenMemoryService& service) {
    return service.record(entry);
  };
  auto running = run_persona_operation<TavrenMemoryView>(*session, std::move(memory), std::move(operation));
  co_return co_await std::move(running);
}

}  // namespace vz::voice
