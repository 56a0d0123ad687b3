#include "account/account_module.hpp"

#include "account/local_session.hpp"
#include "account/session_vault.hpp"
#include "libs/core/log.hpp"
#include "platform/module_context.hpp"

namespace vz::account {

boost::asio::awaitable<void> AccountModule::interrupt_account_requests() const { co_return; }

std::shared_ptr<AccountModule> AccountModule::build(const platform::ModuleContext& context,
                                                   const std::filesystem::path& app_data) {
  auto module = std::make_shared<AccountModule>();
  module->session_vault = open_session_vault(app_data, context.clock, context.blocking);
  module->authenticated_resources = std::make_shared<AuthenticatedResources>();
  module->sign_in = LocalSession::create();
  core::log_info("auth.local_session", {{"user", kLocalUserId}});
  return module;
}

}  // namespace vz::account
