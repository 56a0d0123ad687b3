#include "account/account_module.hpp"

#include "account/local_session.hpp"
#include "libs/core/log.hpp"

namespace vz::account {

boost::asio::awaitable<void> AccountModule::interrupt_account_requests() const { co_return; }

std::shared_ptr<AccountModule> AccountModule::build() {
  auto module = std::make_shared<AccountModule>();
  module->authenticated_resources = std::make_shared<AuthenticatedResources>();
  module->sign_in = LocalSession::create();
  core::log_info("auth.local_session", {{"user", kLocalUserId}});
  return module;
}

}  // namespace vz::account
