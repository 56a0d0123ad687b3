/*
 * Turns the outcome of a hosted voice call into its JSON object or one error kind, and an error
 * kind into the code and sentence for the window. An exchange enters at voice_answer_object, which
 * consults voice_status_error only when the status is not a success. Checks of the object's own
 * members are left to the caller. No state is kept between calls.
 */
#include "hosted/voice_answers.hpp"

#include "domain/shell/auth_user.hpp"

namespace vz::hosted {

VoiceApiError voice_status_error(std::uint16_t status, const account::FinishedResponse* answer) {
  switch (status) {
    case 401:
      return VoiceApiError::Unauthorized;
    case 402:
      return VoiceApiError::InsufficientCredits;
    case 429:
      return VoiceApiError::RateLimited;
    case 503:
      return VoiceApiError::NotConfigured;
    case 400:
      // A 400 whose body could not be finished comes with a null `answer`, so the pointer is
      // tested before the code is read.
      return answer != nullptr && account::error_code(*answer) == account::ServiceErrorCode::ValValidationError
                 ? VoiceApiError::NotConfigured
                 : VoiceApiError::InvalidResponse;
    default:
      break;
  }
  // 503 has already returned, so 500 or 502 gives Unavailable here, while 404 or 302 gives
  // InvalidResponse.
  return status >= 500 && status <= 599 ? VoiceApiError::Unavailable : VoiceApiError::InvalidResponse;
}

std::expected<account::WipedJson, VoiceApiError> voice_answer_object(
    std::expected<account::FinishedResponse, account::ResponseFailure> fetched) {
  // A failed exchange may still carry a status. It is judged before the failure itself, so a 401
  // with a broken body stays Unauthorized instead of becoming Unavailable.
  const std::optional<std::uint16_t> status = fetched ? std::optional(fetched->status) : fetched.error().status;
  if (!status) {
    return std::unexpected(fetched.error().kind == account::FinishFailure::Untrusted ? VoiceApiError::Untrusted
                                                                                     : VoiceApiError::Unavailable);
  }
  if (!account::success_status(*status))
    return std::unexpected(voice_status_error(*status, fetched ? &*fetched : nullptr));
  if (!fetched) {
    return std::unexpected(fetched.error().kind == account::FinishFailure::ReadFailed ? VoiceApiError::Unavailable
                                                                                      : VoiceApiError::InvalidResponse);
  }
  auto object = account::answer_object(*fetched);
  if (!object) return std::unexpected(VoiceApiError::InvalidResponse);
  return std::move(*object);
}

domain::CommandError voice_error(VoiceApiError error) {
  switch (error) {
    case VoiceApiError::Unauthorized:
      return {"auth_required", "Sign in to talk to Tavren."};
    case VoiceApiError::InsufficientCredits:
      return {"insufficient_credits", "Add credits to talk to Tavren."};
    case VoiceApiError::RateLimited:
      return {"voice_rate_limited", "Too many voice sessions. Try again in a minute."};
    case VoiceApiError::NotConfigured:
      return {"voice_not_configured", "Voice is not available right now."};
    case VoiceApiError::Unavailable:
      return {"voice_unavailable", "Velmora could not be reached. Try again."};
    case VoiceApiError::Untrusted:
      return {"voice_unavailable", domain::kCertificateUntrustedSentence};
    case VoiceApiError::InvalidResponse:
      break;
  }
  return {"voice_response_invalid", "Velmora returned an invalid voice response."};
}

}  // namespace vz::hosted
