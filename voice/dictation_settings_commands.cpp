/*
 * Carries out the commands that read and update an account's dictation settings. Both bodies take
 * the same path: `entitle` checks the schema version, holds the effect for the session and finds
 * the owner, then the controller does the work for that owner. Refusals from `entitle` pass
 * through unchanged, while the controller's sentences are wrapped by `refusal`. The codec records
 * tie the JSON field names to the request members.
 */
#include "voice/dictation_settings_commands.hpp"

#include "hosted/command_effect.hpp"
#include "libs/core/json_codec.hpp"
#include "voice/dictation_controller.hpp"

namespace vz::voice {

namespace {

namespace codec = core::codec;
using Failure = domain::CommandFailure;

constexpr domain::CommandError kUnsupportedSchema{"unsupported_schema",
                                                  "This state was written by a newer Velmora build."};
constexpr domain::CommandError kNoOwner{"invalid_request", "This dictation take ended or belongs to another session."};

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

// Every controller failure gets the same code, so only the sentence tells a caller what went
// wrong.
Failure refusal(domain::StaticSentence sentence) {
  return Failure(domain::CommandError{"invalid_request", sentence.text()});
}

// The held effect and its owner, or the refusal of steps 2 to 4.
boost::asio::awaitable<std::expected<std::pair<hosted::Entitled, std::string>, Failure>> entitle(
    const account::SignedInSession& session, std::uint16_t schema_version) {
  // Comes first, so a request with a version other than 1 is refused before any effect is held.
  if (schema_version != 1) co_return std::unexpected(Failure(kUnsupportedSchema));
  auto holding = hosted::hold_effect(session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));
  // The owner comes from the held command and not from the request, so a caller cannot name
  // another account.
  std::optional<std::string> owner = held->command.user_id();
  if (!owner) co_return std::unexpected(Failure(kNoOwner));
  // The effect travels with the owner, and the bodies keep the pair in a local, so it stays held
  // until the controller has answered.
  co_return std::pair{std::move(*held), std::move(*owner)};
}

}  // namespace

VZ_DESCRIBE(kReadRequest)
VZ_DESCRIBE(kUpdateRequest)

boost::asio::awaitable<std::expected<domain::DictationSettings, Failure>> read_dictation_settings_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    ReadDictationSettingsRequest request) {
  auto entitling = entitle(*session, request.supported_schema_version);
  auto entitled = co_await std::move(entitling);
  if (!entitled) co_return std::unexpected(std::move(entitled.error()));
  auto resolving = dictation->resolved_settings(entitled->second);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(refusal(resolved.error()));
  // Only the settings go back. When the stored document could not be used, these are the defaults,
  // and the recovery flag is not passed on.
  co_return std::move(resolved->settings);
}

boost::asio::awaitable<std::expected<domain::DictationSettings, Failure>> update_dictation_settings_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    UpdateDictationSettingsRequest request) {
  auto entitling = entitle(*session, request.supported_schema_version);
  auto entitled = co_await std::move(entitling);
  if (!entitled) co_return std::unexpected(std::move(entitled.error()));
  auto updating = dictation->update_settings(entitled->second, std::move(request.settings));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(refusal(updated.error()));
  co_return std::move(*updated);
}

}  // namespace vz::voice
