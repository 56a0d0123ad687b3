#include "account/account_module.hpp"

#include "account/browser_sign_in/auth_loopback.hpp"
#include "account/browser_sign_in/native_sign_in_adapters.hpp"
#include "account/hosted_service/hosted_service.hpp"
#include "account/hosted_service/hosted_service_commands.hpp"
#include "account/session/local_session.hpp"
#include "account/session/signed_in_session.hpp"
#include "account/sign_in/auth_service.hpp"
#include "account/sign_in/auth_session_commands.hpp"
#include "account/vault/session_vault.hpp"
#include "libs/core/log.hpp"
#include "platform/browser/system_browser.hpp"
#include "platform/module_context.hpp"

namespace vz::account {

namespace {

std::shared_ptr<AuthService> build_auth_service(const platform::ModuleContext& context, const AccountModule& module) {
  auto opener = platform::make_native_system_browser(context.reaper, context.blocking, *context.clock);
  return AuthService::create(
      {.api = auth_api_port(module.auth_api),
       .store = module.session_store,
       .attempts = std::make_shared<LoopbackSignInAttemptFactory>(),
       .browser = make_native_system_browser(std::move(opener), module.hosted_service->web_origin),
       .clock = std::make_shared<NativeClock>(*context.clock),
       .teardown = module.authenticated_resources},
      *context.clock, context.executor);
}

}  // namespace

boost::asio::awaitable<void> AccountModule::interrupt_account_requests() const { co_return; }

void AccountModule::register_states(platform::ModuleStates& states) const {
  states.add(authenticated_resources);
  states.add(session_commands);
  states.add(hosted_service_in_use);
  states.add(hosted_service);
  // The session is held as const by the module; bodies take the plain type
  // too (a state is found by its own type) and only read it.
  if (sign_in) states.add(std::const_pointer_cast<SessionLeases>(sign_in));
  states.add(sign_in);
  // The signed-in session of every command that acts for it.
  if (authenticated_resources)
    states.add(std::make_shared<SignedInSession>(SignedInSession{sign_in, authenticated_resources}));
}

boost::asio::awaitable<void> AccountModule::account_stage(platform::AccountStage stage) const {
  if (stage != platform::AccountStage::InterruptRequests) co_return;
  auto interrupting = interrupt_account_requests();
  co_await std::move(interrupting);
}

boost::asio::awaitable<void> AccountModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  if (stage != platform::QuitStage::Last || !auth_service) co_return;
  auto stopping = auth_service->stop();
  co_await std::move(stopping);
}

std::shared_ptr<AccountModule> AccountModule::build(const platform::ModuleContext& context, const Options& options) {
  auto module = std::make_shared<AccountModule>();
  module->session_store =
      open_session_store(options.app_data, context.clock, context.blocking, options.session_telemetry);
  HostedServiceStart hosted =
      open_hosted_service(options.persistence.database(), context.blocking, options.app_version);
  module->hosted_service = std::move(hosted.service);
  module->auth_api = VelmoraAuthApi::production(module->hosted_service, options.auth_failures);
  module->authenticated_resources = std::make_shared<AuthenticatedResources>();
  if (module->auth_api) {
    module->auth_service = build_auth_service(context, *module);
    module->auth_service->start_restore();
  }
  HostedServiceInUse in_use;
  if (module->hosted_service) in_use.settings = module->hosted_service->settings;
  if (hosted.notice) in_use.start_notice = std::string(hosted.notice->message);
  module->hosted_service_in_use = std::make_shared<const HostedServiceInUse>(std::move(in_use));
  module->session_commands = std::make_shared<AuthSessionCommands>(AuthSessionCommands{module->auth_service, {}});
  // With a hosted service, account work needs its signed-in session.
  if (module->auth_service) {
    module->sign_in = module->auth_service;
    return module;
  }
  module->sign_in = LocalSession::create();
  core::log_info("auth.local_session", {{"user", kLocalUserId}});
  return module;
}

}  // namespace vz::account
