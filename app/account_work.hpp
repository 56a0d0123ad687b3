#pragma once

// What the account module reaches of the modules built after it, attached
// once the table is built (app_modules.cpp): the services whose account
// work the sign-out teardown stops, in its order, and what the session
// commands start, cancel and report. A service this build does not have
// stays empty and its step is skipped.
//
// The attached work holds the modules weakly: the account module is one of
// them. Main thread, inside the setup step, before the states are
// registered.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/session/authenticated_resources.hpp"
#include "libs/core/uuid.hpp"

namespace vz::platform {
class PersistentTerminalBackend;
}
namespace vz::terminals {
class TerminalManager;
}

namespace vz::app {

class AppState;
struct AppModules;

void attach_account_work(AppState& state, const std::shared_ptr<AppModules>& modules);

// Ends the listed terminals one after another while, beside them, the
// terminal host (when the manager has one) ends every session it holds. A
// listed terminal that is already gone counts as ended.
boost::asio::awaitable<account::TerminalsEnded> end_terminals_for_auth_loss(terminals::TerminalManager& manager,
                                                                            std::vector<core::Uuid> ids);

}  // namespace vz::app
