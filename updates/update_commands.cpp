/*
 * Gives the update commands their JSON shapes and their bodies. The bodies read the shared
 * AppUpdateState or hand it to the check and download coroutines, and turn an UpdateError into the
 * command error that the caller receives. The native updater commands and preview builds are
 * refused as unavailable.
 */
#include "updates/update_commands.hpp"

#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "platform/browser/system_browser.hpp"
#include "updates/app_update_state.hpp"
#include "updates/update_rules.hpp"

namespace vz::updates {
namespace {

namespace codec = core::codec;

// The quoted names are what the caller sees in JSON, so renaming a C++ member is harmless while
// changing a string changes the command's contract.
constexpr auto kStatusView =
    codec::record<UpdateStatusView>("UpdateStatusView", codec::field("available", &UpdateStatusView::available),
                                    codec::field("version", &UpdateStatusView::version),
                                    codec::field("readyToInstall", &UpdateStatusView::ready_to_install),
                                    codec::field("nativeUi", &UpdateStatusView::native_ui));

constexpr auto kProgressView = codec::record<UpdateProgressView>(
    "UpdateProgressView", codec::field("downloadedBytes", &UpdateProgressView::downloaded_bytes),
    codec::field("totalBytes", &UpdateProgressView::total_bytes));

constexpr auto kAvailabilityView = codec::record<UpdateAvailabilityView>(
    "UpdateAvailabilityView", codec::field("available", &UpdateAvailabilityView::available),
    codec::field("reason", &UpdateAvailabilityView::reason));

// This record describes a request and the others describe answers, which is why it alone sets
// positional options.
constexpr auto kConfiguration = codec::record<UpdateConfiguration>(
    "UpdateConfiguration", {.positional = codec::Positional::Allowed, .positional_minimum = 1},
    codec::field("automatic", &UpdateConfiguration::automatic),
    codec::field("previewBuilds", &UpdateConfiguration::preview_builds));

constexpr auto kConfigurationView = codec::record<UpdateConfigurationView>(
    "UpdateConfigurationView", codec::field("nativeUi", &UpdateConfigurationView::native_ui),
    codec::field("automatic", &UpdateConfigurationView::automatic),
    codec::field("previewBuilds", &UpdateConfigurationView::preview_builds));

// Shared by check and download, so both report failures in the same form.
std::expected<UpdateStatusView, domain::CommandError> answered(UpdateAnswer answer) {
  if (!answer) return std::unexpected(command_error(answer.error()));
  return std::move(*answer);
}

}  // namespace

VZ_DESCRIBE(kStatusView)
VZ_DESCRIBE(kProgressView)
VZ_DESCRIBE(kAvailabilityView)
VZ_DESCRIBE(kConfiguration)
VZ_DESCRIBE(kConfigurationView)

boost::asio::awaitable<std::expected<UpdateStatusView, domain::CommandError>> update_check_body(
    std::shared_ptr<AppUpdateState> state) {
  // The check takes the shared pointer by value, so the state lives until the answer even if other
  // owners let go. It may first wait for the operation lock.
  auto checking = check_for_update(std::move(state));
  co_return answered(co_await std::move(checking));
}

boost::asio::awaitable<std::expected<UpdateStatusView, domain::CommandError>> update_download_body(
    std::shared_ptr<AppUpdateState> state) {
  auto downloading = download_update(std::move(state));
  co_return answered(co_await std::move(downloading));
}

// Takes no operation lock here and awaits nothing: it copies the current progress and returns.
std::expected<UpdateProgressView, domain::CommandError> update_progress_body(std::shared_ptr<AppUpdateState> state) {
  const UpdateProgress progress = state->progress();
  return UpdateProgressView{progress.downloaded, progress.total};
}

std::expected<UpdateAvailabilityView, domain::CommandError> update_availability_body(
    std::shared_ptr<AppUpdateState> state) {
  // Looks only at the build's target and asks no feed. A true answer is therefore no promise: the
  // check can still be unavailable, for example when the feed address does not parse.
  if (state->target()) return UpdateAvailabilityView{.available = true, .reason = std::nullopt};
  // Having no target is a normal answer here, with the error's text as the reason, where the check
  // would fail.
  return UpdateAvailabilityView{.available = false, .reason = std::string(message(UpdateError::Unavailable))};
}

// Takes no state, so an accepted automatic value is returned to the caller and not stored here.
std::expected<UpdateConfigurationView, domain::CommandError> update_configure_body(UpdateConfiguration request) {
  if (request.preview_builds) return std::unexpected(command_error(UpdateError::Unavailable));
  // The leading false is nativeUi, in line with the check's answers and the refused native
  // commands below.
  return UpdateConfigurationView{false, request.automatic, std::nullopt};
}

boost::asio::awaitable<std::expected<void, domain::CommandError>> update_open_installer_download_body(
    std::shared_ptr<AppUpdateState> state, std::shared_ptr<platform::SystemBrowser> browser) {
  const UpdateLifecycle now = state->lifecycle();
  // The staged version is used for the log line alone; the address opened depends on the release
  // host and the target.
  const std::string staged = now.staged ? now.staged->candidate.version : std::string("none");
  // Logged before the target is checked, so the line also appears for a request that is then
  // refused.
  core::log_info("app_update.manual_download_opened", {{"staged_version", staged}});
  const std::optional<platform::UpdateTarget> target = state->target();
  if (!target) co_return std::unexpected(command_error(UpdateError::Unavailable));
  auto opening = browser->open_system_browser(manual_download_address(state->settings().release_host, *target));
  auto opened = co_await std::move(opening);
  // The browser's own error is dropped, and the caller gets the general failure.
  if (!opened) co_return std::unexpected(command_error(UpdateError::Failed));
  co_return std::expected<void, domain::CommandError>();
}

// Answers with an error whatever the state, so a caller must not expect a status object.
std::expected<core::Json, domain::CommandError> native_updater_status_body() {
  return std::unexpected(command_error(UpdateError::Unavailable));
}

std::expected<core::Json, domain::CommandError> native_updater_install_now_body() {
  return std::unexpected(command_error(UpdateError::Unavailable));
}

}  // namespace vz::updates
