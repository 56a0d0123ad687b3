#pragma once

// The window's commands over the archive shelf (persistence/chat_shelf.hpp):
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
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::app {
struct AppServices;
}

namespace vz::app::chat_commands {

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

std::expected<ListArchivedChatsRequest, core::JsonError> read_list_archived_chats_request(const core::Json& value,
                                                                                          const std::string& path);
std::expected<ArchivedChatMutationRequest, core::JsonError> read_archived_chat_mutation_request(
    const core::Json& value, const std::string& path);

using ArchiveReply = std::expected<core::Json, domain::CommandFailure>;

boost::asio::awaitable<ArchiveReply> list_archived_chats_body(commands::CommandScope& scope,
                                                              std::shared_ptr<AppServices> services,
                                                              ListArchivedChatsRequest request);
// Answers null.
boost::asio::awaitable<ArchiveReply> restore_archived_chat_body(commands::CommandScope& scope,
                                                                std::shared_ptr<AppServices> services,
                                                                ArchivedChatMutationRequest request);
// Answers null.
boost::asio::awaitable<ArchiveReply> purge_archived_chat_body(commands::CommandScope& scope,
                                                              std::shared_ptr<AppServices> services,
                                                              ArchivedChatMutationRequest request);

}  // namespace vz::app::chat_commands

namespace vz::app::commands {

template <>
struct ArgumentReader<chat_commands::ListArchivedChatsRequest>
    : ReadWith<chat_commands::ListArchivedChatsRequest, chat_commands::read_list_archived_chats_request> {};
template <>
struct ArgumentReader<chat_commands::ArchivedChatMutationRequest>
    : ReadWith<chat_commands::ArchivedChatMutationRequest, chat_commands::read_archived_chat_mutation_request> {};

}  // namespace vz::app::commands
