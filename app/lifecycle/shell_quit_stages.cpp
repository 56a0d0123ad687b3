/*
 * Runs the stages of a quit against whichever feature modules are registered, and answers the two
 * quit-related commands of the page. A module that is absent turns its step into a no-op rather
 * than a failure, and failures of the host or the database are logged while the quit goes on.
 * `record_lifecycle` counts the agents that will outlive the program and leaves the number in
 * `kept_agents_`, which `prepare_terminals` reads, so the record has to come first. An exit that
 * skips the stages goes through `write_unclean_lifecycle` instead, which blocks rather than
 * awaits.
 */
#include "app/lifecycle/shell_quit_stages.hpp"

#include "app/lifecycle/quit_teardown.hpp"
#include "app/shell/app_handle.hpp"
#include "app/state/app_state.hpp"
#include "app/telemetry/hub.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/pty_host/client/host_discovery.hpp"
#include "notifications/notification_service.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/shell/app_lifecycle.hpp"
#include "platform/app_module.hpp"
#include "platform/terminals/persistent_terminal_backend.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/managed_terminal.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::app {
namespace {

namespace codec = core::codec;

// The order of the fields is part of the wire format here: with the positional form allowed, an
// array is read as version first and token second, so swapping the two lines would break callers
// that send arrays.
constexpr auto kAppQuitReadyRequest =
    codec::record<AppQuitReadyRequest>("struct AppQuitReadyRequest", {.positional = codec::Positional::Allowed},
                                       codec::field("schemaVersion", &AppQuitReadyRequest::schema_version),
                                       codec::field("token", &AppQuitReadyRequest::token));

constexpr auto kSetKeepAliveRequest = codec::record<SetKeepAliveRequest>(
    "SetKeepAliveRequest", codec::field("schemaVersion", &SetKeepAliveRequest::schema_version),
    codec::field("enabled", &SetKeepAliveRequest::enabled));

void log_lifecycle_write_failed(const domain::AppError& error) {
  // The detail is preferred as the more specific text; an error without one still logs its
  // sentence, so the field is not left blank.
  core::log_warn("quit.lifecycle_write_failed",
                 {{"error", error.detail().empty() ? error.sentence() : std::string_view(error.detail())}});
}

constexpr auto kHostListingBound = std::chrono::milliseconds(300);

// An agent program launched in a workspace pane.
bool agent_session(const pty::SessionInfo& session) {
  // A session that is dead or was handed back does not count, whatever its owner tag says.
  if (!session.alive || session.handed_back) return false;
  auto tag = terminals::parse_host_owner_tag(session.owner_tag);
  if (!tag) return false;
  // The owner is a variant, so `get_if` yields null for a terminal owned in some other way. A
  // workspace launch of the plain `Terminal` engine is a shell, not an agent, and is left out as
  // well.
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
  // There are two layers to check: the outer one is empty when the time ran out, the inner one
  // when the host answered with a failure. Both count as no agents, so an unresponsive host cannot
  // hold up the quit.
  if (!listed || !*listed) co_return 0;
  co_return static_cast<std::uint64_t>(std::ranges::count_if(**listed, agent_session));
}

// Separate from the listing's bound and used in a later stage, so a detach that keeps agents can
// spend up to 300 + 300 = 600 ms on these two waits, besides the detach itself.
constexpr auto kNoticeBound = std::chrono::milliseconds(300);

// Every managed terminal ended at once, beside the host's `kill_all`; how
// many of the terminations reported their terminal ended.
boost::asio::awaitable<std::uint64_t> end_every_terminal(terminals::TerminalManager& manager,
                                                         std::shared_ptr<platform::PersistentTerminalBackend> backend) {
  // Taken under the table's read lock, which no termination runs under.
  auto snapshot = manager.managed_snapshot();
  // Shared rather than local, because each termination runs as a task of its own and holds a share
  // of the counter.
  auto ended = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Everything is passed as a parameter and nothing captured: a coroutine copies its parameters
  // into its frame, while captures stay in the lambda object. The manager goes in as a plain
  // pointer and must outlive the tasks.
  auto end_one = [](terminals::TerminalManager* manager, core::Uuid id,
                    std::shared_ptr<terminals::ManagedTerminal> terminal,
                    std::shared_ptr<std::atomic<std::uint64_t>> ended) -> boost::asio::awaitable<void> {
    auto ending = manager->terminate_managed(id, std::move(terminal));
    const auto outcome = co_await std::move(ending);
    // Counts a termination that both succeeded and reported true. With five terminals, one error
    // and one false, the result is 3.
    if (outcome && *outcome) ended->fetch_add(1);
  };
  // Captures by reference, so this lambda and the locals it names must stay in place until the
  // coroutine it returns has finished; the await below keeps them there.
  auto terminate_all = [&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // The handles end the terminations still running when the stage is
    // abandoned.
    std::vector<core::TaskHandle> running;
    // All the tasks are started before the first join, so the wait is about that of the slowest
    // termination, not the sum. The snapshot gives up its terminals here and is not used again.
    for (auto& [id, terminal] : snapshot) {
      running.push_back(core::spawn(executor, end_one(&manager, id, std::move(terminal), ended),
                                    {.name = "quit.terminate", .on_failure = {}}));
    }
    for (const core::TaskHandle& task : running) co_await task.join();
  };
  auto killing = kill_host_sessions(std::move(backend));
  auto terminating = terminate_all();
  (void)co_await core::together(std::move(killing), std::move(terminating));
  // The result of the host's kill is dropped because `kill_host_sessions` has already logged a
  // failure; the count covers managed terminals alone.
  co_return ended->load();
}

}  // namespace

