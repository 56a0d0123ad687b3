#pragma once

// The error kinds and status rules that the persona's hosted calls share:
// the live voice session, the persona's call review and the persona prompt.
//
//   401 Unauthorized, 402 InsufficientCredits, 429 RateLimited,
//   503 NotConfigured, 400 NotConfigured when its JSON body's code is
//   "VAL_VALIDATION_ERROR" (InvalidResponse otherwise), every other 5xx
//   Unavailable, any other status InvalidResponse.
//
// An exchange whose certificate was refused is Untrusted. A 2xx answer
// whose body broke off is Unavailable; one whose headers or
// size broke the rules is InvalidResponse, and so is an answer that is not
// one JSON object typed "application/json". Kinds carry nothing of the
// token, the request or the answer.
//
// The window hears of a failed voice call as:
//   Unauthorized         auth_required           "Sign in to talk to Tavren."
//   InsufficientCredits  insufficient_credits    "Add credits to talk to Tavren."
//   RateLimited          voice_rate_limited      "Too many voice sessions. Try again in a minute."
//   NotConfigured        voice_not_configured    "Voice is not available right now."
//   Unavailable          voice_unavailable       "Velmora could not be reached. Try again."
//   Untrusted            voice_unavailable       the sentence of a refused certificate
//   InvalidResponse      voice_response_invalid  "Velmora returned an invalid voice response."
//
// Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>

#include "account/hosted_service/auth_api.hpp"
#include "account/hosted_service/hosted_json.hpp"
#include "domain/app_error.hpp"

namespace vz::hosted {

enum class VoiceApiError : std::uint8_t {
  Unauthorized,
  InsufficientCredits,
  RateLimited,
  NotConfigured,
  Unavailable,
  InvalidResponse,  // also input refused before anything is sent
  Untrusted,        // the service's certificate was refused, so nothing was sent
};

// The kind a status outside 200 to 299 stands for; `answer` is the
// finished error answer, none when its body could not be finished.
VoiceApiError voice_status_error(std::uint16_t status, const account::FinishedResponse* answer);

// The JSON object of a 2xx answer, or the kind the exchange ended with.
std::expected<account::WipedJson, VoiceApiError> voice_answer_object(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched);

// The answer to the window for a failed voice call to the service.
domain::CommandError voice_error(VoiceApiError error);

}  // namespace vz::hosted
