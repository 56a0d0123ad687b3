#pragma once

// The window's commands of the profile-folder import:
//
//   legacy_import_pick           the folder chooser, then the preview of the
//                                chosen folder (null when cancelled);
//   legacy_import_swift_profile  the older Mac application's own profile
//                                folder, which Linux does not have: null;
//   legacy_import_apply          the pending preview applied, for the user
//                                who made it.
//
// The dispatcher refuses any window but the main one before a body runs.
// The two pickers share the application's one picker gate, tried without
// waiting and held to the end. The chooser runs on the main thread; the
// bodies run on the task runtime and only await it and the service.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "import/profile_folder/legacy_import_service.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::account {
class AuthenticatedResources;
class SessionLeases;
}  // namespace vz::account
namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core
namespace vz::platform {
class Dialogs;
struct PickerGate;
}

namespace vz::import {

inline constexpr domain::CommandError kImportUnsupportedSchema{"unsupported_schema",
                                                               "This state was written by a newer Velmora build."};
inline constexpr domain::CommandError kImportPickerIncomplete{"invalid_request",
                                                              "The import picker could not complete."};
inline constexpr domain::CommandError kImportNotLocal{"invalid_request", "Choose a folder on this computer."};
inline constexpr domain::CommandError kImportConfirmationInvalid{"invalid_request",
                                                                 "The import confirmation is invalid."};
inline constexpr domain::CommandError kImportAlreadyCarried{
    "legacy_import_already_carried",
    "The Mac app\u2019s data already carried over on first launch. Importing it again would duplicate it."};

inline constexpr std::string_view kImportPickerTitle = "Review Velmora Zenth legacy stores";

struct LegacyImportPickRequest {
  std::uint16_t schema_version = 1;
};

struct LegacyImportApplyRequest {
  std::uint16_t schema_version = 1;
  core::Uuid preview_id;
};

VZ_DESCRIBED(LegacyImportPickRequest);
VZ_DESCRIBED(LegacyImportApplyRequest);

// What the import asks of the Mac app migration: whether it runs (never on
// Linux, where it is built disabled) and whether its `profileData` record
// says carried (`migrated` or `partial`; none when the journal cannot be
// loaded or there is none).
struct CarriedProfileCheck {
  bool migration_enabled = false;
  std::function<std::optional<bool>()> profile_data_carried;
};

// Refuses only while the migration runs, when no folder is named and the
// record says carried. The record is read whenever the migration runs.
std::optional<domain::CommandError> refuse_carried_swift_profile(const CarriedProfileCheck& check, bool folder_named);

// The preview (written through its description, which gives the window's
// check of it), or null.
using OptionalPreviewReply = std::expected<std::optional<LegacyImportPreview>, domain::CommandFailure>;

boost::asio::awaitable<OptionalPreviewReply> legacy_import_pick_body(
    std::shared_ptr<LegacyImportService> service, std::shared_ptr<platform::Dialogs> dialogs,
    std::shared_ptr<platform::PickerGate> gate, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<core::BlockingPool> pool,
    std::shared_ptr<const core::Clock> clock, LegacyImportPickRequest request);

boost::asio::awaitable<OptionalPreviewReply> legacy_import_swift_profile_body(
    std::shared_ptr<platform::PickerGate> gate, std::shared_ptr<const account::SessionLeases> session,
    LegacyImportPickRequest request);

boost::asio::awaitable<std::expected<LegacyImportPreview, domain::CommandFailure>> legacy_import_apply_body(
    std::shared_ptr<LegacyImportService> service, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<account::AuthenticatedResources> resources, std::shared_ptr<core::BlockingPool> pool,
    std::shared_ptr<const core::Clock> clock, LegacyImportApplyRequest request);

}  // namespace vz::import