// Takes the backend by value, so the coroutine frame holds a share of it for as long as the kill
// is awaited.
boost::asio::awaitable<bool> kill_host_sessions(std::shared_ptr<platform::PersistentTerminalBackend> backend) {
  if (!backend) co_return true;  // no terminal host: nothing more to end
  auto killing = backend->kill_all();
  const pty::PlatformResult killed = co_await std::move(killing);
  if (!killed) core::log_warn("terminal_host.kill_all_failed", {{"error", core::code(killed.error())}});
  co_return killed.has_value();
}

namespace {

constexpr domain::CommandError kQuitNewerSchema{"unsupported_schema",
                                                "This state was written by a newer Velmora build."};

}  // namespace

void ShellQuitStages::refuse_new_sessions() {
  if (auto manager = state_.registered<terminals::TerminalManager>()) manager->mark_quitting();
}

bool ShellQuitStages::announce(const core::Uuid& token, AppExitIntent intent) {
  // False tells the caller that nobody was told, so no acknowledgement can be expected for this
  // token.
  if (!app_.webview_window("main")) return false;
  const core::Json payload{{"schemaVersion", 1}, {"token", token.to_string()}, {"intent", name(intent)}};
  // True means the event was emitted, not that the page is ready; that arrives later through
  // `app_quit_ready`.
  return app_.emit_to("main", kPrepareQuitEvent, payload).has_value();
}

