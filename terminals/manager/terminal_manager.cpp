/*
 * Holds the table of admitted terminals and carries each one from admission through input and
 * reading to its end. A spawned session enters through admit, which connects its output to a feed
 * and an optional assist before the record becomes visible in the table. Later calls find the
 * record by id, mostly with an owner check, and keep it by shared pointer, so no table lock is
 * held while a session is awaited. Reads of one terminal queue on its output mutex and
 * terminations on its lifecycle lock. The optional services are swapped under their own mutex and
 * copied out before use. Hook changes travel back to a waiting reader as notices.
 */
#include "terminals/manager/terminal_manager.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "terminals/manager/agents/typed_input.hpp"
#include "terminals/manager/native_terminal_backend.hpp"
#include "terminals/manager/terminal_commands.hpp"
#include "terminals/manager/terminal_manager_state.hpp"

namespace vz::terminals {

// write reaches this for each counted input while no hook service is set, so a higher level would
// fill the log during ordinary typing.
void log_absent_service(std::string_view service, std::string_view step) {
  core::log_debug("terminal.service_absent", {{"service", service}, {"step", step}});
}

void log_unbuilt_step(std::string_view subsystem, std::string_view step) {
  core::log_debug("terminal.step_not_built", {{"subsystem", subsystem}, {"step", step}});
}

// Judges the kind of owner only. Whether a given terminal really lives in the host is the
// `persistent` flag of its record.
bool may_be_host_held(const domain::TerminalOwner& owner) {
  return std::holds_alternative<domain::TerminalOwner::Workspace>(owner.value) ||
         std::holds_alternative<domain::TerminalOwner::WorkspaceLaunch>(owner.value);
}

TerminalManager::TerminalManager(TerminalManagerContext context)
    : state_(std::make_shared<State>(std::move(context))) {}

TerminalManager TerminalManager::native(const boost::asio::any_io_executor& executor, const core::Clock& clock,
                                        core::BlockingPool& blocking, std::shared_ptr<pty::PtyBackend> pty,
                                        std::shared_ptr<const platform::TerminalBackground> background,
                                        TerminalManagerLimits limits) {
  // The same object goes to the backend and to the manager's context below, so the default is
  // created once here and both share it.
  if (!background) background = std::make_shared<const platform::TerminalBackground>();
  return TerminalManager(TerminalManagerContext{
      .executor = executor,
      .clock = clock,
      .blocking = blocking,
      .native_backend = std::make_shared<NativeTerminalBackend>(std::move(pty), background),
      .shells = std::make_shared<platform::NativeShellDiscovery>(),
      .wsl = std::make_shared<platform::NativeWslBackend>(),
      .background = background,
      .limits = limits,
  });
}

// Replacing a service affects later lookups only: a call already running keeps the shared pointer
// it copied out. The same holds for the other setters.
void TerminalManager::set_persistent_backend(std::shared_ptr<platform::PersistentTerminalBackend> backend) {
  std::lock_guard lock(state_->services_mutex);
  state_->persistent = std::move(backend);
}

void TerminalManager::set_hook_tracking(std::shared_ptr<agents::TerminalHookTracking> hooks) {
  std::lock_guard lock(state_->services_mutex);
  state_->hooks = std::move(hooks);
}

void TerminalManager::set_program_attachments(std::shared_ptr<agents::ProgramAttachments> attachments) {
  std::lock_guard lock(state_->services_mutex);
  state_->program_attachments = std::move(attachments);
}

// Never answers null, unlike the other service getters, so callers need no check. The default's
// pointer has no owner and a use count of zero, yet it still tests as true.
std::shared_ptr<agents::ProgramAttachments> TerminalManager::program_attachments() const {
  {
    std::lock_guard lock(state_->services_mutex);
    if (state_->program_attachments) return state_->program_attachments;
  }
  // The stateless default outlives every manager: shared without an owner.
  return std::shared_ptr<agents::ProgramAttachments>(std::shared_ptr<void>(), &agents::no_program_attachments());
}

const core::Clock& TerminalManager::clock() const { return state_->clock; }

std::chrono::steady_clock::duration TerminalManager::spawn_deadline() const { return state_->limits.spawn_deadline; }

void TerminalManager::set_workspace_roots(std::shared_ptr<WorkspaceRoots> roots) {
  std::lock_guard lock(state_->services_mutex);
  state_->roots = std::move(roots);
}

void TerminalManager::set_continuity_sink(std::shared_ptr<ContinuitySink> sink) {
  std::lock_guard lock(state_->services_mutex);
  state_->continuity = std::move(sink);
}

std::shared_ptr<ContinuitySink> TerminalManager::continuity_sink() const {
  std::lock_guard lock(state_->services_mutex);
  return state_->continuity;
}

std::shared_ptr<platform::PersistentTerminalBackend> TerminalManager::persistent_backend() const {
  std::lock_guard lock(state_->services_mutex);
  return state_->persistent;
}

// Makes settled_persistent_backend wait until settle_host_path is called. Without this call a
// caller that arrives before the backend is set could take its absence for the final answer.
void TerminalManager::defer_host_path() { state_->host_path_settled.set(false); }

void TerminalManager::settle_host_path() {
  // A repeated call leaves the value alone, so waiters see no further change.
  if (!state_->host_path_settled.get()) state_->host_path_settled.set(true);
}

namespace {

// Takes the state by value so it stays alive while this waits. Passing on the version just seen
// means that a change between the snapshot and the wait is noticed rather than slept through.
boost::asio::awaitable<void> until_settled(std::shared_ptr<TerminalManager::State> state) {
  auto seen = state->host_path_settled.snapshot();
  while (!seen.value) seen = co_await state->host_path_settled.changed(seen.version);
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<platform::PersistentTerminalBackend>>
TerminalManager::settled_persistent_backend() {
  // A copy of its own, so the code after the wait does not reach the state through `this`.
  std::shared_ptr<State> state = state_;
  if (!state->host_path_settled.get()) {
    auto waiting = core::with_timeout(state->clock, state->limits.host_path_wait, until_settled(state));
    // A timeout is logged but is no failure: the caller gets whatever backend is set at that
    // moment, which may be null.
    if (!co_await std::move(waiting)) core::log_warn("terminal_host.path_undecided");
  }
  std::lock_guard lock(state->services_mutex);
  co_return state->persistent;
}

std::shared_ptr<agents::TerminalHookTracking> TerminalManager::hook_tracking() const {
  std::lock_guard lock(state_->services_mutex);
  return state_->hooks;
}

std::shared_ptr<platform::TerminalBackend> TerminalManager::native_backend() const { return state_->native_backend; }

// From here on bounded_spawn answers Unavailable. Terminals already admitted keep running.
void TerminalManager::mark_quitting() { state_->quitting.store(true); }
bool TerminalManager::quitting() const { return state_->quitting.load(); }

// ---------------------------------------------------------------------------
// Admission

namespace {

// For sessions that will not enter the table. The result is dropped because the caller already has
// the error it will report, and the session is held by value until the ending completes.
boost::asio::awaitable<void> end_tree(std::shared_ptr<pty::TerminalSession> session) {
  auto ending = session->terminate_process_tree();
  (void)co_await std::move(ending);
}

}  // namespace

// Until the table insert nobody else can find the session, so each failure before it must end the
// process tree here or the processes would run on without a record. The insert comes last so that
// a reader never meets a terminal without its feed, assist or program.
boost::asio::awaitable<ManagerResult<TerminalStartResult>> TerminalManager::admit(AdmitArguments arguments) {
  std::shared_ptr<pty::TerminalSession> session = std::move(arguments.session);
  auto taking = session->take_output();
  auto output = co_await std::move(taking);
  if (!output) {
    co_await end_tree(session);
    co_return std::unexpected(output.error());
  }
  if (arguments.startup_input) {
    auto writing = session->write_startup(std::move(*arguments.startup_input));
    auto written = co_await std::move(writing);
    if (!written) {
      co_await end_tree(session);
      co_return std::unexpected(written.error());
    }
  }
  // May come back null; the feed then runs with an empty observer. It is made before the feed so
  // that the observer sees output from the first bytes, and the captured shared pointer keeps the
  // assist alive as long as the observer.
  std::shared_ptr<TerminalAssist> assist = start_terminal_assist(*state_, session, arguments.session_id);
  OutputFeed::OutputObserver observer;
  if (assist) observer = [assist](core::ByteView bytes) { assist->ingest_output(bytes); };
  auto feed =
      OutputFeed::spawn(std::move(*output), state_->executor, state_->clock, state_->limits.feed, std::move(observer));
  auto terminal =
      std::make_shared<ManagedTerminal>(std::move(arguments.owner), session, std::move(feed), arguments.size,
                                        arguments.persistent, std::move(arguments.wsl_distribution));
  terminal->assist = std::move(assist);
  terminal->hold_program(std::move(arguments.program));
  // The flag is set only when the output accepts the replay. The replay is not queued here: the
  // first read_reply does that.
  if (arguments.replay && terminal->output.admit_replay(*arguments.replay)) terminal->replay_pending.store(true);

  // Carries the verdict out of the locked block, because ending the session awaits and a thread's
  // mutex must not stay locked across a suspension.
  std::optional<core::PlatformError> refused;
  {
    std::unique_lock lock(state_->table_mutex);
    // Terminals that have exited or are being terminated still fill a place until they are
    // removed. With a limit of 8 and 8 records held, the ninth admission is refused.
    if (state_->table.size() >= state_->limits.max_terminals) {
      refused = core::PlatformError::Unavailable;
    } else if (!state_->table.emplace(arguments.session_id, terminal).second) {
      // Replacing the record would orphan the running terminal it holds.
      refused = core::PlatformError::InvalidRequest;
    }
  }
  if (refused) {
    // Another view of a host session already admitted is only let go: ending
    // it would end the terminal the table holds.
    if (!(refused == core::PlatformError::InvalidRequest && arguments.persistent)) co_await end_tree(session);
    core::log_warn("terminal.admission_refused",
                   {{"reason", *refused == core::PlatformError::Unavailable ? "limit" : "duplicate_id"}});
    co_return std::unexpected(*refused);
  }
  co_return TerminalStartResult{
      .session_id = arguments.session_id, .attached_to_existing = false, .restore = std::nullopt, .host = {}};
}

boost::asio::awaitable<ManagerResult<TerminalStartResult>> TerminalManager::admit_spawned(
    std::shared_ptr<pty::TerminalSession> session, domain::TerminalOwner owner, TerminalSize size,
    std::optional<core::Bytes> startup_input) {
  // Read before the session is moved into the arguments below.
  const core::Uuid id = session->id();
  auto admitting = admit(AdmitArguments{.session = std::move(session),
                                        .session_id = id,
                                        .owner = std::move(owner),
                                        .wsl_distribution = std::nullopt,
                                        .startup_input = std::move(startup_input),
                                        .replay = std::nullopt,
                                        .size = size,
                                        .persistent = false});
  co_return co_await std::move(admitting);
}

// Hands out a share of the record, so it stays valid for the caller even if a termination takes it
// out of the table right afterwards.
std::shared_ptr<ManagedTerminal> TerminalManager::admitted(core::Uuid session) const {
  std::shared_lock lock(state_->table_mutex);
  auto it = state_->table.find(session);
  return it != state_->table.end() ? it->second : nullptr;
}

// The gate for reading and writing. An unknown id and a foreign owner give the same
// InvalidRequest, so the answer does not reveal that the session exists. A terminal being
// terminated gives Unavailable to its rightful owner.
ManagerResult<std::shared_ptr<ManagedTerminal>> TerminalManager::managed(const domain::TerminalOwner& owner,
                                                                         core::Uuid session) const {
  if (!domain::terminal_owner_is_valid(owner)) return std::unexpected(core::PlatformError::InvalidRequest);
  std::shared_ptr<ManagedTerminal> terminal = admitted(session);
  if (!terminal || !(terminal->owner == owner)) return std::unexpected(core::PlatformError::InvalidRequest);
  if (terminal->terminating.load()) return std::unexpected(core::PlatformError::Unavailable);
  return terminal;
}

std::optional<FileLinkContext> TerminalManager::file_link_context(const domain::TerminalOwner& owner,
                                                                  core::Uuid session) const {
  // Only the two workspace kinds of owner name a workspace. For the others this stays empty and
  // there is no context, even if the terminal is running.
  std::optional<core::Uuid> workspace;
  if (const auto* pane = std::get_if<domain::TerminalOwner::Workspace>(&owner.value)) workspace = pane->workspace_id;
  if (const auto* launch = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&owner.value)) {
    workspace = launch->workspace_id;
  }
  if (!workspace) return std::nullopt;
  auto terminal = managed(owner, session);
  if (!terminal) return std::nullopt;
  FileLinkContext context{.workspace_id = *workspace, .working_folder = std::nullopt};
  // Without an assist nothing follows the shell's folder, so the context names the workspace
  // alone.
  if (const auto& assist = (*terminal)->assist) {
    context.working_folder = assist->with_session([](const SessionAssist& shell) { return shell.cwd(); });
  }
  return context;
}

// Gives this one spawn the full configured time. The overload below takes a deadline the caller
// has made.
boost::asio::awaitable<platform::SessionResult> TerminalManager::bounded_spawn(
    std::string step, boost::asio::awaitable<platform::SessionResult> spawn) {
  auto bounded = bounded_spawn(std::move(step), std::move(spawn),
                               agents::StartDeadline(state_->clock, state_->limits.spawn_deadline));
  co_return co_await std::move(bounded);
}

boost::asio::awaitable<platform::SessionResult> TerminalManager::bounded_spawn(
    std::string step, boost::asio::awaitable<platform::SessionResult> spawn, agents::StartDeadline deadline) {
  // The spawn passed in is an awaitable that does not run until awaited, so a refusal here starts
  // no process.
  if (state_->quitting.load()) {
    core::log_info("terminal.spawn_refused_quitting", {{"step", step}});
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  // Taken now because the deadline is moved away on the next line and the log still needs the
  // span.
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.span());
  auto bounded = agents::spawn_within(std::move(deadline), std::move(spawn));
  std::optional<platform::SessionResult> result = co_await std::move(bounded);
  // An empty optional means that time ran out and becomes OperationFailed. An error from the
  // backend itself arrives inside the optional and passes through unchanged.
  if (!result) {
    core::log_warn("terminal.launch_deadline_exceeded", {{"step", step}, {"deadline_ms", span.count()}});
    co_return std::unexpected(core::PlatformError::OperationFailed);
  }
  co_return std::move(*result);
}

// ---------------------------------------------------------------------------
// Input and ending

boost::asio::awaitable<pty::PlatformResult> TerminalManager::write(const domain::TerminalOwner& owner,
                                                                   core::Uuid session, core::Bytes bytes) {
  auto terminal = managed(owner, session);
  if (!terminal) co_return std::unexpected(terminal.error());
  // Classified up front because the bytes are moved into the session's write further down.
  const TypedInput typed = classify_typed_input(bytes);
  // The suggestions learn the keys before the shell sees them: its marks
  // for this line may come back before the write returns.
  if ((*terminal)->assist && core::is_valid_utf8(core::as_text(bytes))) {
    (*terminal)->assist->ingest_input(core::as_text(bytes));
  }
  auto writing = (*terminal)->session->write(std::move(bytes));
  auto written = co_await std::move(writing);
  // A failed write leaves the hook state alone: no turn is marked interrupted and no question
  // answered by keys that were not delivered.
  if (!written) co_return written;
  if (typed.counts_as_input) {
    if (auto hooks = hook_tracking()) {
      auto telling = typed.interrupt ? hooks->interrupted(session) : hooks->input_resolved(session);
      // Finished before the notice goes out, so the read that the notice wakes finds the hook
      // state already updated.
      co_await std::move(telling);
      // The window was told the agent waits: tell it the input answered.
      if ((*terminal)->answered_waiting.load()) notice_hook_change(session);
    } else {
      log_absent_service("hook_tracking", typed.interrupt ? "interrupted" : "input_resolved");
    }
  }
  co_return pty::PlatformResult{};
}

// An id that is no longer in the table answers false rather than an error, so ending a terminal
// twice does no harm. Unlike managed, this does not refuse a terminal that is already terminating:
// the call waits its turn in terminate_managed.
boost::asio::awaitable<ManagerResult<bool>> TerminalManager::terminate(const domain::TerminalOwner& owner,
                                                                       core::Uuid session) {
  if (!domain::terminal_owner_is_valid(owner)) co_return std::unexpected(core::PlatformError::InvalidRequest);
  std::shared_ptr<ManagedTerminal> terminal = admitted(session);
  if (!terminal) co_return false;
  if (!(terminal->owner == owner)) co_return std::unexpected(core::PlatformError::InvalidRequest);
  auto ending = terminate_managed(session, std::move(terminal));
  co_return co_await std::move(ending);
}

// Has no owner to compare, so it ends whatever terminal holds the id.
boost::asio::awaitable<ManagerResult<bool>> TerminalManager::terminate_any(core::Uuid session) {
  std::shared_ptr<ManagedTerminal> terminal = admitted(session);
  if (!terminal) co_return false;
  auto ending = terminate_managed(session, std::move(terminal));
  co_return co_await std::move(ending);
}

boost::asio::awaitable<ManagerResult<bool>> TerminalManager::terminate_managed(
    core::Uuid session, std::shared_ptr<ManagedTerminal> terminal) {
  // Lets one termination of this terminal run at a time. If two calls arrive together, the first
  // ends and removes it; the second then gets the lock, no longer finds the record and answers
  // false. If the first one failed, the second tries again.
  auto locking = terminal->lifecycle.lock();
  auto lifecycle = co_await std::move(locking);
  // Removal compares the record itself: a terminal admitted again under the
  // same id is never removed by an older termination.
  if (admitted(session) != terminal) co_return false;
  // Set before the ending starts, so that new reads and writes through managed are turned away
  // while the processes are going down.
  terminal->terminating.store(true);
  auto ending = terminal->session->terminate_process_tree();
  auto ended = co_await std::move(ending);
  if (!ended) {
    // The terminal stays in the table after a failed ending, so it has to accept reads, writes and
    // another termination again.
    terminal->terminating.store(false);
    co_return std::unexpected(ended.error());
  }
  bool removed = false;
  {
    // Looked up afresh because the lock was not held during the ending, so an iterator or check
    // from before the wait could be stale.
    std::unique_lock lock(state_->table_mutex);
    auto it = state_->table.find(session);
    if (it != state_->table.end() && it->second == terminal) {
      state_->table.erase(it);
      removed = true;
    }
  }
  // Only the call that took the record out tells the hooks, so a termination that removed nothing
  // cannot wipe the tracking of a newer terminal with the same id.
  if (removed) {
    if (auto hooks = hook_tracking()) {
      auto forgetting = hooks->forget(session);
      co_await std::move(forgetting);
    }
  }
  co_return removed;
}

// Counts a terminal until its exit has been handed to a reader: one whose process has ended but
// whose exit nobody has read is still live here. The count is capped before it is narrowed to 32
// bits.
std::uint32_t TerminalManager::live_presence_count() const {
  std::shared_lock lock(state_->table_mutex);
  const auto count = std::count_if(state_->table.begin(), state_->table.end(), [](const auto& entry) {
    return !entry.second->terminating.load() && !entry.second->exit_reported.load();
  });
  return static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(count, kMaxLiveCount));
}

// Leaves out host-held terminals, which outlive a detach. With three live terminals of which one
// is persistent, live_presence_count gives 3 and this gives 2.
std::uint32_t TerminalManager::live_sessions_ending_on_detach() const {
  std::shared_lock lock(state_->table_mutex);
  const auto count = std::count_if(state_->table.begin(), state_->table.end(), [](const auto& entry) {
    return !entry.second->terminating.load() && !entry.second->exit_reported.load() && !entry.second->persistent;
  });
  return static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(count, kMaxLiveCount));
}

