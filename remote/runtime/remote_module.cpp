/*
 * Builds the remote service and its host and passes the application's lifecycle on to them.
 * `build` sets both pointers, which the other methods use without a check, so a module has to come
 * from there before it is registered or started. The account and quit hooks each act on a single
 * stage and let the others pass.
 */
#include "remote/runtime/remote_module.hpp"

#include <utility>

#include "libs/core/log.hpp"
#include "platform/module_context.hpp"
#include "platform/vault/credential_vault_linux.hpp"
#include "remote/runtime/app_host.hpp"
#include "remote/runtime/remote_service.hpp"

namespace vz::remote {
namespace {

// Does not fail: when the native vault cannot be opened, the error's code is logged and the
// fallback takes its place, so `build` still returns a complete module.
std::shared_ptr<platform::CredentialVault> open_remote_vault(const platform::ModuleContext& context,
                                                             const std::filesystem::path& app_data) {
  auto vault = platform::NativeCredentialVault::open(app_data, context.clock, context.blocking);
  if (vault) return *vault;
  core::log_warn("remote.credential_vault_unavailable", {{"error", core::code(vault.error())}});
  return std::make_shared<platform::FallbackCredentialVault>();
}

}  // namespace

void RemoteModule::register_states(platform::ModuleStates& states) const {
  states.add(service);
  states.add(host);
}

boost::asio::awaitable<void> RemoteModule::account_stage(platform::AccountStage stage) const {
  // Revoking is done before the coroutine finishes, so whoever awaits this stage continues with
  // the authorities already revoked.
  if (stage == platform::AccountStage::InterruptRequests) service->authorities().revoke();
  co_return;
}

void RemoteModule::start(const boost::asio::any_io_executor& executor) const {
  // Hands over the shared pointers themselves, not this module.
  RemoteService::start(service, executor, host);
}

boost::asio::awaitable<void> RemoteModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  // `stop` is called directly on the awaiting thread; the blocking pool is not needed.
  if (stage == platform::QuitStage::StopLink) service->stop();
  co_return;
}

std::shared_ptr<RemoteModule> RemoteModule::build(const platform::ModuleContext& context, const Options& options) {
  auto module = std::make_shared<RemoteModule>();
  module->service = std::make_shared<RemoteService>(RemoteService::Parts{
      .vault = open_remote_vault(context, options.app_data), .hosted = options.hosted, .clock = context.clock});
  // The blocking pool is passed by address, so it must outlive the host's use of it; the shared
  // pointers among the options are copied, and the host shares their ownership.
  module->host = std::make_shared<AppHost>(AppHost::Parts{.session = options.session,
                                                          .tokens = options.tokens,
                                                          .desktop = {.chat = options.chat,
                                                                      .app_version = options.app_version,
                                                                      .resources = options.resources,
                                                                      .admission = options.admission,
                                                                      .home = options.home,
                                                                      .blocking = &context.blocking,
                                                                      .save_fence = options.save_fence,
                                                                      .changes = options.changes}});
  return module;
}

}  // namespace vz::remote
