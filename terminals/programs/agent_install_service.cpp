/*
 * Runs install commands in terminals and keeps a table of the installs under way, keyed by engine.
 * A start registers its entry before it launches the terminal and takes it out again if the launch
 * fails; a completion removes the entry, then looks for the program afresh. Both go through hold()
 * first, so their changes to the table do not interleave, while entry() may read it at any time.
 * The install id made at registration ties together the table entry, the terminal's owner and the
 * later completion. Previews use only the shells and the catalog and touch neither the table nor
 * the session.
 */
#include "terminals/programs/agent_install_service.hpp"

#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "account/session/signed_in_session.hpp"
#include "agents/discovery/agent_availability.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/log.hpp"
#include "terminals/manager/terminal_commands.hpp"

namespace vz::terminals {
namespace {

using domain::CommandError;
using domain::CommandFailure;

// Most refusals below share the code "invalid_request", so their message is what tells them apart.
constexpr CommandError kNewerSchema{"unsupported_schema", "This state was written by a newer Velmora build."};
constexpr CommandError kNotAnInstall{"invalid_request", "The terminal is not an install."};
constexpr CommandError kSessionInvalid{"invalid_request", "The terminal session is invalid."};
constexpr CommandError kSizeInvalid{"invalid_request", "The terminal size is invalid."};
constexpr CommandError kUnconfirmed{"invalid_request", "Confirm the install command before running it."};
constexpr CommandError kInstallInvalid{"invalid_request", "The install request is invalid."};
// Answers a completion whose id is not the one in the engine's entry: the install was replaced,
// already completed or never known to this service.
constexpr CommandError kInstallGone{"invalid_request", "That install is no longer running."};

// Runs before any lock or effect is taken, so a refused request changes nothing. The first failed
// check decides the message: with a version of 2 and zero columns, the schema refusal is the one
// returned.
std::optional<CommandError> start_refusal(const StartAgentInstallRequest& request) {
  if (request.supported_schema_version != 1) return kNewerSchema;
  if (request.engine == domain::AgentEngine::Terminal) return kNotAnInstall;
  if (request.session_id.is_nil()) return kSessionInvalid;
  if (request.columns == 0 || request.rows == 0) return kSizeInvalid;
  if (!request.confirmed_by_builder) return kUnconfirmed;
  return std::nullopt;
}

// Starting and ending a terminal must name the same owner, so both build it here from the install
// id and the engine.
domain::TerminalOwner install_owner(core::Uuid install_id, domain::AgentEngine engine) {
  return domain::TerminalOwner{domain::TerminalOwner::AgentInstall{install_id, engine}};
}

// The variant's index picks the name, so the names must stand in the order of its alternatives:
// index 0 gives "shell". A new alternative needs a name here, or the lookup runs past the array.
std::string_view method_kind(const domain::InstallMethodRecord& method) {
  static constexpr std::string_view kKinds[] = {"shell", "powershell", "winget", "npm", "page", "unavailable"};
  return kKinds[method.value.index()];
}

// Names the error for the log. The switch has no default, so a compiler can warn when an
// enumerator is added without a case; the last known one leaves the switch and is named after it.
std::string_view error_kind_name(core::PlatformError kind) {
  switch (kind) {
    case core::PlatformError::InvalidRequest:
      return "InvalidRequest";
    case core::PlatformError::Unavailable:
      return "Unavailable";
    case core::PlatformError::OperationFailed:
      return "OperationFailed";
    case core::PlatformError::ShortcutConflict:
      break;
  }
  return "ShortcutConflict";
}

}  // namespace

AgentInstallService::AgentInstallService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

// Returns a copy made under the mutex, so what the caller holds does not change with the table.
std::optional<InstallEntry> AgentInstallService::entry(domain::AgentEngine engine) const {
  std::lock_guard lock(table_mutex_);
  auto found = table_.find(engine);
  if (found == table_.end()) return std::nullopt;
  return found->second;
}

// Finds or makes the engine's entry under one lock. If Codex is registered with session 1, a start
// with session 1 gets the existing install id and leaves the start time and action alone; a start
// with session 2 gets a new id, and the old entry is handed back in `replaced` for its terminal to
// be ended.
AgentInstallService::Begin AgentInstallService::register_start(const StartAgentInstallRequest& request) {
  std::lock_guard lock(table_mutex_);
  auto found = table_.find(request.engine);
  if (found != table_.end() && found->second.session_id == request.session_id) return Begin{found->second.install_id, {}};
  Begin begin{core::Uuid::v4(), std::nullopt};
  if (found != table_.end()) {
    // The entry is moved out before the erase destroys it; end_replaced needs its session and
    // install ids, and the whole entry if it has to put it back.
    begin.replaced = std::move(found->second);
    table_.erase(found);
  }
  table_.emplace(request.engine, InstallEntry{.display_line = {},
                                              .started_at = dependencies_.clock->now_monotonic(),
                                              .install_id = begin.install_id,
                                              .session_id = request.session_id,
                                              .action = request.action});
  return begin;
}

// Compares the install id as well as the engine, so an entry that belongs to another install
// stays.
void AgentInstallService::remove_if_current(domain::AgentEngine engine, core::Uuid install_id) {
  std::lock_guard lock(table_mutex_);
  auto found = table_.find(engine);
  if (found != table_.end() && found->second.install_id == install_id) table_.erase(found);
}

// Needs `begin.replaced` to hold an entry. Both `begin` and the session are references, so the
// caller must keep them alive until the wait is over; start() does so by awaiting this at once
// with `begin` in its own frame.
boost::asio::awaitable<std::expected<void, CommandFailure>> AgentInstallService::end_replaced(
    const account::SignedInSession& session, domain::AgentEngine engine, const Begin& begin) {
  const InstallEntry& previous = *begin.replaced;
  // The owner outlives the call: the manager reads it once it runs.
  const domain::TerminalOwner owner = install_owner(previous.install_id, engine);
  auto ending = dependencies_.manager.terminate(owner, previous.session_id);
  auto ended = co_await std::move(ending);
  if (!ended) {
    // The replaced install keeps running: it comes back in its place.
    {
      std::lock_guard lock(table_mutex_);
      auto found = table_.find(engine);
      // Overwrites the new entry, for which no terminal has been started yet. The id check keeps
      // the old entry from landing on top of some other install.
      if (found != table_.end() && found->second.install_id == begin.install_id) found->second = previous;
    }
    co_return std::unexpected(terminal_command_failure(ended.error()));
  }
  // Reached only once the old terminal has ended; after a failed end its session stays tracked.
  auto forgetting = session.resources->forget_terminal(previous.session_id);
  co_await std::move(forgetting);
  co_return std::expected<void, CommandFailure>{};
}

// The lock comes first, so a command waiting for its turn does not yet hold an effect of the
// session. When the effect is refused, the guard goes with this frame and the next command can
// proceed.
boost::asio::awaitable<std::expected<AgentInstallService::Hold, CommandFailure>> AgentInstallService::hold(
    const account::SignedInSession& session) {
  auto locking = start_lock_.lock();
  auto guard = co_await std::move(locking);
  account::EntitledCommand entitled = session.entitle();
  auto beginning = entitled.begin_effect(*session.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  // The entitled command moves into the hold with the effect begun from it, so it lasts as long as
  // the effect does.
  co_return Hold{.start = std::move(guard), .entitled = std::move(entitled), .effect = std::move(*effect)};
}

boost::asio::awaitable<std::expected<AgentInstallStartView, CommandFailure>> AgentInstallService::start(
    const account::SignedInSession& session, StartAgentInstallRequest request) {
  if (auto refusal = start_refusal(request)) co_return std::unexpected(CommandFailure(*refusal));
  auto holding = hold(session);
  auto held = co_await std::move(holding);
  // `held` is not used again, but it must stay in scope: its lifetime keeps the lock and the
  // effect up to the reply.
  if (!held) co_return std::unexpected(std::move(held.error()));

  const Begin begin = register_start(request);
  // The old terminal must be gone before the new one starts. If it cannot be ended, the start
  // fails and the earlier install stays registered.
  if (begin.replaced) {
    auto ending = end_replaced(session, request.engine, begin);
    auto ended = co_await std::move(ending);
    if (!ended) co_return std::unexpected(std::move(ended.error()));
  }
  auto starting = dependencies_.manager.start_agent_install(
      AgentInstallLaunch{.working_folder = dependencies_.home,
                         .owner = install_owner(begin.install_id, request.engine),
                         .engine = request.engine,
                         .action = request.action,
                         .session_id = request.session_id,
                         .size = TerminalSize{request.columns, request.rows},
                         .catalog = &dependencies_.catalog});
  auto started = co_await std::move(starting);
  const std::string engine(domain::agent_engine_id(request.engine));
  const std::string action(domain::agent_install_action_name(request.action));
  if (!started) {
    // Without this the engine would keep an entry for a terminal that never started. A retry then
    // registers anew, with a fresh install id.
    remove_if_current(request.engine, begin.install_id);
    core::log_warn("agent_install.failed",
                   {{"engine", engine}, {"action", action}, {"reason", error_kind_name(started.error())}});
    co_return std::unexpected(terminal_command_failure(started.error()));
  }
  auto tracking = session.resources->track_terminal(request.session_id);
  co_await std::move(tracking);

  AgentInstallStartView view{.install_id = begin.install_id, .session_id = request.session_id,
                             .engine = request.engine, .action = request.action, .display_line = {}};
  {
    // The mutex was not held across the waits above, so the entry is looked up again and must
    // still carry this install's id.
    std::lock_guard lock(table_mutex_);
    auto found = table_.find(request.engine);
    if (found == table_.end() || found->second.install_id != begin.install_id) {
      co_return std::unexpected(CommandFailure(kInstallInvalid));
    }
    // An empty line from the manager leaves the stored one in place, so a re-attach can still
    // answer with the line recorded earlier.
    if (!started->display_line.empty()) found->second.display_line = started->display_line;
    // The entry's action wins over the request's: if session 1 began as an install and is joined
    // by a request for a sign-in, the reply still says install.
    view.action = found->second.action;
    view.display_line = found->second.display_line;
  }
  // Joining a terminal that already runs is no new start and is not logged as one.
  if (!started->start.attached_to_existing) {
    core::log_info("agent_install.started",
                   {{"engine", engine}, {"action", action}, {"install_id", begin.install_id.to_string()}});
  }
  co_return view;
}

boost::asio::awaitable<std::expected<AgentInstallCompleteView, CommandFailure>> AgentInstallService::complete(
    const account::SignedInSession& session, CompleteAgentInstallRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(CommandFailure(kNewerSchema));
  if (request.engine == domain::AgentEngine::Terminal || request.install_id.is_nil()) {
    co_return std::unexpected(CommandFailure(kInstallInvalid));
  }
  auto holding = hold(session);
  auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(std::move(held.error()));

  std::optional<InstallEntry> finished;
  {
    std::lock_guard lock(table_mutex_);
    auto found = table_.find(request.engine);
    // Lookup and removal happen under one lock, so a second completion with the same id finds
    // nothing and is refused.
    if (found != table_.end() && found->second.install_id == request.install_id) {
      finished = std::move(found->second);
      table_.erase(found);
    }
  }
  if (!finished) co_return std::unexpected(CommandFailure(kInstallGone));
  // Done before the start lock is released, so the next start or completion begins after the
  // manager has dropped its old findings.
  auto invalidating = dependencies_.manager.invalidate_native_agents();
  co_await std::move(invalidating);
  // Gives up the lock alone; the effect stays in `held` until the reply. Other installs need not
  // wait for the probe.
  held->start.release();

  auto reprobing = dependencies_.availability->reprobe();
  agents::AgentAvailabilityView availability = co_await std::move(reprobing);
  // Stays false when the engine is not in the list at all. The exit code has no say: an install
  // that ended with 0 but left no program is answered as not detected.
  bool detected = false;
  for (const agents::TeammateAvailabilityView& teammate : availability.teammates) {
    if (teammate.engine == request.engine && teammate.installed) detected = true;
  }
  // Counts from the first registration, as a re-attach keeps `started_at`. Registered at 10 s and
  // completed at 12.5 s gives 2500 ms.
  const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(dependencies_.clock->now_monotonic() -
                                                                              finished->started_at);
  const std::string_view engine = domain::agent_engine_id(request.engine);
  const std::string_view action = domain::agent_install_action_name(finished->action);
  const auto duration_ms = static_cast<std::int64_t>(duration.count());
  // An unknown exit code is left out of the log, so it cannot be read as 0.
  if (request.exit_code) {
    core::log_info("agent_install.completed", {{"engine", engine}, {"action", action}, {"detected", detected},
                                               {"exit_code", static_cast<std::int64_t>(*request.exit_code)},
                                               {"duration_ms", duration_ms}});
  } else {
    core::log_info("agent_install.completed",
                   {{"engine", engine}, {"action", action}, {"detected", detected}, {"duration_ms", duration_ms}});
  }
  co_return AgentInstallCompleteView{.engine = request.engine,
                                     .action = finished->action,
                                     .detected = detected,
                                     .availability = std::move(availability)};
}

// Tries the shells in the order they were discovered and answers with the first that yields a
// plan.
boost::asio::awaitable<std::expected<AgentInstallPlanView, CommandFailure>> AgentInstallService::plan(
    PlanAgentInstallRequest request) {
  if (request.supported_schema_version != 1) co_return std::unexpected(CommandFailure(kNewerSchema));
  auto discovering = dependencies_.manager.discover_native_shells();
  auto shells = co_await std::move(discovering);
  if (!shells) co_return std::unexpected(terminal_command_failure(shells.error()));
  std::optional<domain::AppError> first_refusal;
  for (const platform::ShellDescriptor& shell : *shells) {
    const domain::InstallShell family = domain::install_shell_of(shell.executable);
    auto planned = domain::install_plan(dependencies_.catalog, request.engine, request.action, family);
    if (!planned) {
      // Only the first refusal is kept, so the message comes from the shell found earliest.
      if (!first_refusal) first_refusal = std::move(planned.error());
      continue;
    }
    // The dereferences rely on the plan above having succeeded, which needs an install record for
    // the engine.
    const domain::InstallRecord& install = *dependencies_.catalog.record(request.engine)->install;
    // Each Posix shell takes the `macos` method, on Linux too. The kind and the docs page come
    // from the install record whatever the action is, so a sign-in preview shows them as well.
    const domain::InstallMethodRecord& method = family == domain::InstallShell::Posix ? install.macos : install.windows;
    co_return AgentInstallPlanView{.engine = request.engine,
                                   .action = request.action,
                                   .display_line = std::move(planned->display_line),
                                   .method_kind = std::string(method_kind(method)),
                                   .docs_url = install.docs_url};
  }
  if (first_refusal) co_return std::unexpected(CommandFailure(std::move(*first_refusal)));
  // Reached when no shell was found, as each shell either returns a plan or leaves a refusal.
  co_return std::unexpected(terminal_command_failure(core::PlatformError::InvalidRequest));
}

}  // namespace vz::terminals