boost::asio::awaitable<void> ShellQuitStages::record_lifecycle(AppExitIntent intent) {
  bool in_process_ended = false;
  std::uint64_t agents = 0;
  auto manager = state_.registered<terminals::TerminalManager>();
  // When the sessions are to be ended, both figures keep their zero values. For a `Detach` with
  // two sessions inside the program and three agents in the host, `in_process_ended` is true and
  // `agents` is 3; other intents leave `agents` at 0.
  if (intent != AppExitIntent::EndSessions && manager) {
    in_process_ended = manager->live_sessions_ending_on_detach() > 0;
    if (intent == AppExitIntent::Detach) agents = co_await agents_kept_in_host(*manager, state_.clock());
  }
  // Stored before the return for a missing database, so that the terminals stage gets the count
  // even when no record can be written. Relaxed order is enough, as no other data is published
  // through this value.
  kept_agents_.store(agents, std::memory_order_relaxed);

  // The leading `true` marks the exit as clean; `write_unclean_lifecycle` passes `false` in the
  // same place.
  auto record = persistence::app_lifecycle::AppLifecycleRecord::make(
      true, intent, version_text(app_.context().package.version), pty::cached_boot_identity());
  record.in_process_ended = in_process_ended;
  // Clamped before narrowing to 16 bits: 70,000 agents would be stored as 65,535, where a bare
  // cast would wrap to 4,464. `kept_agents_` keeps the full count.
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

// Zero would read "0 agents keep running"; `prepare_terminals` returns before it gets here with
// none.
std::pair<std::string, std::string> kept_running_notice(std::uint64_t kept) {
  if (kept == 1) return {"1 agent keeps running", "Open Velmora to see it."};
  return {std::to_string(kept) + " agents keep running", "Open Velmora to see them."};
}

boost::asio::awaitable<void> ShellQuitStages::prepare_terminals(AppExitIntent intent) {
  if (state_.modules().empty()) co_return;
  auto manager = state_.registered<terminals::TerminalManager>();
  // The stored count is used for a detach alone, so no other intent can lead to a notice.
  const std::uint64_t kept = intent == AppExitIntent::Detach ? kept_agents_.load(std::memory_order_relaxed) : 0;
  std::uint64_t ended = 0;
  auto backend = manager ? manager->persistent_backend() : nullptr;
  if (intent != AppExitIntent::EndSessions) {
    // The host keeps its sessions running; terminals inside the program end
    // with it.
    if (backend) {
      auto detaching = backend->detach_all();
      // A failed detach is logged and no more; the stage carries on to its report and the notice.
      if (!co_await std::move(detaching)) core::log_warn("terminal_host.detach_failed");
    }
  } else if (manager) {
    auto ending = end_every_terminal(*manager, std::move(backend));
    ended = co_await std::move(ending);
  }
  core::log_info("quit.terminals_prepared", {{"ended", ended}, {"kept", kept}});
  if (kept == 0) co_return;
  auto posting = post_kept_running_notice(quit_notices(state_).get(), state_.clock(), kept);
  const bool posted = co_await std::move(posting);
  core::log_info("quit.kept_running_notice", {{"posted", posted}});
}

std::shared_ptr<const QuitNotices> quit_notices(AppState& state) {
  // A registered `QuitNotices` takes precedence, which lets a state replace the notification
  // centre for this one notice.
  if (auto registered = state.registered<QuitNotices>()) return registered;
  auto centre = state.registered<notifications::NotificationService>();
  if (!centre) return nullptr;
  return std::make_shared<const QuitNotices>(QuitNotices{[centre](std::string title, std::string body) {
    return centre->post_notice(std::move(title), std::move(body));
  }});
}

boost::asio::awaitable<bool> post_kept_running_notice(const QuitNotices* notices, const core::Clock& clock,
                                                      std::uint64_t kept) {
  // The function is tested too, because calling an empty `std::function` throws.
  if (notices == nullptr || !notices->post_notice) co_return false;
  auto [title, body] = kept_running_notice(kept);
  auto posting = core::with_timeout(clock, kNoticeBound, notices->post_notice(std::move(title), std::move(body)));
  // An empty result means the time ran out, so false covers both a notice that was refused and one
  // not confirmed in time.
  co_return (co_await std::move(posting)).value_or(false);
}

boost::asio::awaitable<void> ShellQuitStages::teardown() { co_await quit_teardown(state_, app_); }

boost::asio::awaitable<void> quit_teardown(AppState& state, shell::AppHandle&) {
  QuitTeardownSteps steps = quit_teardown_steps(state.modules(), state.blocking_pool());
  // Holds the state by reference, so the state must outlive the teardown that runs this step.
  steps.flush_crash_reports = [&state] {
    const telemetry::Hub& hub = state.telemetry_hub();
    if (hub.is_usable()) hub.flush(telemetry::kFlushBound);
  };
  auto running = run_quit_teardown(std::move(steps), state.clock(), state.blocking_pool());
  co_await std::move(running);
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
  // The version is judged before the token, so a request of version 2 with a nil token is reported
  // as unsupported, not as invalid.
  if (request.schema_version != 1) return std::unexpected(kQuitNewerSchema);
  if (request.token.is_nil())
    return std::unexpected(domain::CommandError{"invalid_request", "The quit token is invalid."});
  (void)coordinator->acknowledge(request.token);
  // The coordinator's answer is dropped above, so a page that replies late, or to an earlier quit,
  // still gets success.
  return {};
}

std::expected<void, domain::CommandError> set_keep_alive(SetKeepAliveRequest request) {
  if (request.schema_version != 1) return std::unexpected(kQuitNewerSchema);
  return std::unexpected(domain::CommandError{
      "invalid_request", "Keeping Velmora running after its window closes is available on macOS."});
}

}  // namespace vz::app
