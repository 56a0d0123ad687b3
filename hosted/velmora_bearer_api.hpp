#pragma once

// The client of the hosted service calls made for the signed-in user with
// the sign-in session's access token:
//
//   credit_balance       GET  /credits/balance             20 s (the shared client's bound)
//   autopilot_next       POST /autopilot/next              90 s
//   voice_live_session   POST /voice/live/session          20 s
//   voice_resolve_work   POST /voice/tavren/resolve-work    2 s
//   tavren_reflection    POST /voice/chat                  30 s
//   voice_tavren_prompt  POST /voice/tavren/prompt         60 s
//   transcription_upload POST /transcription/audio         40 s for the whole exchange
//
// and the live socket's address and upgrade request, which send nothing.
// The upload alone hands its answer to the caller's sink as it arrives, so
// that the caller bounds the wait for the head and for the body itself.
//
// Each operation takes one access token by value and wipes it when it ends,
// whatever the outcome; the token goes only into the `authorization` header
// ("Bearer " and the token), a secret text that nothing logs. An empty
// token is refused before anything is sent. The client holds no token and
// no per-user state: callers get tokens from the sign-in service through
// the retry of bearer_retry.hpp. Nothing is retried here.
//
// Immutable once built; any number of calls at once from any task. The
// credits read and the live session share the sign-in client's
// connections; each endpoint with a bound of its own has a client of its
// own.

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "account/hosted_service/auth_api.hpp"
#include "hosted/autopilot_request.hpp"
#include "hosted/credit_balance.hpp"
#include "hosted/tavren_prompt.hpp"
#include "hosted/voice_live_session.hpp"
#include "hosted/work_resolution.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::core {
class BlockingPool;
}
namespace vz::account {
struct HostedService;
}

namespace vz::hosted {

inline constexpr std::chrono::milliseconds kAutopilotRequestTimeout{90'000};
inline constexpr std::chrono::milliseconds kWorkLookupTimeout{2'000};
inline constexpr std::chrono::milliseconds kReviewTimeout{30'000};
inline constexpr std::chrono::milliseconds kPromptTimeout{60'000};
// 20 s to the answer's head and 20 s more for its body.
inline constexpr std::chrono::milliseconds kTranscriptionExchangeTimeout{40'000};

// The clients of the bearer calls, one per time bound.
struct BearerClients {
  account::HostedClient standard;  // the shared 20 s
  account::HostedClient autopilot;
  account::HostedClient work_lookup;
  account::HostedClient review;
  account::HostedClient prompt;
  account::HostedClient transcription;
  // The authorities trusted besides the system's (PEM, may be empty), for
  // the live socket, whose TLS is not the clients'.
  std::string extra_trust_pem;

  // `standard` with clients of `settings` for the other bounds (its own
  // total time-out is not used); none when one cannot be built.
  static std::expected<BearerClients, std::monostate> build(account::HostedClient standard,
                                                            account::HostedClientSettings settings,
                                                            core::BlockingPool& pool);
};

class VelmoraBearerApi {
 public:
  // The client of the hosted service this run uses; none without one.
  // False when its origin, its certificate file or its clients cannot be
  // built. Blocks (the certificate file).
  static std::expected<std::shared_ptr<const VelmoraBearerApi>, std::monostate> production(
      const std::shared_ptr<const account::HostedService>& service, core::BlockingPool& pool,
      std::string_view app_version);

  // `origin` must be what `parse_origin` accepts.
  VelmoraBearerApi(BearerClients clients, core::WebUrl origin);

  boost::asio::awaitable<std::expected<CreditBalance, CreditBalanceError>> credit_balance(
      core::SecretText access_token) const;
  boost::asio::awaitable<std::expected<AutopilotDecision, AutopilotApiError>> autopilot_next(
      core::SecretText access_token, const AutopilotNextRequest& request) const;

  boost::asio::awaitable<std::expected<VoiceLiveSession, VoiceApiError>> voice_live_session(
      core::SecretText access_token) const;
  std::expected<std::string, VoiceApiError> voice_live_websocket_url() const;
  // The socket's handshake for `ticket`, with a fresh key; InvalidResponse
  // for an empty token, a malformed ticket or a header value holding a
  // control character other than tab.
  std::expected<VoiceLiveUpgradeRequest, VoiceApiError> voice_live_upgrade_request(std::string_view access_token,
                                                                                   std::string_view ticket) const;
  // What the live socket's TLS trusts besides the system's authorities.
  const std::string& live_trust_pem() const { return clients_.extra_trust_pem; }
  boost::asio::awaitable<std::expected<WorkResolutionResponse, WorkResolutionError>> voice_resolve_work(
      core::SecretText access_token, const WorkResolutionRequest& request) const;
  // The reply text exactly as the service wrote it.
  boost::asio::awaitable<std::expected<std::string, VoiceApiError>> tavren_reflection(core::SecretText access_token,
                                                                                      std::string input) const;
  boost::asio::awaitable<std::expected<VoiceTavrenPromptResponse, VoiceApiError>> voice_tavren_prompt(
      core::SecretText access_token, const VoiceTavrenPromptRequest& request) const;
  // Posts `form`, a multipart form under `boundary`, and pushes the answer
  // into `sink` as it arrives (the head first). The token is wiped before
  // anything is sent; an empty one is refused as NotSent, with nothing
  // sent. `sink` must outlive the call.
  boost::asio::awaitable<std::expected<void, platform::HttpExchangeFailure>> transcription_upload(
      core::SecretText access_token, std::string boundary, core::SecretText form,
      platform::HttpResponseSink& sink) const;

 private:
  BearerClients clients_;
  core::WebUrl origin_;
};

}  // namespace vz::hosted
