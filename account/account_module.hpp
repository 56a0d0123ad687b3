#pragma once

// The account module: the sign-in runtime of the desktop program. Without a
// hosted service the person at the machine has a session of their own
// ("auth.local_session" is logged as it is made), through the same
// account-scoped resources and their effect gate as a hosted one; with one,
// the sign-in service issues the leases and account work needs its
// signed-in session. The resources are the sign-in service's teardown.
// It opens the store that keeps the sign-in session
// (account/vault/session_vault.hpp), reads the hosted service setting once and,
// when one is set and usable, builds the client of that service
// (account/hosted_service/hosted_service.hpp) without contacting it, and the sign-in
// service over that client, the loopback listener, the desktop's browser
// and the session store, whose stored session it starts restoring at once.
// Without a hosted service it starts no work of its own.

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "account/hosted_service/velmora_auth_api.hpp"
#include "account/session/authenticated_resources.hpp"
#include "account/session/session_lease.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"

namespace vz::platform {
struct ModuleContext;
}  // namespace vz::platform

namespace vz::account {

class AuthService;
struct AuthSessionCommands;
class AuthSessionStore;
class SessionStoreTelemetry;
struct HostedService;
struct HostedServiceInUse;

struct AccountModule final : platform::AppModule {
  std::shared_ptr<AuthenticatedResources> authenticated_resources;
  std::shared_ptr<const SessionLeases> sign_in;
  // Where the sign-in session is kept; chosen at start-up.
  std::shared_ptr<AuthSessionStore> session_store;
  // The hosted service of this run; none: the local session only.
  std::shared_ptr<const HostedService> hosted_service;
  std::shared_ptr<const HostedServiceInUse> hosted_service_in_use;
  // The sign-in client of that service; none without one.
  std::shared_ptr<const VelmoraAuthApi> auth_api;
  // The sign-in service of the hosted service; none: the local session only.
  std::shared_ptr<AuthService> auth_service;
  // What the window's session commands take; its hooks are attached by the
  // composition root once the services they reach are built.
  std::shared_ptr<AuthSessionCommands> session_commands;

  // The account's own requests in flight end (the first part of sign-out).
  // Dictation and persona reflection join here as they are built; until
  // then it completes at once (the Vocalyn import and voice creation are
  // interrupted in the voice module's own stage). Auto's
  // requests end in the hosted module's own stage.
  boost::asio::awaitable<void> interrupt_account_requests() const;

  // The resources, the session's leases and the signed-in session that
  // commands act for.
  void register_states(platform::ModuleStates& states) const override;
  // InterruptRequests: the account's own requests end.
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  // Last: the sign-in service's tasks end.
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  struct Options {
    std::filesystem::path app_data;
    persistence::PersistenceService persistence;
    std::string app_version;
    // Where the sign-in client's failed account reads are reported.
    AuthReadReporter auth_failures = {};
    // Where the session store reports its failures (crash telemetry).
    std::shared_ptr<SessionStoreTelemetry> session_telemetry;
  };
  static std::shared_ptr<AccountModule> build(const platform::ModuleContext& context, const Options& options);
};

}  // namespace vz::account
