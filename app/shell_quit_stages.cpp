#include "app/shell_quit_stages.hpp"

#include "app/app_modules.hpp"
#include "app/app_state.hpp"
#include "app/shell/app_handle.hpp"
#include "app/telemetry/hub.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "libs/core/deadline.hpp"
#include "libs/core/blocking_pool.hpp"
#include "libs/core/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/core/runtime.hpp"
#include "libs/pty_host/host_discovery.hpp"
#include "persistence/app_lifecycle.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/persistent_terminal_backend.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::app {
namespace {

namespace codec = core::codec;

constexpr auto kAppQuitReadyRequest =
    codec::record<AppQuitReadyRequest>("struct AppQuitReadyRequest", {.positional = codec::Positional::Allowed},
                                       codec::field("schemaVersion", &AppQuitReadyRequest::schema_version),
                                       codec::field("token", &AppQuitReadyRequest::token));

constexpr auto kSetKeepAliveRequest =
    codec::record<SetKeepAliveRequest>("SetKeepAliveRequest", codec::field("schemaVersion", &SetKeepAliveRequest::schema_version),
                                       codec::field("enabled", &SetKeepAliveRequest::enabled));

void log_lifecycle_write_failed(const domain::AppError& error) {
  core::log_warn("quit.lifecycle_write_failed",
                 {{"error", error.detail().empty() ? error.sentence() : std::string_view(error.detail())}});
}

constexpr auto kHostListingBound = std::chrono::milliseconds(300);

// An agent program launched in a workspace pane.
bool agent_session(const pty::SessionInfo& session) {
  if (!session.alive || session.handed_back) return false;
  auto tag = terminals::parse_host_owner_tag(session.owner_tag);
  if (!tag) return false;
  const auto* launch = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&tag->owner.value);
  return launch != nullptr && launch->engine != domain::AgentEngine::Terminal;
}

// The agents the terminal host keeps running after a detach; 0 when the
// host does not answer within 300 ms.
boost::asio::awaitable<std::uint64_t> agents_kept_in_host(terminals::TerminalManager& manager,
                                                          const core::Clock& clock) {
  auto backend = manager.persistent_backend();
  if (!backend) co_return 0;
  auto listed = co_await core::with_timeout(clock, kHostListingBound, backend->list());
  if (!listed || !*listed) co_return 0;
  co_return static_cast<std::uint64_t>(std::ranges::count_if(**listed, agent_session));
}

constexpr domain::CommandError kNewerSchema{"unsupported_schema", "This state was written by a newer Velmora build."};

}  // namespace

void ShellQuitStages::refuse_new_sessions() {
  if (auto manager = state_.registered<terminals::TerminalManager>()) manager->mark_quitting();
}

bool ShellQuitStages::announce(const core::Uuid& token, AppExitIntent intent) {
  if (!app_.webview_window("main")) return false;
  const core::Json payload{{"schemaVersion", 1}, {"token", token.to_string()}, {"intent", name(intent)}};
  return app_.emit_to("main", kPrepareQuitEvent, payload).has_value();
}

boost::asio::awaitable<void> ShellQuitStages::record_lifecycle(AppExitIntent intent) {
  bool in_process_ended = false;
  std::uint64_t agents = 0;
  auto manager = state_.registered<terminals::TerminalManager>();
  if (intent != AppExitIntent::EndSessions && manager) {
    in_process_ended = manager->live_sessions_ending_on_detach() > 0;
    if (intent == AppExitIntent::Detach) agents = co_await agents_kept_in_host(*manager, state_.clock());
  }
  kept_agents_.store(agents, std::memory_order_relaxed);

  auto record = persistence::app_lifecycle::AppLifecycleRecord::make(
      true, intent, version_text(app_.context().package.version), pty::cached_boot_identity());
  record.in_process_ended = in_process_ended;
  record.agents_kept_running = static_cast<std::uint16_t>(std::min<std::uint64_t>(agents, 65'535));
  auto persistence = state_.registered<persistence::PersistenceService>();
  if (!persistence) co_return;
  auto writing = persistence::app_lifecycle::write_app_lifecycle(*persistence, std::move(record));
  if (auto written = co_await std::move(writing); !written) {
    log_lifecycle_write_failed(written.error());
  }
}

void write_unclean_lifecycle(AppState& state, shell::AppHandle& app, AppExitIntent intent) {
  auto persistence = state.registered<persistence::PersistenceService>();
  if (!persistence) return;
  const auto record = persistence::app_lifecycle::AppLifecycleRecord::make(
      false, intent, version_text(app.context().package.version), pty::cached_boot_identity());
  if (auto written = persistence::app_lifecycle::write_app_lifecycle_blocking(*persistence, record); !written) {
    log_lifecycle_write_failed(written.error());
  }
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
VZ_DESCRIBE(kSetKeepAliveRequest)

std::expected<AppQuitReadyRequest, core::JsonError> read_app_quit_ready_request(const core::Json& value,
                                                                                const std::string& path) {
  return kAppQuitReadyRequest.read(value, path);
}

std::expected<void, domain::CommandError> app_quit_ready(std::shared_ptr<QuitCoordinator> coordinator,
                                                         AppQuitReadyRequest request) {
  if (request.schema_version != 1) return std::unexpected(kNewerSchema);
  if (request.token.is_nil())
    return std::unexpected(domain::CommandError{"invalid_request", "The quit token is invalid."});
  (void)coordinator->acknowledge(request.token);
  return {};
}

std::expected<void, domain::CommandError> set_keep_alive(SetKeepAliveRequest request) {
  if (request.schema_version != 1) return std::unexpected(kNewerSchema);
  return std::unexpected(domain::CommandError{
      "invalid_request", "Keeping Velmora running after its window closes is available on macOS."});
}

}  // namespace vz::app
