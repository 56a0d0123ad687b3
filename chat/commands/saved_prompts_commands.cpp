/*
 * Runs the saved prompt commands for the signed-in user. A body takes a hold on the session, gets
 * the user id from it, starts a library operation for that user and turns the database result into
 * a reply carrying the library. Listing and saving share run_for_user; deleting goes through the
 * same steps by hand, because its operation takes an owner key, an id and a revision instead of
 * the user id and the request. The hold has to outlive the operation, so it stays a local of the
 * coroutine that awaits it.
 */
#include "chat/commands/saved_prompts_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "chat/commands/files/files_command_support.hpp"
#include "chat/commands/signed_in_hold.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat_commands {
namespace {

namespace prompts = persistence::prompts;

// The schema is tested first, so an unsupported request is refused without asking for the hold.
// The session is borrowed by reference: the caller must keep it alive until this has answered.
boost::asio::awaitable<std::expected<SignedInHold, domain::CommandFailure>> hold_prompts(
    const account::SignedInSession& session, std::uint16_t schema) {
  if (schema != 1) co_return refused(kFilesNewerSchema);
  co_return co_await hold_signed_in(session);
}

PromptLibraryReply to_reply(persistence::DbResult<prompts::PromptLibrary> result) {
  if (!result) return std::unexpected(domain::CommandFailure(result.error()));
  return std::move(*result);
}

// A library operation that takes the signed-in user and the request.
template <typename Request>
using UserPromptOperation = boost::asio::awaitable<persistence::DbResult<prompts::PromptLibrary>> (*)(
    persistence::PersistenceService, std::string, Request);

// The user stays signed in until the operation has answered.
template <typename Request>
boost::asio::awaitable<PromptLibraryReply> run_for_user(std::shared_ptr<account::SignedInSession> session,
                                                        std::shared_ptr<persistence::PersistenceService> persistence,
                                                        Request request, UserPromptOperation<Request> operation) {
  auto holding = hold_prompts(*session, request.schema_version);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // Only the id is moved out; held itself stays in scope to the end. Ending it earlier would give
  // up the hold while the operation still runs.
  auto running = operation(*persistence, std::move(held->user_id), std::move(request));
  co_return to_reply(co_await std::move(running));
}

}  // namespace

boost::asio::awaitable<PromptLibraryReply> list_prompts_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    prompts::ListPromptsRequest request) {
  return run_for_user(std::move(session), std::move(persistence), std::move(request), &prompts::list_prompts);
}

boost::asio::awaitable<PromptLibraryReply> save_prompt_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    prompts::SavePromptRequest request) {
  return run_for_user(std::move(session), std::move(persistence), std::move(request), &prompts::save_prompt);
}

boost::asio::awaitable<PromptLibraryReply> delete_prompt_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    prompts::DeletePromptRequest request) {
  auto holding = hold_prompts(*session, request.schema_version);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  auto key = prompts::owner_key(held->user_id);
  // A user id that yields no key is refused before the library is asked to delete anything.
  if (!key) co_return std::unexpected(domain::CommandFailure(key.error()));
  auto deleting = prompts::delete_prompt(*persistence, std::move(*key), request.id, request.expected_revision);
  co_return to_reply(co_await std::move(deleting));
}

}  // namespace vz::chat_commands
