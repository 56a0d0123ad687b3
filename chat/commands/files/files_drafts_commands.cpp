/*
 * Loads and saves the drafts of unsaved edits through one shared preparation, hold_drafts, which
 * checks the request, takes the signed-in session and works out the document's key. Each body
 * keeps what that returns in its own coroutine frame while the store works, so the session's
 * effect lasts until the result is ready. A step that fails ends the command with that step's
 * failure, and the steps after it do not run. Of the pane, only its home path is used.
 */
#include "chat/commands/files/files_drafts_commands.hpp"

#include <utility>

#include "chat/commands/files/files_command_support.hpp"
#include "chat/commands/signed_in_hold.hpp"
#include "chat/files/files_pane.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"

namespace vz::chat_commands {
namespace {

namespace codec = core::codec;
namespace drafts = persistence::files_drafts;

using DraftsReply = std::expected<drafts::FilesDraftDocument, domain::CommandFailure>;

// Wraps the entry's own describe in a codec value that array_of can take. The type_identity
// argument carries the entry's type, so its namespace takes part in the lookup of describe, and
// reading and writing follow the same description.
constexpr auto kDraftsEntry = codec::custom<drafts::FilesDraftEntry>(
    [](const core::Json& value, const std::string& path) {
      return describe(std::type_identity<drafts::FilesDraftEntry>{}).read(value, path);
    },
    [](const drafts::FilesDraftEntry& entry) {
      return describe(std::type_identity<drafts::FilesDraftEntry>{}).write(entry);
    });

constexpr auto kLoadFilesDraftsRequest = codec::record<LoadFilesDraftsRequest>(
    "LoadFilesDraftsRequest", codec::field("schemaVersion", &LoadFilesDraftsRequest::schema_version),
    codec::field("workspaceId", &LoadFilesDraftsRequest::workspace_id),
    codec::field("scopeId", &LoadFilesDraftsRequest::scope_id));
constexpr auto kSaveFilesDraftsRequest = codec::record<SaveFilesDraftsRequest>(
    "SaveFilesDraftsRequest", codec::field("schemaVersion", &SaveFilesDraftsRequest::schema_version),
    codec::field("workspaceId", &SaveFilesDraftsRequest::workspace_id),
    codec::field("scopeId", &SaveFilesDraftsRequest::scope_id),
    codec::field("expectedRevision", &SaveFilesDraftsRequest::expected_revision),
    codec::field("files", &SaveFilesDraftsRequest::files, codec::array_of(kDraftsEntry)),
    codec::field("selectedPath", &SaveFilesDraftsRequest::selected_path));

// What a drafts command holds until it replies: the session's effect and
// the key of the signed-in user's document.
struct DraftsHold {
  SignedInHold session;
  // Moved out when a body calls the store, so it can be used once; `session` stays behind in the
  // hold.
  std::string key;
};

// Takes the session and the persistence service by reference, so the caller must keep both alive
// until this has been awaited; the bodies do so through their shared_ptr parameters.
boost::asio::awaitable<std::expected<DraftsHold, domain::CommandFailure>> hold_drafts(
    const account::SignedInSession& session, persistence::PersistenceService& persistence, std::filesystem::path home,
    std::uint16_t schema, core::Uuid workspace_id, core::Uuid scope_id) {
  if (auto refusal = files_request_refusal(schema, {workspace_id, scope_id})) co_return refused(*refusal);
  auto holding = hold_signed_in(session);
  auto signed_in = co_await std::move(holding);
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
  DraftsHold held{.session = std::move(*signed_in), .key = {}};
  // Only success counts here: the folder itself is not used further, but a workspace that does not
  // resolve ends the command before a key is made.
  auto resolving = persistence::resolve_workspace_root(persistence, workspace_id, home);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(workspace_root_failure(root.error()));
  // The user id is read from `held`, because the session was moved out of `signed_in` above.
  auto key = drafts::document_key(held.session.user_id, workspace_id, scope_id);
  if (!key) co_return std::unexpected(domain::CommandFailure(key.error()));
  held.key = std::move(*key);
  co_return held;
}

}  // namespace

VZ_DESCRIBE(kLoadFilesDraftsRequest)
VZ_DESCRIBE(kSaveFilesDraftsRequest)

boost::asio::awaitable<DraftsReply> load_files_drafts_body(std::shared_ptr<account::SignedInSession> session,
                                                           std::shared_ptr<files::FilesPane> pane,
                                                           std::shared_ptr<persistence::PersistenceService> persistence,
                                                           LoadFilesDraftsRequest request) {
  auto holding =
      hold_drafts(*session, *persistence, pane->home(), request.schema_version, request.workspace_id, request.scope_id);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // `held` stays in this frame until the return, so the session's effect covers the read.
  auto loading = drafts::load_files_drafts(*persistence, std::move(held->key));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(domain::CommandFailure(loaded.error()));
  co_return std::move(*loaded);
}

boost::asio::awaitable<DraftsReply> save_files_drafts_body(std::shared_ptr<account::SignedInSession> session,
                                                           std::shared_ptr<files::FilesPane> pane,
                                                           std::shared_ptr<persistence::PersistenceService> persistence,
                                                           SaveFilesDraftsRequest request) {
  auto holding =
      hold_drafts(*session, *persistence, pane->home(), request.schema_version, request.workspace_id, request.scope_id);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // The expected revision goes to the store as it came, with no comparison here. The files and the
  // selected path are moved, so `request` must not be read for them afterwards.
  auto saving = drafts::save_files_drafts(*persistence, std::move(held->key), request.expected_revision,
                                          std::move(request.files), std::move(request.selected_path));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(domain::CommandFailure(saved.error()));
  co_return std::move(*saved);
}

}  // namespace vz::chat_commands
