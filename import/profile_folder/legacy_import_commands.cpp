/*
 * Runs the folder-import commands as coroutines that check a request, claim what the command needs
 * and hand the work to `LegacyImportService`. The pick body goes from schema check to picker
 * permit, session lease, folder chooser and a second session check before it asks for a preview.
 * The apply body receives only the id of a preview, so the two calls are linked through the
 * pending slot that the service keeps. Failed checks come back as unexpected values, while a
 * cancelled chooser is a success without a preview.
 */
#include "import/profile_folder/legacy_import_commands.hpp"

#include <atomic>
#include <filesystem>
#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "domain/shell/auth_command_error.hpp"
#include "import/profile_folder/legacy_import_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/picker_gate.hpp"
#include "terminals/workspaces/workspace_commands.hpp"

namespace vz::import {
namespace {

namespace codec = core::codec;

constexpr auto kPickRequest = codec::record<LegacyImportPickRequest>(
    "LegacyImportPickRequest", codec::field("schemaVersion", &LegacyImportPickRequest::schema_version));
constexpr auto kApplyRequest = codec::record<LegacyImportApplyRequest>(
    "LegacyImportApplyRequest", codec::field("schemaVersion", &LegacyImportApplyRequest::schema_version),
    codec::field("previewId", &LegacyImportApplyRequest::preview_id));

// The Mac app migration is built disabled on this platform: the check never
// reads a journal and never refuses.
const CarriedProfileCheck kNoMigration{};

domain::CommandFailure not_signed_in() {
  return domain::auth_command_error(domain::AuthServiceError::AuthenticationRequired);
}

// The chooser's answer: none when cancelled, the local folder, or why not.
using PickedFolder = std::expected<std::optional<std::filesystem::path>, domain::CommandFailure>;

// Three layers are peeled off in turn: the answer may fail to arrive, an answer that arrived may
// be empty because the user cancelled, and a chosen location may not be a local folder. Only the
// cancelled case is returned as a success holding nothing.
boost::asio::awaitable<PickedFolder> pick_import_folder(platform::Dialogs& dialogs) {
  platform::DialogAnswer<std::optional<platform::PickedLocation>> answer;
  dialogs.pick_folder_location(platform::FileDialogOptions{.title = std::string(kImportPickerTitle),
                                                           .starting_folder = {},
                                                           .filters = {},
                                                           .suggested_name = {}},
                               answer.sender());
  auto receiving = answer.received();
  auto picked = co_await std::move(receiving);
  if (!picked) co_return std::unexpected(domain::CommandFailure(kImportPickerIncomplete));
  if (!*picked) co_return std::nullopt;
  auto local = terminals::workspaces::local_folder_of(**picked);
  if (!local) co_return std::unexpected(domain::CommandFailure(kImportNotLocal));
  co_return std::move(*local);
}

}  // namespace

VZ_DESCRIBE(kPickRequest)
VZ_DESCRIBE(kApplyRequest)

std::optional<domain::CommandError> refuse_carried_swift_profile(const CarriedProfileCheck& check, bool folder_named) {
  if (!check.migration_enabled) return std::nullopt;
  // A missing callback counts as no record, because calling an empty `std::function` throws.
  const std::optional<bool> carried = check.profile_data_carried ? check.profile_data_carried() : std::nullopt;
  // An unknown record counts as not carried. With the migration enabled and a record of true, an
  // unnamed folder is refused and a named one passes; without a record both pass.
  if (folder_named || !carried.value_or(false)) return std::nullopt;
  return kImportAlreadyCarried;
}

boost::asio::awaitable<OptionalPreviewReply> legacy_import_pick_body(
    std::shared_ptr<LegacyImportService> service, std::shared_ptr<platform::Dialogs> dialogs,
    std::shared_ptr<platform::PickerGate> gate, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<core::BlockingPool> pool,
    std::shared_ptr<const core::Clock> clock, LegacyImportPickRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(domain::CommandFailure(kImportUnsupportedSchema));
  // The permit is a local of the coroutine, so it is held across the chooser and the preview and
  // given up on every return path. A second picker command started meanwhile gets `kPickerBusy`.
  const auto permit = platform::PickerPermit::try_take(std::move(gate));
  if (!permit) co_return std::unexpected(domain::CommandFailure(platform::kPickerBusy));
  // The lease is tested before the chooser opens, so a signed-out user gets the failure without
  // first choosing a folder.
  auto entitled = account::EntitledCommand::issue(std::move(session));
  if (!entitled.has_lease()) co_return std::unexpected(not_signed_in());

  auto picking = pick_import_folder(*dialogs);
  auto picked = co_await std::move(picking);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  // `picked` is an expected around an optional: the line above rules out failure and this one a
  // cancelled choice, and only after both is `**picked` valid.
  if (!*picked) co_return std::nullopt;
  if (auto refused = refuse_carried_swift_profile(kNoMigration, true)) {
    co_return std::unexpected(domain::CommandFailure(*refused));
  }
  // Only a check that the session may still act.
  auto beginning = entitled.begin_effect(*resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  // Given back at once, so the effect is not held while the preview runs.
  effect->release();

  // The context is built from the objects behind the `shared_ptr` parameters. Those parameters
  // live in the coroutine frame, which keeps the objects alive until the awaited preview has
  // finished.
  auto previewing = service->preview_selected_directory(std::move(**picked), entitled,
                                                        LegacyImportContext{*pool, *clock, *resources});
  auto preview = co_await std::move(previewing);
  if (!preview) co_return std::unexpected(std::move(preview.error()));
  co_return std::move(*preview);
}

// Makes the schema, picker and session checks of the pick body even though its success is always
// null, so those failures are still reported to the window.
boost::asio::awaitable<OptionalPreviewReply> legacy_import_swift_profile_body(
    std::shared_ptr<platform::PickerGate> gate, std::shared_ptr<const account::SessionLeases> session,
    LegacyImportPickRequest request) {
  if (request.schema_version != 1) co_return std::unexpected(domain::CommandFailure(kImportUnsupportedSchema));
  if (auto refused = refuse_carried_swift_profile(kNoMigration, false)) {
    co_return std::unexpected(domain::CommandFailure(*refused));
  }
  const auto permit = platform::PickerPermit::try_take(std::move(gate));
  if (!permit) co_return std::unexpected(domain::CommandFailure(platform::kPickerBusy));
  auto entitled = account::EntitledCommand::issue(std::move(session));
  if (!entitled.has_lease()) co_return std::unexpected(not_signed_in());
  // The older application keeps no profile folder on Linux.
  co_return std::nullopt;
}

boost::asio::awaitable<std::expected<LegacyImportPreview, domain::CommandFailure>> legacy_import_apply_body(
    std::shared_ptr<LegacyImportService> service, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<core::BlockingPool> pool,
    std::shared_ptr<const core::Clock> clock, LegacyImportApplyRequest request) {
  // A wrong version and a nil id share one failure here, unlike in the pick bodies, which report a
  // wrong version as `kImportUnsupportedSchema`.
  if (request.schema_version != 1 || request.preview_id.is_nil()) {
    co_return std::unexpected(domain::CommandFailure(kImportConfirmationInvalid));
  }
  {
    // A pending preview of this id names its folder, so the check that the
    // migration carried the profile never refuses here.
    auto locking = service->preview_slot().mutex.lock();
    // `pending` is read under the slot's mutex, and its id is compared only once it is known to be
    // set. The guard is released before the service is called further down, so this body does not
    // hold the slot during the apply.
    core::AsyncMutex::Guard slot = co_await std::move(locking);
    const bool named = service->preview_slot().pending &&
                       service->preview_slot().pending->preview.preview_id == request.preview_id;
    slot.release();
    if (named) refuse_carried_swift_profile(kNoMigration, true);
  }
  auto entitled = account::EntitledCommand::issue(std::move(session));
  if (!entitled.has_lease()) co_return std::unexpected(not_signed_in());
  std::string identity = entitled.user_id().value_or(std::string());

  auto applying = service->apply_preview(request.preview_id, entitled, std::move(identity),
                                         LegacyImportContext{*pool, *clock, *resources});
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return std::move(*applied);
}

}  // namespace vz::import
