#include "app/shell_quit_stages.hpp"

#include "app/app_modules.hpp"
#include "app/app_state.hpp"
#include "app/shell/app_handle.hpp"
#include "app/telemetry/hub.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "libs/core/blocking_pool.hpp"
#include "libs/core/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/core/runtime.hpp"
#include "platform/app_module.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::app {
namespace {

namespace codec = core::codec;

constexpr auto kAppQuitReadyRequest =
    codec::record<AppQuitReadyRequest>("struct AppQuitReadyRequest", {.positional = codec::Positional::Allowed},
                                       codec::field("schemaVersion", &AppQuitReadyRequest::schema_version),
                                       codec::field("token", &AppQuitReadyRequest::token));

}  // namespace

void ShellQuitStages::refuse_new_sessions() {
  if (auto manager = state_.registered<terminals::TerminalManager>()) manager->mark_quitting();
}

bool ShellQuitStages::announce(const core::Uuid& token, AppExitIntent intent) {
  if (!app_.webview_window("main")) return false;
  const core::Json payload{{"schemaVersion", 1}, {"token", token.to_string()}, {"intent", name(intent)}};
  return app_.emit_to("main", kPrepareQuitEvent, payload).has_value();
}

boost::asio::awaitable<void> ShellQuitStages::record_lifecycle(AppExitIntent) {
  // The clean lifecycle record ("app-lifecycle") is written here once the
  // feature documents store exists; the next start then reads it.
  co_return;
}

boost::asio::awaitable<void> ShellQuitStages::prepare_terminals(AppExitIntent) {
  // Without a terminal manager nothing runs in a terminal: nothing ended,
  // nothing kept.
  core::log_info("quit.terminals_prepared", {{"ended", 0}, {"kept", 0}});
  co_return;
}

boost::asio::awaitable<void> ShellQuitStages::teardown() { co_await quit_teardown(state_, app_); }

boost::asio::awaitable<void> quit_teardown(AppState& state, shell::AppHandle&) {
  // Task execution, the companion link and the modules' account work are
  // stopped here, in that order, as they are built. Then the modules' early
  // quit steps: a persona call review ends, the attachment folders of
  // terminals no longer held go, chat attachments staged but never sent,
  // and the routine scheduler stops (its routine turns ended, their
  // receipts settled), before the chats' work ends. Then, on the blocking pool, keep-alive (once built) and the crash
  // reports still queued. Last, as they may wait for engine programs to
  // end, the modules' last quit steps: memory reflection, the mail wake
  // loop and the chat service's work stop.
  auto modules = state.registered<AppModules>();
  if (modules) {
    auto quitting = modules->quit_stage(platform::QuitStage::Early, state.blocking_pool());
    co_await std::move(quitting);
  }
  co_await core::run_blocking(state.blocking_pool(), [&state] {
    const telemetry::Hub& hub = state.telemetry_hub();
    if (hub.is_usable()) hub.flush(telemetry::kFlushBound);
  });
  if (modules) {
    auto quitting = modules->quit_stage(platform::QuitStage::Last, state.blocking_pool());
    co_await std::move(quitting);
  }
}

}  // namespace vz::app

namespace vz::app {

VZ_DESCRIBE(kAppQuitReadyRequest)

std::expected<AppQuitReadyRequest, core::JsonError> read_app_quit_ready_request(const core::Json& value,
                                                                                const std::string& path) {
  return kAppQuitReadyRequest.read(value, path);
}

std::expected<void, domain::CommandError> app_quit_ready(std::shared_ptr<QuitCoordinator> coordinator,
                                                         AppQuitReadyRequest request) {
  if (request.schema_version != 1) {
    return std::unexpected(
        domain::CommandError{"unsupported_schema", "This state was written by a newer Velmora build."});
  }
  if (request.token.is_nil())
    return std::unexpected(domain::CommandError{"invalid_request", "The quit token is invalid."});
  (void)coordinator->acknowledge(request.token);
  return {};
}

}  // namespace vz::app
