#pragma once

// The window's commands on the hosted service's account features:
//
//   credits_balance    no argument       -> the CreditBalance
//   autopilot_next     {request}         -> the next AutopilotDecision
//   cancel_autopilot   {request}         -> null
//
// Each acts for the signed-in session under an EntitledCommand with one
// effect held until it answers, so a sign-out waits for it. Without a
// hosted service each answers hosted_service_not_configured. Refusals of
// their own:
//   unsupported_schema  "This state was written by a newer Velmora build."
//   invalid_request     "The Auto request is invalid."
//   invalid_request     "The Auto request does not match this Agent."
//   invalid_request     "The terminal request is invalid."
//   autopilot_stale_request  "That Auto request is no longer active."
//   autopilot_turn_limit     "Auto reached its turn limit."
//   autopilot_cancelled      "Auto was cancelled."
//   auth_required       "Sign in to use Auto." / "Sign in to continue."
//   insufficient_credits     "Add credits to continue Auto."
//   autopilot_unavailable    "Auto is temporarily unavailable. Try again."
//   autopilot_response_invalid  "Velmora returned an invalid Auto response."
//   credits_unavailable      "Credits are temporarily unavailable. Try again."
//   credits_response_invalid "Velmora returned an invalid credits response."
// besides the sign-in errors of the effect and the Agent lookup's.
//
// Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/shell/auth_command_error.hpp"
#include "hosted/autopilot_request.hpp"
#include "hosted/credit_balance.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"

namespace vz::account {
class BearerTokenSource;
struct SignedInSession;
}  // namespace vz::account
namespace vz::persistence {
class PersistenceService;
}
namespace vz::terminals {
class TerminalManager;
}

namespace vz::hosted {

class AutopilotController;
class VelmoraBearerApi;

// The bearer client of this run and where its tokens come from; both none
// without a hosted service.
struct BearerHandle {
  std::shared_ptr<const VelmoraBearerApi> api;
  std::shared_ptr<account::BearerTokenSource> tokens;

  bool configured() const { return api != nullptr && tokens != nullptr; }
};

using domain::kHostedServiceNotConfigured;

struct AutopilotCommandRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
  core::Uuid pane_id;
  core::Uuid session_id;
  core::Uuid run_id;
  std::uint16_t generation = 0;
  AutopilotNextRequest turn;
};
VZ_DESCRIBED(AutopilotCommandRequest);

struct CancelAutopilotRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid agent_id;
  core::Uuid pane_id;
  core::Uuid session_id;
  core::Uuid run_id;
  std::uint16_t generation = 0;
};
VZ_DESCRIBED(CancelAutopilotRequest);

boost::asio::awaitable<std::expected<CreditBalance, domain::CommandFailure>> credits_balance_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session);

// The Agent's terminal must be the pane's managed one; the request is
// registered, its turn count checked, and the service asked while nothing
// is locked; a cancel or a newer request ends the wait at once.
boost::asio::awaitable<std::expected<AutopilotDecision, domain::CommandFailure>> autopilot_next_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<terminals::TerminalManager> manager,
    std::shared_ptr<AutopilotController> controller, AutopilotCommandRequest request);

boost::asio::awaitable<std::expected<std::monostate, domain::CommandFailure>> cancel_autopilot_body(
    std::shared_ptr<BearerHandle> bearer, std::shared_ptr<account::SignedInSession> session,
    std::shared_ptr<AutopilotController> controller, CancelAutopilotRequest request);

}  // namespace vz::hosted
