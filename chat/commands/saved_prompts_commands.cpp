#include "chat/commands/saved_prompts_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "account/authenticated_resources.hpp"
#include "account/entitled_command.hpp"
#include "account/session_lease.hpp"
#include "account/signed_in_session.hpp"
#include "chat/commands/files_command_support.hpp"
#include "domain/shell/auth_service_error.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat_commands {
namespace {

namespace prompts = persistence::prompts;

// What a prompt command holds until it replies: the session's effect and
// the signed-in user's id.
struct PromptsHold {
  std::optional<account::EntitledCommand> entitled;
  std::optional<account::AuthenticatedEffect> effect;
  std::string user_id;
};

boost::asio::awaitable<std::expected<PromptsHold, domain::CommandFailure>> hold_prompts(
    const account::SignedInSession& session, std::uint16_t schema) {
  if (schema != 1) co_return files_refused(kFilesNewerSchema);
  PromptsHold held;
  held.entitled.emplace(session.entitle());
  auto beginning = held.entitled->begin_effect(*session.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  held.effect.emplace(std::move(*effect));
  auto lease = session.sign_in->issue_lease();
  if (!lease) co_return std::unexpected(domain::auth_command_error(lease.error()));
  held.user_id = lease->user_id;
  co_return held;
}

PromptLibraryReply to_reply(persistence::DbResult<prompts::PromptLibrary> result) {
  if (!result) return std::unexpected(domain::CommandFailure(result.error()));
  return std::move(*result);
}

}  // namespace

boost::asio::awaitable<PromptLibraryReply> list_prompts_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    prompts::ListPromptsRequest request) {
  auto holding = hold_prompts(*session, request.schema_version);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto listing = prompts::list_prompts(*persistence, std::move(held->user_id), std::move(request));
  co_return to_reply(co_await std::move(listing));
}

boost::asio::awaitable<PromptLibraryReply> save_prompt_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    prompts::SavePromptRequest request) {
  auto holding = hold_prompts(*session, request.schema_version);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto saving = prompts::save_prompt(*persistence, std::move(held->user_id), std::move(request));
  co_return to_reply(co_await std::move(saving));
}

boost::asio::awaitable<PromptLibraryReply> delete_prompt_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    prompts::DeletePromptRequest request) {
  auto holding = hold_prompts(*session, request.schema_version);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto key = prompts::owner_key(held->user_id);
  if (!key) co_return std::unexpected(domain::CommandFailure(key.error()));
  auto deleting = prompts::delete_prompt(*persistence, std::move(*key), request.id, request.expected_revision);
  co_return to_reply(co_await std::move(deleting));
}

}  // namespace vz::chat_commands
