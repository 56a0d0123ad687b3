/*
 * By default both stages finish at once, so a module overrides only those it needs.
 */
#include "platform/app_module.hpp"

namespace vz::platform {

boost::asio::awaitable<void> AppModule::account_stage(AccountStage) const { co_return; }

boost::asio::awaitable<void> AppModule::quit_stage(QuitStage, core::BlockingPool&) const { co_return; }

}  // namespace vz::platform
