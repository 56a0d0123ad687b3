#pragma once

// The updater commands of the main window (the catalog's caller check
// refuses every other surface first):
//
//   update_check      asks the release feed for a newer release, within
//                     30 s; a staged release answers at once.
//   update_download   fetches the candidate's installer from the release
//                     host, verifies it while it streams in and stages it.
//   update_progress   the download's counters, read without any lock.
//   update_availability
//                     whether this build has an update target at all, and
//                     the sentence that says so when it has none; the
//                     window offers no check and no installer without one.
//   update_configure  {automatic, previewBuilds}: this build keeps no
//                     preference; preview builds are not available.
//   update_open_installer_download
//                     opens the latest installer's page in the user's own
//                     browser, for a manual install.
//   native_updater_status, native_updater_install_now
//                     an updater the operating system manages, which this
//                     build does not have: always unavailable, no lock.
//
// Check and download hold the update operation lock until they answer.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "updates/update_errors.hpp"

namespace vz::platform {
class SystemBrowser;
}

namespace vz::updates {

class AppUpdateState;

// {available, version, readyToInstall, nativeUi}
struct UpdateStatusView {
  bool available = false;
  std::optional<std::string> version;
  bool ready_to_install = false;
  bool native_ui = false;
  bool operator==(const UpdateStatusView&) const = default;
};

// {downloadedBytes, totalBytes}
struct UpdateProgressView {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// {available, reason}: `reason` is update_unavailable's sentence when this
// build has no update target, null otherwise.
struct UpdateAvailabilityView {
  bool available = false;
  std::optional<std::string> reason;
};

// {automatic, previewBuilds}, each optional and nullable, or [automatic,
// previewBuilds?].
struct UpdateConfiguration {
  std::optional<bool> automatic;
  std::optional<bool> preview_builds;
};

// {nativeUi, automatic, previewBuilds}
struct UpdateConfigurationView {
  bool native_ui = false;
  std::optional<bool> automatic;
  std::optional<bool> preview_builds;
};

VZ_DESCRIBED(UpdateStatusView);
VZ_DESCRIBED(UpdateProgressView);
VZ_DESCRIBED(UpdateAvailabilityView);
VZ_DESCRIBED(UpdateConfiguration);
VZ_DESCRIBED(UpdateConfigurationView);

using UpdateAnswer = std::expected<UpdateStatusView, UpdateError>;

// The two long operations, on the task runtime.
boost::asio::awaitable<UpdateAnswer> check_for_update(std::shared_ptr<AppUpdateState> state);
boost::asio::awaitable<UpdateAnswer> download_update(std::shared_ptr<AppUpdateState> state);

boost::asio::awaitable<std::expected<UpdateStatusView, domain::CommandError>> update_check_body(
    std::shared_ptr<AppUpdateState> state);
boost::asio::awaitable<std::expected<UpdateStatusView, domain::CommandError>> update_download_body(
    std::shared_ptr<AppUpdateState> state);
std::expected<UpdateProgressView, domain::CommandError> update_progress_body(std::shared_ptr<AppUpdateState> state);
std::expected<UpdateAvailabilityView, domain::CommandError> update_availability_body(
    std::shared_ptr<AppUpdateState> state);
std::expected<UpdateConfigurationView, domain::CommandError> update_configure_body(UpdateConfiguration request);
// Answers null.
boost::asio::awaitable<std::expected<void, domain::CommandError>> update_open_installer_download_body(
    std::shared_ptr<AppUpdateState> state, std::shared_ptr<platform::SystemBrowser> browser);

// Both answer update_unavailable.
std::expected<core::Json, domain::CommandError> native_updater_status_body();
std::expected<core::Json, domain::CommandError> native_updater_install_now_body();

}  // namespace vz::updates