// Lists every record in the table, including terminals that have exited or are being terminated.
std::vector<core::Uuid> TerminalManager::session_ids() const {
  std::shared_lock lock(state_->table_mutex);
  std::vector<core::Uuid> ids;
  for (const auto& [id, terminal] : state_->table) ids.push_back(id);
  return ids;
}

// A terminal under termination is still listed, since only a reported exit or its removal from the
// table takes it out.
std::vector<core::Uuid> TerminalManager::host_held_live_session_ids() const {
  std::shared_lock lock(state_->table_mutex);
  std::vector<core::Uuid> ids;
  for (const auto& [id, terminal] : state_->table) {
    if (terminal->persistent && !terminal->exit_reported.load()) ids.push_back(id);
  }
  return ids;
}

// Copies the pairs so the caller can await on the terminals without the table lock. The list may
// be out of date as soon as it is returned.
std::vector<std::pair<core::Uuid, std::shared_ptr<ManagedTerminal>>> TerminalManager::managed_snapshot() const {
  std::shared_lock lock(state_->table_mutex);
  return {state_->table.begin(), state_->table.end()};
}

// A workspace's own terminals retain it for as long as they have a record, even after their exit
// was reported.
bool TerminalManager::retains_workspace_terminal(const core::Uuid& workspace_id) const {
  std::shared_lock lock(state_->table_mutex);
  return std::any_of(state_->table.begin(), state_->table.end(), [&workspace_id](const auto& entry) {
    const ManagedTerminal& terminal = *entry.second;
    if (const auto* shell = std::get_if<domain::TerminalOwner::Workspace>(&terminal.owner.value)) {
      return shell->workspace_id == workspace_id;
    }
    if (const auto* launch = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&terminal.owner.value)) {
      return launch->workspace_id == workspace_id;
    }
    // An agent owner is not matched against the workspace id, so one live agent terminal retains
    // every workspace asked about. It stops doing so once it is terminating or its exit has been
    // reported.
    return std::holds_alternative<domain::TerminalOwner::Agent>(terminal.owner.value) && !terminal.terminating.load() &&
           !terminal.exit_reported.load();
  });
}

