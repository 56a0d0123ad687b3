#pragma once

// The window's commands on the signed-in user's dictation settings:
//
//   read_dictation_settings    {request: {supportedSchemaVersion}}            -> DictationSettings
//   update_dictation_settings  {request: {supportedSchemaVersion, settings}}  -> DictationSettings
//
// In order: the caller must be the main window (the dispatcher's check);
// the schema version 1 ("unsupported_schema" otherwise); an effect of the
// signed-in session, held until the answer; the signed-in user's id as the
// owner. The controller's sentences are answered as invalid_request. A
// read never shows the recovery flag: a document that cannot be used reads
// as the defaults.
//
// Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/voice/dictation_settings.hpp"
#include "libs/core/json/described.hpp"

namespace vz::account {
struct SignedInSession;
}

namespace vz::voice {

class DictationController;

struct ReadDictationSettingsRequest {
  std::uint16_t supported_schema_version = 0;
};
VZ_DESCRIBED(ReadDictationSettingsRequest);

struct UpdateDictationSettingsRequest {
  std::uint16_t supported_schema_version = 0;
  domain::DictationSettings settings;
};
VZ_DESCRIBED(UpdateDictationSettingsRequest);

boost::asio::awaitable<std::expected<domain::DictationSettings, domain::CommandFailure>> read_dictation_settings_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    ReadDictationSettingsRequest request);

boost::asio::awaitable<std::expected<domain::DictationSettings, domain::CommandFailure>> update_dictation_settings_body(
    std::shared_ptr<account::SignedInSession> session, std::shared_ptr<DictationController> dictation,
    UpdateDictationSettingsRequest request);

}  // namespace vz::voice
