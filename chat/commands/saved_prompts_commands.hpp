#pragma once

// The saved prompt library's commands: `list_prompts` answers the signed-in
// user's prompts matching a query, newest first; `save_prompt` creates or
// updates one and `delete_prompt` removes one, each when the stored
// revision is the one the window last saw (persistence/chat/saved_prompts.hpp).
//
// The command surface has already refused callers other than the main
// window and read the request. Then, in order: the schema version (1), the
// signed-in session (held until the reply, so a sign-out waits; its user id
// owns the library), and the library's own checks. Bodies run as tasks of
// the shared runtime.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "persistence/chat/saved_prompts.hpp"

namespace vz::account {
struct SignedInSession;
}
namespace vz::persistence {
class PersistenceService;
}

namespace vz::chat_commands {

using PromptLibraryReply = std::expected<persistence::prompts::PromptLibrary, domain::CommandFailure>;

boost::asio::awaitable<PromptLibraryReply> list_prompts_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    persistence::prompts::ListPromptsRequest request);
boost::asio::awaitable<PromptLibraryReply> save_prompt_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    persistence::prompts::SavePromptRequest request);
boost::asio::awaitable<PromptLibraryReply> delete_prompt_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    persistence::prompts::DeletePromptRequest request);

}  // namespace vz::chat_commands
