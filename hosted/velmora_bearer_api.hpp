#pragma once

// The client of the hosted service calls made for the signed-in user with
// the sign-in session's access token:
//
//   credit_balance  GET  /credits/balance   20 s (the shared client's bound)
//   autopilot_next  POST /autopilot/next    90 s
//
// Each operation takes one access token by value and wipes it when it ends,
// whatever the outcome; the token goes only into the `authorization` header
// ("Bearer " and the token), a secret text that nothing logs. An empty
// token is refused before anything is sent. The client holds no token and
// no per-user state: callers get tokens from the sign-in service through
// the retry of bearer_retry.hpp. Nothing is retried here.
//
// Immutable once built; any number of calls at once from any task. The
// credits read shares the sign-in client's connections; Auto, whose answer
// may take up to 90 seconds, has a client of its own.

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "account/auth_api.hpp"
#include "hosted/autopilot_request.hpp"
#include "hosted/credit_balance.hpp"
#include "libs/core/secret_text.hpp"

namespace vz::core {
class BlockingPool;
}
namespace vz::account {
struct HostedService;
}

namespace vz::hosted {

inline constexpr std::chrono::milliseconds kAutopilotRequestTimeout{90'000};

class VelmoraBearerApi {
 public:
  // The client of the hosted service this run uses; none without one.
  // False when its origin, its certificate file or its clients cannot be
  // built. Blocks (the certificate file).
  static std::expected<std::shared_ptr<const VelmoraBearerApi>, std::monostate> production(
      const std::shared_ptr<const account::HostedService>& service, core::BlockingPool& pool,
      std::string_view app_version);

  // `origin` must be what `parse_origin` accepts.
  VelmoraBearerApi(account::HostedClient client, account::HostedClient autopilot_client, account::WebUrl origin);

  boost::asio::awaitable<std::expected<CreditBalance, CreditBalanceError>> credit_balance(
      core::SecretText access_token) const;
  boost::asio::awaitable<std::expected<AutopilotDecision, AutopilotApiError>> autopilot_next(
      core::SecretText access_token, const AutopilotNextRequest& request) const;

 private:
  account::HostedClient client_;
  account::HostedClient autopilot_client_;
  account::WebUrl origin_;
};

}  // namespace vz::hosted
