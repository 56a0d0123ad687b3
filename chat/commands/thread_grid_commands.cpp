/*
 * Answers the window's load and save of the stored thread grid and defines the JSON shapes they
 * use. Each body checks the schema version first, then awaits the persistence layer and turns a
 * store error into a command failure. Saving also validates the document before the store sees it.
 * Loading passes on the store's notices and read-only flag beside the grid. Nothing is kept here
 * between calls.
 */
#include "chat/commands/thread_grid_commands.hpp"

#include <utility>

#include "chat/commands/chat_command_support.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/chat/chat_thread_grid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

constexpr domain::CommandError kGridInvalid{"invalid_request", "The thread layout is invalid."};

constexpr auto kLoadGridRequest = codec::record<LoadThreadGridRequest>(
    "LoadThreadGridRequest", codec::field("supportedSchemaVersion", &LoadThreadGridRequest::supported_schema_version));

// The document as the window sends and receives it: the object with its
// three members, nothing else.
constexpr auto kGridDocument = codec::record<domain::ThreadGridDocument>(
    "ThreadGridDocument", codec::field("schemaVersion", &domain::ThreadGridDocument::schema_version),
    codec::field("threadIds", &domain::ThreadGridDocument::thread_ids),
    codec::field("focusedThreadId", &domain::ThreadGridDocument::focused_thread_id));

// The request is an object with one member, "grid", which reuses kGridDocument; a change to that
// shape changes what is saved and what kGridReply answers alike.
constexpr auto kSaveGridRequest = codec::record<SaveThreadGridRequest>(
    "SaveThreadGridRequest", codec::field("grid", &SaveThreadGridRequest::grid, codec::nested(kGridDocument)));

constexpr auto kGridNotice =
    codec::record<ThreadGridNotice>("RecoveryNotice", codec::field("code", &ThreadGridNotice::code),
                                    codec::field("message", &ThreadGridNotice::message));

constexpr auto kGridReply = codec::record<ThreadGridReply>(
    "ThreadGridReply", codec::field("grid", &ThreadGridReply::grid, codec::nested(kGridDocument)),
    codec::field("recoveryNotices", &ThreadGridReply::recovery_notices, codec::array_of(codec::nested(kGridNotice))),
    codec::field("readOnly", &ThreadGridReply::read_only));

}  // namespace

VZ_DESCRIBE(kLoadGridRequest)
VZ_DESCRIBE(kSaveGridRequest)
VZ_DESCRIBE(kGridReply)

boost::asio::awaitable<std::expected<ThreadGridReply, domain::CommandFailure>> load_thread_grid_body(
    std::shared_ptr<persistence::PersistenceService> persistence, LoadThreadGridRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(domain::CommandFailure(kChatNewerSchema));
  // The awaitable starts only when awaited and can only be moved, hence the move into co_await.
  // The store is passed by reference, which holds because the coroutine keeps its own shared_ptr
  // across the wait.
  auto loading = persistence::load_thread_grid(*persistence);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(domain::CommandFailure(loaded.error()));
  ThreadGridReply reply{.grid = std::move(loaded->value), .recovery_notices = {}, .read_only = loaded->read_only};
  for (const persistence::RecoveryNotice& notice : loaded->notices) {
    // Copied into strings of the reply's own, so the notices do not depend on `loaded`, which ends
    // with this body.
    reply.recovery_notices.push_back({.code = std::string(notice.code), .message = std::string(notice.message)});
  }
  co_return reply;
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_thread_grid_body(
    std::shared_ptr<persistence::PersistenceService> persistence, SaveThreadGridRequest request) {
  // The version comes from the document itself. It is compared before validate(), so a grid with
  // another version gets the schema message and not kGridInvalid.
  if (request.grid.schema_version != domain::kThreadGridSchemaVersion) {
    co_return std::unexpected(domain::CommandFailure(kChatNewerSchema));
  }
  if (!request.grid.validate()) co_return std::unexpected(domain::CommandFailure(kGridInvalid));
  // The grid is moved away here, so checks that read it belong above this line.
  auto saving = persistence::save_thread_grid(*persistence, std::move(request.grid));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(domain::CommandFailure(saved.error()));
  co_return std::expected<void, domain::CommandFailure>();
}

}  // namespace vz::chat_commands
