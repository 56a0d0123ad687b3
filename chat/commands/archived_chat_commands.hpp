#pragma once

// The window's commands over the archive shelf (persistence/chat/chat_shelf.hpp):
//
//   list_archived_chats    the unexpired archived chats of one scope,
//                          newest first, as a bare JSON array;
//   restore_archived_chat  puts one back among the live chats;
//   purge_archived_chat    deletes one for good, once the user confirmed,
//                          then sweeps the attachment snapshots that only
//                          that chat still named.
//
// Each answers the main window alone. Restore and purge name the entry by
// its thread id, scope and shelf revision as the window listed it; an entry
// that was restored, purged, archived anew or expired meanwhile is "That
// archived chat changed or expired." Restore and purge act as an effect of
// the signed-in session. The time is the application's clock; a clock
// before the Unix epoch is "The system clock is unavailable.". Bodies run
// as tasks of the shared runtime; the store's work runs on the blocking
// pool.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/session/signed_in_session.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/chat/chat_shelf.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat {
class ChatAttachmentStore;
}
namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::platform {
class RoutineSchedulerStart;
}

namespace vz::chat_commands {

struct ListArchivedChatsRequest {
  std::uint16_t supported_schema_version = 1;
  std::optional<core::Uuid> profile_id;  // none: the general chats
};

// Read by both restore and purge.
struct ArchivedChatMutationRequest {
  std::uint16_t supported_schema_version = 1;
  std::optional<core::Uuid> profile_id;
  core::Uuid thread_id;
  std::string expected_revision;  // the shelf revision as listed
  bool confirmed_by_builder = false;
};

VZ_DESCRIBED(ListArchivedChatsRequest);
VZ_DESCRIBED(ArchivedChatMutationRequest);

std::expected<ListArchivedChatsRequest, core::JsonError> read_list_archived_chats_request(const core::Json& value,
                                                                                          const std::string& path);
std::expected<ArchivedChatMutationRequest, core::JsonError> read_archived_chat_mutation_request(
    const core::Json& value, const std::string& path);

using ArchiveReply = std::expected<std::vector<persistence::ArchivedChatEntry>, domain::CommandFailure>;
using ArchiveDone = std::expected<void, domain::CommandFailure>;

// Whether the stored chat `thread`, live or archived, still names the staged
// attachment `id`: the question of every attachment sweep. It asks the
// database directly, since the sweep runs on the blocking pool under the
// attachment store's lock; a failed query is "unknown" (none) and keeps the
// snapshot.
std::function<std::optional<bool>(core::Uuid thread, core::Uuid id)> stored_chat_mentions(
    persistence::PersistenceService persistence);

boost::asio::awaitable<ArchiveReply> list_archived_chats_body(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<const core::Clock> clock,
    ListArchivedChatsRequest request);
// Answers null.
boost::asio::awaitable<ArchiveDone> restore_archived_chat_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<chat::ChatAttachmentStore> attachments, std::shared_ptr<core::BlockingPool> pool,
    std::shared_ptr<const core::Clock> clock, std::shared_ptr<platform::RoutineSchedulerStart> scheduler,
    ArchivedChatMutationRequest request);
// Answers null.
boost::asio::awaitable<ArchiveDone> purge_archived_chat_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<chat::ChatAttachmentStore> attachments, std::shared_ptr<core::BlockingPool> pool,
    std::shared_ptr<const core::Clock> clock, ArchivedChatMutationRequest request);

}  // namespace vz::chat_commands
