// The microphone commands: the availability, the device list with its
// generated names, and the permission probe.

#include <algorithm>
#include <string>

#include "voice/dictation/dictation_command_checks.hpp"
#include "voice/dictation/dictation_commands.hpp"

namespace vz::voice {

namespace {

// Names are made here, never read from the system: the transport's word
// and the position in the list, counted from 1.
DictationDeviceCatalogView catalog_view(const std::vector<ListedDevice>& devices,
                                        const std::optional<std::string>& selected) {
  DictationDeviceCatalogView view{.schema_version = 1, .devices = {}, .selected_id = std::nullopt};
  std::size_t position = 0;
  for (const ListedDevice& device : devices) {
    const platform::VoiceInputTransport transport = device.input.transport;
    // The number counts through the whole list and not per transport: a USB input followed by a
    // Bluetooth one get 1 and 2. A name can therefore change when the list does, while `id` is
    // what identifies the device.
    view.devices.push_back(
        {.id = device.device_id,
         .name = std::string(platform::label(transport)) + " microphone " + std::to_string(++position),
         .is_bluetooth = transport == platform::VoiceInputTransport::Bluetooth});
  }
  // Settings keep the stored id of a microphone that is missing. Passing it on would name an entry
  // the list does not have, so the selection is left empty in that case.
  const bool listed = selected && std::ranges::any_of(devices, [&](const ListedDevice& device) {
                        return device.device_id == *selected;
                      });
  if (listed) view.selected_id = selected;
  return view;
}

}  // namespace

boost::asio::awaitable<DictationReply<DictationAvailabilityView>> read_dictation_availability_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    DictationReadRequest request) {
  // Checked before the controller is asked, so a refused caller learns nothing about the
  // microphone. The owner used below comes from this entitlement and not from the request.
  auto entitling = entitle_dictation_user(*session, request.supported_schema_version);
  auto entitled = co_await std::move(entitling);
  if (!entitled) co_return std::unexpected(std::move(entitled.error()));
  auto answering = dictation->availability(entitled->second);
  co_return availability_view(co_await std::move(answering));
}

boost::asio::awaitable<DictationReply<DictationDeviceCatalogView>> list_dictation_input_devices_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    DictationReadRequest request) {
  auto entitling = entitle_dictation_user(*session, request.supported_schema_version);
  auto entitled = co_await std::move(entitling);
  if (!entitled) co_return std::unexpected(std::move(entitled.error()));
  // The settings are resolved before the list is read. Both steps use the same controller and so
  // the same table of ids, which is why the selected id can be found in the list. A microphone
  // that changes its endpoint between the two steps gets a new id, and the catalog then shows no
  // selection.
  auto resolving = dictation->resolved_settings(entitled->second);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(dictation_refusal(resolved.error()));
  auto refreshing = dictation->refresh_devices();
  auto devices = co_await std::move(refreshing);
  if (!devices) co_return std::unexpected(dictation_refusal(devices.error()));
  co_return catalog_view(*devices, resolved->settings.device_id);
}

boost::asio::awaitable<DictationReply<DictationAvailabilityView>> request_dictation_permission_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    DictationTakeRequest request) {
  // This command does not go through `entitle_dictation_user`, so it checks the schema version
  // itself, before the session is touched.
  if (request.supported_schema_version != 1) co_return std::unexpected(unsupported_dictation_schema());
  // The id is handed on to the controller along with the pending request, so a nil one is turned
  // away before a probe can begin.
  if (request.request_id.is_nil()) co_return std::unexpected(dictation_refusal(kTakeEnded));
  // The session's binding owns the request and its lease is the request's
  // authority, valid while that session is current.
  auto command = std::make_shared<account::EntitledCommand>(session->entitle());
  auto binding = command->session_binding();
  // Without a session binding there is nobody to own the request, and it is refused before the
  // system is asked for permission.
  if (!binding) co_return std::unexpected(dictation_refusal(kTakeEnded));
  // Read before the call below, which moves `command` away. The settings owner is separate from
  // the binding: the binding owns the pending request, while this name selects the settings for
  // the availability returned at the end.
  std::string settings_owner = command->user_id().value_or(std::string());
  auto requesting = dictation->request_permission(std::move(*binding), request.request_id, std::move(command),
                                                  std::move(settings_owner));
  auto answered = co_await std::move(requesting);
  // Authority that is lost while the probe runs also ends here as a refusal, because the
  // controller checks it again after the backend's answer. An availability is returned only if the
  // session was still valid at that point.
  if (!answered) co_return std::unexpected(dictation_refusal(answered.error()));
  co_return availability_view(*answered);
}

}  // namespace vz::voice
