/*
 * Types the path of a Files entry into a terminal in two halves. The first finds the path: a
 * lookup in the pane's registry, then a resolve on the blocking pool. The second begins a session
 * effect, builds the text for the terminal's shell and writes it. The entitlement links the two:
 * it is issued before the lookup, and the effect is begun from it once the path is known. Nothing
 * is written to the terminal unless the steps before have succeeded.
 */
#include "chat/commands/files/terminal_files_entry_command.hpp"

#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "chat/commands/files/files_command_support.hpp"
#include "chat/files/files_pane.hpp"
#include "domain/shell/auth_service_error.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/bytes.hpp"
#include "terminals/attachments/path_insertion.hpp"
#include "terminals/manager/terminal_commands.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/workspaces/terminal_attachment_commands.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;

// Hands the owner to the domain's own reader and writer, so this request adds no second JSON form
// for it.
constexpr auto kFilesEntryOwner = codec::custom<domain::TerminalOwner>(
    [](const core::Json& value, const std::string& path) { return domain::read_terminal_owner(value, path); },
    [](const domain::TerminalOwner& owner) { return domain::to_json(owner); });

constexpr auto kFilesEntryRequest = codec::record<InsertTerminalFilesEntryRequest>(
    "InsertTerminalFilesEntryRequest", {.positional = codec::Positional::Allowed},
    codec::field("sessionId", &InsertTerminalFilesEntryRequest::session_id),
    codec::field("owner", &InsertTerminalFilesEntryRequest::owner, kFilesEntryOwner),
    codec::field("workspaceId", &InsertTerminalFilesEntryRequest::workspace_id),
    codec::field("resourceId", &InsertTerminalFilesEntryRequest::resource_id),
    codec::field("entryId", &InsertTerminalFilesEntryRequest::entry_id));

using FilesEntryReply = std::expected<std::monostate, domain::CommandFailure>;

// The entry's target, looked up under the registry's lock alone.
std::expected<files::FilesEntryTarget, domain::CommandFailure> entry_target(
    const files::FilesPane& pane, const InsertTerminalFilesEntryRequest& request) {
  auto found = pane.read([&](const files::FilesResourceRegistry& registry) {
    return registry.entry_path_target(request.workspace_id, request.resource_id, request.entry_id);
  });
  // A failed read of the pane answers as temporarily unavailable; an error of the lookup itself
  // becomes the one drop refusal, so the caller does not learn which id was wrong.
  if (!found) return refused(files::kFilesTemporarilyUnavailable);
  if (!*found) return refused(terminals::kDropInvalid);
  return std::move(**found);
}

}  // namespace

VZ_DESCRIBE(kFilesEntryRequest)

boost::asio::awaitable<FilesEntryReply> insert_terminal_files_entry_body(
    std::shared_ptr<terminals::TerminalManager> shared_manager, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<files::FilesPane> pane,
    std::shared_ptr<core::BlockingPool> blocking, InsertTerminalFilesEntryRequest request) {
  if (auto refusal = terminals::workspaces::terminal_attachment_refusal(request.session_id, request.owner)) {
    co_return std::unexpected(std::move(*refusal));
  }
  // The ids are tested here one by one, as this request has no schema version to give to
  // files_request_refusal.
  if (request.workspace_id.is_nil() || request.resource_id.is_nil() || request.entry_id.is_nil()) {
    co_return refused(terminals::kDropInvalid);
  }
  // Issued before the pool wait, while the effect is begun after it. `session` is moved from and
  // must not be used past this line.
  auto entitled = account::EntitledCommand::issue(std::move(session));
  auto target = entry_target(*pane, request);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto resolving = core::run_blocking(
      *blocking, [target = std::move(*target)] { return files::resolve_registered_entry(target.root, target.entry); });
  auto resolved = co_await std::move(resolving);
  // No result from the pool answers as unprepared; an entry that does not resolve answers as an
  // invalid drop, like one the registry does not find.
  if (!resolved) co_return refused(terminals::workspaces::kAttachmentUnprepared);
  if (!*resolved) co_return refused(terminals::kDropInvalid);

  terminals::TerminalManager manager = *shared_manager;
  auto beginning = entitled.begin_effect(*resources);
  auto effect = co_await std::move(beginning);
  // `effect` is not read again but must live to the end of the body, so that it still covers the
  // write awaited below.
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  // The distribution is looked up first because the path's text depends on it as well as on the
  // owner.
  auto distribution = terminals::workspaces::recorded_distribution(manager, request.owner, request.session_id);
  if (!distribution) co_return std::unexpected(terminals::terminal_command_failure(distribution.error()));
  auto text =
      terminals::terminal_path_insertion(request.owner, *distribution, terminals::displayable_local_path(**resolved));
  if (!text) co_return refused(text.error());
  auto writing = manager.write(request.owner, request.session_id, core::to_bytes(*text));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(terminals::terminal_command_failure(written.error()));
  co_return std::monostate{};
}

}  // namespace vz::chat_commands