// ---------------------------------------------------------------------------
// Reading

boost::asio::awaitable<ManagerResult<TerminalReadReply>> TerminalManager::read_reply(const domain::TerminalOwner& owner,
                                                                                     core::Uuid session) {
  auto found = managed(owner, session);
  if (!found) co_return std::unexpected(found.error());
  std::shared_ptr<ManagedTerminal> terminal = std::move(*found);
  // Fixed before waiting for the output mutex, so time spent behind another reader counts. With a
  // wait of 10 seconds and 4 spent queueing, 6 remain for the read itself.
  const core::SteadyTime deadline = state_->clock.now_monotonic() + state_->limits.read_wait;

  ManagerResult<OutputAnswer> answer;
  {
    auto locking = terminal->output_mutex.lock();
    auto guard = co_await std::move(locking);
    // The exchange lets exactly one reader queue the replay, and it happens under the output mutex
    // so that the replay is queued before that reader reads.
    if (terminal->replay_pending.exchange(false)) terminal->output.queue_replay();
    // Compared with the state after the read, so the warning is logged by the read that met the
    // early end and not by the ones after it.
    const bool ended_early = terminal->output.ended_without_exit();
    auto reading =
        terminal->output.read(ManagedTerminalOutput::ReadContext{.clock = state_->clock,
                                                                 .deadline = deadline,
                                                                 .terminating = terminal->terminating.load(),
                                                                 .notices = &terminal->notices(),
                                                                 .notices_seen = terminal->notices_answered.load()});
    answer = co_await std::move(reading);
    if (!ended_early && terminal->output.ended_without_exit()) {
      core::log_warn("terminal.output_ended_without_exit", {{"persistent", terminal->persistent}});
    }
  }
  if (!answer) co_return std::unexpected(answer.error());

  // Later reads can answer the exit again, but only the first one ends the program and forgets the
  // hooks. For terminals that are not persistent the hooks are told when terminate_managed removes
  // the record.
  if (answer->kind == OutputAnswer::Kind::Exited && !terminal->exit_reported.exchange(true)) {
    terminal->end_program(answer->status.code);
    if (auto hooks = hook_tracking(); hooks && terminal->persistent) {
      auto forgetting = hooks->forget(session);
      co_await std::move(forgetting);
    }
  }
  TerminalReadReply reply{.answer = std::move(*answer),
                          .hooks = std::nullopt,
                          .assist = std::nullopt,
                          .handed_back = terminal->handed_back()};
  if (terminal->assist) reply.assist = terminal->assist->snapshot();
  // The hook state read below reflects every notice up to here.
  terminal->notices_answered.store(terminal->notices().snapshot().version);
  if (!terminal->terminating.load()) {
    if (auto hooks = hook_tracking()) {
      auto snapshot = hooks->snapshot(session);
      reply.hooks = co_await std::move(snapshot);
    }
  }
  // Remembers what this reply tells the window, for write to check. Without a hook snapshot it
  // becomes false, so later input sends no notice.
  terminal->answered_waiting.store(reply.hooks && reply.hooks->waiting_for_input);
  co_return reply;
}

// A session that is not in the table is ignored, since nobody can be waiting on its output here.
void TerminalManager::notice_hook_change(core::Uuid session) const {
  if (std::shared_ptr<ManagedTerminal> terminal = admitted(session)) terminal->notice_change();
}

core::Json to_json(const TerminalReadReply& reply) { return to_json(read_view(reply)); }

// Turns text into the keys a person would type, with a carriage return as Enter after each line,
// the last one included. "ls\r\npwd" becomes "ls\rpwd\r", and a blank line becomes a lone Enter.
core::Bytes shell_command_input(std::string_view text) {
  core::Bytes keys;
  // Empty text yields no keys at all. With "ls\n" the start reaches the end of the text after the
  // first line, so the final newline does not add a second Enter.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = text.substr(start, last ? std::string_view::npos : end - start);
    // Drops the carriage return of a Windows line ending, which would otherwise press Enter twice.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    keys.insert(keys.end(), line.begin(), line.end());
    keys.push_back('\r');
    if (last) break;
    start = end + 1;
  }
  return keys;
}

}  // namespace vz::terminals
