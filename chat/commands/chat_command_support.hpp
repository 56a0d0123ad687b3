#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "account/session/signed_in_session.hpp"
#include "chat/commands/chat_view_shapes.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/json/written_as.hpp"
#include "libs/core/json/written_json.hpp"
#include "libs/core/uuid.hpp"

// What the chat command bodies share: the refusals of a request's form, and
// running one chat operation as one effect of the signed-in session.
namespace vz::chat_commands {

inline constexpr domain::CommandError kChatNewerSchema{"unsupported_schema",
                                                       "This state was written by a newer Velmora build."};
inline constexpr domain::CommandError kChatMutationInvalid{"invalid_request", "The chat mutation request is invalid."};
inline constexpr domain::CommandError kChatRunInvalid{"invalid_request", "The chat run request is invalid."};
inline constexpr domain::CommandError kAgentChatRunInvalid{"invalid_request", "The Agent chat run request is invalid."};
inline constexpr domain::CommandError kAgentChatIdInvalid{"invalid_request", "The Agent chat identifier is invalid."};
inline constexpr domain::CommandError kAgentIdInvalid{"invalid_request", "The Agent identifier is invalid."};

using domain::refused;

// Schema first, then the thread id and the revision's form.
inline std::optional<domain::CommandError> mutation_refusal(std::uint16_t schema, const core::Uuid& thread_id,
                                                            std::string_view revision) {
  if (schema != 1) return kChatNewerSchema;
  if (thread_id.is_nil() || !chat::is_revision_text(revision)) return kChatMutationInvalid;
  return std::nullopt;
}

// A command of an Agent's chat names the Agent by an id that may be nil.
inline bool names_nil_agent(const std::optional<core::Uuid>& owner) { return owner && owner->is_nil(); }

// The view as its bounded writer wrote it: a long chat goes to the window
// as that text, never parsed back into a tree of values to be written again.
inline core::Json thread_view_json(const chat::ChatThreadView& view) {
  return core::written_json(chat::chat_thread_view_json(view));
}

// The effect begins before the operation starts and ends as soon as it has
// answered, so a sign-out waits for it and none starts after. `then` runs on
// success, still inside the effect.

using ChatEffect = std::expected<account::AuthenticatedEffect, domain::AuthServiceError>;

inline boost::asio::awaitable<void> nothing_more_in_the_effect() { co_return; }

template <typename T, typename Then>
boost::asio::awaitable<std::expected<T, domain::CommandFailure>> run_chat_effect(
    const account::SignedInSession& session, boost::asio::awaitable<chat::ChatService::Result<T>> operation,
    Then then) {
  auto entitled = session.entitle();
  auto beginning = entitled.begin_effect(*session.resources);
  std::optional<ChatEffect> effect = co_await std::move(beginning);
  if (!*effect) co_return std::unexpected(domain::auth_command_error(effect->error()));
  auto done = co_await std::move(operation);
  if (!done) co_return std::unexpected(domain::chat_command_error(done.error()));
  co_await then();
  effect.reset();
  co_return std::move(*done);
}

template <typename T>
boost::asio::awaitable<std::expected<T, domain::CommandFailure>> run_chat_effect(
    const account::SignedInSession& session, boost::asio::awaitable<chat::ChatService::Result<T>> operation) {
  auto running = run_chat_effect<T>(session, std::move(operation), [] { return nothing_more_in_the_effect(); });
  co_return co_await std::move(running);
}

// The chat's view once the operation has answered it.
inline boost::asio::awaitable<std::expected<core::codec::WrittenAs<ChatThreadShape>, domain::CommandFailure>>
answer_thread_view(std::shared_ptr<account::SignedInSession> session,
                   chat::ChatService::Async<chat::ChatThreadView> operation) {
  auto running = run_chat_effect<chat::ChatThreadView>(*session, std::move(operation));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return thread_view_json(*done);
}

}  // namespace vz::chat_commands
