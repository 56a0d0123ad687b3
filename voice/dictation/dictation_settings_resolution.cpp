// The dictation settings of an owner: resolved from the stored document
// (the microphone found again by identity) and updated with the identity
// of the chosen microphone.

#include <algorithm>

#include "persistence/voice/dictation_documents.hpp"
#include "voice/dictation/dictation_controller.hpp"

namespace vz::voice {

boost::asio::awaitable<DictationResult<ResolvedSettings>> DictationController::resolved_settings(std::string owner) {
  if (owner.empty() || owner.size() > persistence::dictation::kMaxOwnerBytes) {
    co_return std::unexpected(kDictationUnavailable);
  }
  auto loading = persistence::load_native_dictation_settings(persistence_, std::move(owner));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(kDictationUnavailable);
  ResolvedSettings resolved{.settings = std::move(loaded->stored.settings), .needs_recovery = loaded->needs_recovery};
  if (const auto& identity = loaded->stored.device_identity) {
    auto refreshing = refresh_devices();
    auto listed = co_await std::move(refreshing);
    if (!listed) co_return std::unexpected(listed.error());
    // A microphone that is not listed keeps its stored id, which a take
    // then reports as disconnected.
    auto found =
        std::ranges::find(*listed, *identity, [](const ListedDevice& device) { return device.input.identity; });
    if (found != listed->end()) resolved.settings.device_id = found->device_id;
  }
  co_return resolved;
}

boost::asio::awaitable<DictationResult<domain::DictationSettings>> DictationController::update_settings(
    std::string owner, domain::DictationSettings settings) {
  if (!settings.valid()) co_return std::unexpected(kSettingsInvalid);
  std::optional<persistence::dictation::DeviceIdentity> identity;
  if (settings.device_id) {
    auto refreshing = refresh_devices();
    auto listed = co_await std::move(refreshing);
    if (!listed) co_return std::unexpected(listed.error());
    identity = identity_of(*settings.device_id);
    if (!identity) co_return std::unexpected(kChooseMicrophoneAgain);
  }
  persistence::dictation::StoredSettings stored{.settings = settings, .device_identity = identity};
  auto saving = persistence::save_dictation_settings(persistence_, std::move(owner), std::move(stored));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(kSettingsNotSaved);
  co_return settings;
}

}  // namespace vz::voice
