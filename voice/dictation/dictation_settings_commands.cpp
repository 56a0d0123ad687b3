/*
 * Decodes the window's two dictation settings requests and answers them through the controller.
 * Both bodies take the same path: entitle the caller with the request's schema version, pass the
 * entitled user's id to the controller as owner, and turn a refused sentence into a command
 * failure. Nothing reaches the controller unless the entitlement succeeded.
 */
#include "voice/dictation/dictation_settings_commands.hpp"

#include "libs/core/json/json_codec.hpp"
#include "voice/dictation/dictation_command_checks.hpp"
#include "voice/dictation/dictation_controller.hpp"

namespace vz::voice {

namespace {

namespace codec = core::codec;
using Failure = domain::CommandFailure;

// Reading and writing both go to the domain's own functions, so the settings' JSON form and its
// checks are kept in one place.
constexpr auto kSettings = codec::custom<domain::DictationSettings>(
    [](const core::Json& value, const std::string& path) { return domain::read_dictation_settings(value, path); },
    [](const domain::DictationSettings& settings) { return domain::to_json(settings); });

constexpr auto kReadRequest = codec::record<ReadDictationSettingsRequest>(
    "ReadDictationSettingsRequest",
    codec::field("supportedSchemaVersion", &ReadDictationSettingsRequest::supported_schema_version));

constexpr auto kUpdateRequest = codec::record<UpdateDictationSettingsRequest>(
    "UpdateDictationSettingsRequest",
    codec::field("supportedSchemaVersion", &UpdateDictationSettingsRequest::supported_schema_version),
    codec::field("settings", &UpdateDictationSettingsRequest::settings, kSettings));

}  // namespace

VZ_DESCRIBE(kReadRequest)
VZ_DESCRIBE(kUpdateRequest)

boost::asio::awaitable<std::expected<domain::DictationSettings, Failure>> read_dictation_settings_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    ReadDictationSettingsRequest request) {
  // `entitled` stays in the coroutine's frame until the answer is returned, so what the
  // entitlement holds covers the controller's work too.
  auto entitling = entitle_dictation_user(*session, request.supported_schema_version);
  auto entitled = co_await std::move(entitling);
  if (!entitled) co_return std::unexpected(std::move(entitled.error()));
  // When a microphone identity is stored, this also lists the devices, so a read can fail on the
  // listing even though the document loaded.
  auto resolving = dictation->resolved_settings(entitled->second);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(dictation_refusal(resolved.error()));
  co_return std::move(resolved->settings);
}

boost::asio::awaitable<std::expected<domain::DictationSettings, Failure>> update_dictation_settings_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    UpdateDictationSettingsRequest request) {
  auto entitling = entitle_dictation_user(*session, request.supported_schema_version);
  auto entitled = co_await std::move(entitling);
  if (!entitled) co_return std::unexpected(std::move(entitled.error()));
  // On success the answer is the settings as handed in, returned only after the save. A chosen
  // microphone that can no longer be identified refuses the whole update, and nothing is stored.
  auto updating = dictation->update_settings(entitled->second, std::move(request.settings));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(dictation_refusal(updated.error()));
  co_return std::move(*updated);
}

}  // namespace vz::voice
