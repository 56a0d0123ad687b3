/*
 * Gives access to the chat service's shared state, starts and stops its background work, and reads
 * and writes chats. A chat is looked for first in its active run, then among the unsaved drafts of
 * the session, and last in the store, since the earlier places hold what the store may not have
 * yet. The reads that build a view hold the thread lock throughout, so the chat is not looked up
 * in two different states. Writes succeed only if the stored chat is still the one the caller
 * started from. stop_tasks shuts everything down in a fixed order, in which each step relies on
 * the ones before it.
 */
#include "chat/service/chat_service.hpp"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agents/process/provider_process.hpp"
#include "agents/reflection/agent_reflection_worker.hpp"
#include "chat/attachments/chat_attachment_store.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service_state.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/try.hpp"
#include "persistence/chat/chat_summary_listing.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {
namespace {

using domain::ChatApplicationError;

// A stored chat read for the phone on the blocking pool: its view when it
// could be made there, else what was read (a turn that an ended run left
// open is settled by the caller).
struct StoredPhoneView {
  // Starts as a successful read that found nothing. A missing chat leaves it so with view unset,
  // and the caller then keeps its answer of not found.
  persistence::DbResult<std::optional<domain::ChatThread>> loaded = std::optional<domain::ChatThread>();
  // Set when the view was made: taken, or the projection's failure.
  std::optional<std::expected<void, ChatApplicationError>> view;
};

// Reads and projects the stored chats, a few at once on the pool's threads,
// and hands each view to `take` under its position `positions[k]`: for a
// phone's snapshot of thirty long chats these dominate. The views are made
// without their revision; a loaded thread has passed the validation with
// which project_thread begins, so they fail as project_thread's would.
std::vector<StoredPhoneView> read_phone_views(const persistence::Database& database,
                                              const std::vector<core::Uuid>& thread_ids,
                                              const std::vector<std::size_t>& positions,
                                              const ChatService::RemoteViewTake& take) {
  // Sized before the parallel part, so each job writes only its own element and the vector needs
  // no lock.
  std::vector<StoredPhoneView> read(thread_ids.size());
  core::run_in_parallel(thread_ids.size(), database.reader_count(), [&](std::size_t at) {
    StoredPhoneView& one = read[at];
    one.loaded = persistence::load_chat_thread(database, thread_ids[at]);
    if (!one.loaded || !*one.loaded) return;
    domain::ChatThread& thread = **one.loaded;
    // Leaves the loaded thread in place for the caller, because settling an open turn is not done
    // here. A routine chat with an open turn is projected as it stands.
    if (thread.has_active_turn() && !thread.is_routine_chat()) return;
    auto view = project_thread_with_revision(std::move(thread), std::string());
    // The thread was moved into the projection, so the moved-from value is replaced by an empty
    // one.
    one.loaded = std::optional<domain::ChatThread>();
    if (!view) {
      one.view = std::unexpected(std::move(view.error()));
      return;
    }
    // Runs on the pool's threads, so take can be called from several of them at once and in any
    // order of positions. The position tells the caller which chat the view belongs to.
    take(positions[at], std::move(*view));
    one.view = std::expected<void, ChatApplicationError>();
  });
  return read;
}

}  // namespace

ChatService::ChatService(Options options) : state_(std::make_unique<State>(std::move(options))) {}

// Defined here because deleting the owned State needs its full definition, which
// chat_service_state.hpp brings in.
ChatService::~ChatService() = default;

core::AsyncMutex& ChatService::turn_start_lock() const { return state_->turn_start_lock; }

core::AsyncMutex& ChatService::thread_lock() const { return *state_->thread_lock; }

// The lock is held for as long as the returned guard lives. A failure to take it becomes a chat
// application error.
ChatService::Result<ChatSessionLock::Guard> ChatService::session_lock() const {
  auto guard = state_->session.lock();
  if (!guard) return std::unexpected(ChatApplicationError::app(std::move(guard.error())));
  return std::move(*guard);
}

const core::Clock& ChatService::clock() const { return *state_->clock; }

const persistence::PersistenceService& ChatService::persistence() const { return state_->persistence; }

const std::shared_ptr<ChatAttachmentStore>& ChatService::attachments() const { return state_->attachments; }

const std::shared_ptr<terminals::WorktreeGrantFence>& ChatService::grant_fence() const { return state_->grant_fence; }

const std::shared_ptr<agents::ProviderProcessBackend>& ChatService::provider_backend() const {
  return state_->provider_backend;
}

const std::shared_ptr<const agents::ProviderWorkingDirectory>& ChatService::default_working_directory() const {
  return state_->default_working_directory;
}

const std::optional<std::filesystem::path>& ChatService::workspace_folder_base() const {
  return state_->workspace_folder_base;
}

// Reflection becomes Native only when there is a provider backend and the option is on. It is
// worked out again on each call and set under the same mutex as the service itself, whatever minds
// points to.
void ChatService::with_agent_minds(std::shared_ptr<agents::AgentMindService> minds) {
  std::lock_guard lock(state_->minds_mutex);
  state_->reflection = state_->provider_backend && state_->reflection_enabled ? ReflectionProvider::Native
                                                                              : ReflectionProvider::Unavailable;
  state_->agent_minds = std::move(minds);
}

void ChatService::with_reflection_worker(std::shared_ptr<agents::AgentReflectionWorker> worker) {
  std::lock_guard lock(state_->minds_mutex);
  state_->reflection_worker = std::move(worker);
}

// Returns a shared owner, so a caller can go on using the worker after the mutex is released, even
// across a co_await.
std::shared_ptr<agents::AgentReflectionWorker> ChatService::reflection_worker() const {
  std::lock_guard lock(state_->minds_mutex);
  return state_->reflection_worker;
}

std::shared_ptr<agents::AgentMindService> ChatService::agent_minds() const {
  std::lock_guard lock(state_->minds_mutex);
  return state_->agent_minds;
}

ReflectionProvider ChatService::reflection_provider() const {
  std::lock_guard lock(state_->minds_mutex);
  return state_->reflection;
}

// Keeps only a weak pointer, so the chat service does not hold the tool server alive.
void ChatService::install_tool_server(const std::shared_ptr<AgentToolServer>& server) {
  state_->tool_server.set(std::weak_ptr<AgentToolServer>(server));
}

std::weak_ptr<AgentToolServer> ChatService::tool_server() const {
  return state_->tool_server.get().value_or(std::weak_ptr<AgentToolServer>());
}

// The locked pointer keeps the server alive during the call. The answer is false both when no
// server was installed and when it is gone already.
bool ChatService::agent_tools_served() const {
  const std::shared_ptr<AgentToolServer> server = tool_server().lock();
  return server && server->serves_agent_tools();
}

// Returns false once stop_tasks has set its flag, and the task then does not run. The task set is
// made on the first call with that call's executor; the executors of later calls are not used.
bool ChatService::start_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                             std::string_view name) {
  std::shared_ptr<core::TaskSet> tasks;
  {
    std::lock_guard lock(state_->tasks_mutex);
    if (state_->tasks_stopped) return false;
    if (!state_->tasks) state_->tasks = std::make_shared<core::TaskSet>(executor);
    tasks = state_->tasks;
  }
  // Outside the lock: the task may start at once and start tasks of its own.
  tasks->start(std::move(task), name);
  return true;
}

// Tells every title job that it has ended, cancels those not yet applying, and hands all their
// tasks to keep_finishing_title. That call is made with titles_mutex held. The entries go only
// after their tasks were moved out.
void ChatService::drop_title_jobs() {
  std::lock_guard lock(state_->titles_mutex);
  for (auto& [id, job] : state_->title_jobs) {
    job.ended->set(true);
    // An applying job finishes its apply, which then finds no entry; the
    // quit joins it with the others.
    if (!job.applying->load()) job.task.cancel();
    keep_finishing_title(std::move(job.task));
  }
  state_->title_jobs.clear();
}

boost::asio::awaitable<void> ChatService::cancel_reflections() {
  // Comes before the check for a worker, so title jobs are dropped even when no worker was
  // installed.
  drop_title_jobs();
  std::shared_ptr<agents::AgentReflectionWorker> worker = reflection_worker();
  if (!worker) co_return;
  // The worker clears its admission first and then moves its generation
  // on, so a pass scheduled at this moment either is refused or carries a
  // stale generation; then the provider's running programs end.
  auto closing = worker->close();
  co_await std::move(closing);
}

// The order matters: reflections and titles end first, then the task set, so that no driver is
// left when the programs of the runs are ended. The sessions kept between turns follow, and last
// the set that collects session endings.
boost::asio::awaitable<void> ChatService::stop_tasks() {
  auto cancelling = cancel_reflections();
  co_await std::move(cancelling);
  // Closed passes only settle their receipts; once they have, the worker's
  // tasks end and nothing reopens it.
  if (std::shared_ptr<agents::AgentReflectionWorker> worker = reflection_worker()) {
    auto stopping = worker->stop();
    co_await std::move(stopping);
  }
  co_await cancel_titles();
  std::shared_ptr<core::TaskSet> tasks;
  {
    std::lock_guard lock(state_->tasks_mutex);
    // The flag is set and the set copied under one lock, which is released before the wait below.
    // A task that calls start_task while it is being stopped takes the same mutex and gets false.
    state_->tasks_stopped = true;
    tasks = state_->tasks;
  }
  if (tasks) co_await tasks->stop();
  // The programs of runs no driver follows any more end now, together, each
  // slot locked until its tree is gone.
  std::vector<core::TaskHandle> endings;
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::shared_ptr<ActiveChatRun>> runs = co_await registered_runs();
  for (std::shared_ptr<ActiveChatRun>& run : runs) {
    // Spawned rather than awaited one by one, so a slow program does not hold up the others. The
    // run and the registry are passed as arguments, which live in the coroutine's frame; captures
    // would die with the temporary closure.
    endings.push_back(core::spawn(
        executor,
        [](std::shared_ptr<ActiveChatRun> held,
           std::shared_ptr<AgentSessionRegistry> sessions) -> boost::asio::awaitable<void> {
          {
            auto slot = co_await held->process.lock();
            std::shared_ptr<agents::ProviderProcess> process = std::move(*slot);
            *slot = nullptr;
            // The result is dropped, so a program that fails to end does not keep the rest from
            // being ended.
            if (process) (void)co_await process->terminate_process_tree();
          }
          // The process slot's lock was released with the block above, so the two slots are not
          // locked at the same time.
          auto acp_slot = co_await held->acp_session.lock();
          std::shared_ptr<HeldAgentSession> session = std::move(*acp_slot);
          *acp_slot = nullptr;
          if (session && sessions) co_await sessions->dispose_held(std::move(session));
        }(std::move(run), installed_agent_sessions()),
        core::SpawnOptions{.name = "chat.end_run_program", .on_failure = {}}));
  }
  for (core::TaskHandle& ending : endings) (void)co_await ending.join();
  // Then the agent programs the chats kept between turns, and the endings
  // of sessions that were let go.
  co_await dispose_acp_sessions();
  std::shared_ptr<core::TaskSet> acp_endings;
  {
    // Read only now, because session_endings makes the set on first use, so one first made during
    // the steps above is still found.
    std::lock_guard lock(state_->tasks_mutex);
    acp_endings = state_->acp_endings;
  }
  if (acp_endings) co_await acp_endings->stop();
}

// The factory runs under tasks_mutex, so two callers at the same moment get one registry. It must
// not call back into methods that take this mutex, such as start_task. If it returns null, the
// next call tries again.
std::shared_ptr<AgentSessionRegistry> ChatService::agent_sessions(const MakeAgentSessionRegistry& make) {
  std::lock_guard lock(state_->tasks_mutex);
  if (!state_->agent_sessions) state_->agent_sessions = make();
  return state_->agent_sessions;
}

std::shared_ptr<AgentSessionRegistry> ChatService::installed_agent_sessions() const {
  std::lock_guard lock(state_->tasks_mutex);
  return state_->agent_sessions;
}

// The first caller's executor is the one the set keeps. stop_tasks waits for this set after
// everything else.
std::shared_ptr<core::TaskSet> ChatService::session_endings(const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(state_->tasks_mutex);
  if (!state_->acp_endings) state_->acp_endings = std::make_shared<core::TaskSet>(executor);
  return state_->acp_endings;
}

const std::string& ChatService::client_version() const { return state_->client_version; }

core::BlockingPool* ChatService::blocking() const { return state_->blocking; }

boost::asio::awaitable<void> ChatService::dispose_acp_sessions() {
  if (std::shared_ptr<AgentSessionRegistry> sessions = installed_agent_sessions()) co_await sessions->dispose_all();
}

boost::asio::awaitable<void> ChatService::dispose_thread_session(core::Uuid thread_id) {
  if (std::shared_ptr<AgentSessionRegistry> sessions = installed_agent_sessions()) {
    co_await sessions->dispose_thread(thread_id);
  }
}

// Counts the tasks started through start_task; the session endings have a set of their own and are
// not included.
std::size_t ChatService::running_tasks() const {
  std::lock_guard lock(state_->tasks_mutex);
  return state_->tasks ? state_->tasks->running() : 0;
}

// Returns a copy made under the session lock, so the caller works on it without holding the lock.
ChatService::Result<std::optional<domain::ChatThread>> ChatService::transient_thread(
    const core::Uuid& thread_id) const {
  auto session = VZ_TRY(session_lock());
  return session->general_draft_copy(thread_id);
}

ChatService::Async<ChatThreadView> ChatService::load_thread(core::Uuid thread_id) {
  if (thread_id.is_nil()) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The chat thread identifier is invalid."));
  }
  // Held until the coroutine ends. A run that finished between the lookups could otherwise be
  // missed in all three places.
  auto guard = co_await state_->thread_lock->lock();
  auto shown = co_await shown_thread_locked(thread_id);
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  // An active run already gives a finished view; a draft or a stored chat comes back as a thread
  // and is projected here.
  if (auto* view = std::get_if<ChatThreadView>(&*shown)) co_return std::move(*view);
  co_return project_thread(std::get<domain::ChatThread>(*shown));
}

ChatService::Async<std::string> ChatService::load_thread_json(core::Uuid thread_id) {
  if (thread_id.is_nil()) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The chat thread identifier is invalid."));
  }
  auto guard = co_await state_->thread_lock->lock();
  auto shown = co_await shown_thread_locked(thread_id);
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  if (const auto* view = std::get_if<ChatThreadView>(&*shown)) co_return chat_thread_view_json(*view);
  co_return project_thread_json(std::get<domain::ChatThread>(*shown));
}

// The caller must hold the thread lock. Only general chats are shown: a run of another kind is
// answered as not found, and a stored chat must pass require_general_thread. The result is a view
// for an active run and a thread otherwise, so each caller can choose between a view and JSON.
ChatService::Async<ChatService::ShownThread> ChatService::shown_thread_locked(core::Uuid thread_id) {
  if (auto run = co_await active_run_for_thread(thread_id)) {
    // The state stays locked while the view is made, so the run cannot change the thread halfway
    // through.
    auto state = co_await run->state.lock();
    if (!is_general_chat(state->thread)) co_return std::unexpected(chat_not_found());
    auto view = state->view();
    if (!view) co_return std::unexpected(std::move(view.error()));
    co_return std::move(*view);
  }
  auto draft = transient_thread(thread_id);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  if (*draft) co_return std::move(**draft);
  auto stored = co_await load_settled_persisted_thread(thread_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::unexpected(chat_not_found());
  if (auto general = require_general_thread(**stored); !general) co_return std::unexpected(std::move(general.error()));
  co_return std::move(**stored);
}

// Unlike load_thread, this does not ask whether the chat is a general one, so chats of other kinds
// are answered too.
ChatService::Async<ChatThreadView> ChatService::remote_thread(core::Uuid thread_id) {
  auto guard = co_await state_->thread_lock->lock();
  auto unstored = co_await unstored_remote_view(thread_id);
  if (!unstored) co_return std::unexpected(std::move(unstored.error()));
  if (*unstored) co_return std::move(**unstored);
  co_return co_await settled_remote_view(thread_id);
}

// Has three answers: an error, a view from the active run or the draft, or an empty value, which
// tells the caller to look in the store.
ChatService::Async<std::optional<ChatThreadView>> ChatService::unstored_remote_view(core::Uuid thread_id) {
  if (auto run = co_await active_run_for_thread(thread_id)) {
    auto state = co_await run->state.lock();
    auto view = state->view();
    if (!view) co_return std::unexpected(std::move(view.error()));
    co_return std::optional<ChatThreadView>(std::move(*view));
  }
  auto draft = transient_thread(thread_id);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  if (!*draft) co_return std::optional<ChatThreadView>();
  auto view = project_thread(**draft);
  if (!view) co_return std::unexpected(std::move(view.error()));
  co_return std::optional<ChatThreadView>(std::move(*view));
}

ChatService::Async<ChatThreadView> ChatService::settled_remote_view(core::Uuid thread_id) {
  auto stored = co_await load_settled_persisted_thread(thread_id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::unexpected(chat_not_found());
  co_return project_thread(**stored);
}

ChatService::Async<std::vector<ChatService::Result<void>>> ChatService::remote_threads_to(
    std::vector<core::Uuid> thread_ids, RemoteViewTake take) {
  auto guard = co_await state_->thread_lock->lock();
  // Every answer starts as not found, so a chat missing from the store needs no branch further
  // down.
  std::vector<Result<void>> taken(thread_ids.size(), std::unexpected(chat_not_found()));
  std::vector<core::Uuid> stored_ids;
  std::vector<std::size_t> stored_at;
  for (std::size_t at = 0; at < thread_ids.size(); ++at) {
    auto unstored = co_await unstored_remote_view(thread_ids[at]);
    if (!unstored) {
      taken[at] = std::unexpected(std::move(unstored.error()));
    } else if (*unstored) {
      (*unstored)->revision.clear();
      // Views from runs and drafts are handed over at once, before any stored one. For ids A, B
      // and C where only B has a run, position 1 comes first; stored_at then holds 0 and 2, and k
      // = 1 leads back to position 2.
      take(at, std::move(**unstored));
      taken[at] = Result<void>{};
    } else {
      stored_ids.push_back(thread_ids[at]);
      stored_at.push_back(at);
    }
  }
  if (stored_ids.empty()) co_return taken;
  // The ids and positions are copied into the body, because the loop after the read needs them
  // again to match results to answers.
  auto body = [ids = stored_ids, at = stored_at,
               take](const persistence::Database& database) -> persistence::DbResult<std::vector<StoredPhoneView>> {
    return read_phone_views(database, ids, at, take);
  };
  auto reading = state_->persistence.run(std::move(body));
  auto read = co_await std::move(reading);
  // If the read as a whole fails, the caller gets one error instead of the list, although take may
  // already have received some views.
  if (!read) co_return std::unexpected(chat_error(std::move(read.error())));
  for (std::size_t k = 0; k < stored_ids.size(); ++k) {
    StoredPhoneView& one = (*read)[k];
    Result<void>& answer = taken[stored_at[k]];
    // A view that was tried, whether taken or failed, settles the answer. Otherwise a failed load
    // gives its own error, and a thread still present has an open turn to settle.
    if (one.view) {
      answer = std::move(*one.view);
    } else if (!one.loaded) {
      answer = std::unexpected(chat_error(std::move(one.loaded.error())));
    } else if (*one.loaded) {
      // A turn left open by a run that ended: settled as a single read does.
      auto settled = co_await settled_remote_view(stored_ids[k]);
      if (!settled) {
        answer = std::unexpected(std::move(settled.error()));
      } else {
        settled->revision.clear();
        take(stored_at[k], std::move(*settled));
        answer = Result<void>{};
      }
    }
  }
  co_return taken;
}

// Keeps a storage failure apart from a refusal: an error from the database is translated, while an
// answer of false means the stored chat no longer matches expected and becomes a conflict.
ChatService::Async<void> ChatService::persist_cas(core::Uuid thread_id, std::optional<domain::ChatThread> expected,
                                                  std::optional<domain::ChatThread> next) {
  auto replaced = co_await persistence::replace_chat_thread_if_unchanged(state_->persistence, thread_id,
                                                                         std::move(expected), std::move(next));
  if (!replaced) co_return std::unexpected(chat_error(std::move(replaced.error())));
  if (!*replaced) co_return std::unexpected(chat_conflict());
  co_return Result<void>{};
}

// Compares the mark from loading instead of a whole earlier chat as persist_cas does. An empty
// result is the conflict here, and a successful write returns its details to the caller.
ChatService::Async<persistence::MarkedChatWrite> ChatService::persist_on_mark(
    core::Uuid thread_id, persistence::ChatStoreMark loaded, std::shared_ptr<const domain::ChatThread> next) {
  auto written =
      co_await persistence::replace_chat_thread_on_mark(state_->persistence, thread_id, loaded, std::move(next));
  if (!written) co_return std::unexpected(chat_error(std::move(written.error())));
  if (!*written) co_return std::unexpected(chat_conflict());
  co_return std::move(**written);
}

// Tries the cheapest source first: the draft, then the chat's summary, and the full chat only when
// the summary gives no answer. An empty result can mean a chat without a workspace or no chat at
// all; the two are not told apart.
ChatService::Async<std::optional<core::Uuid>> ChatService::thread_workspace(core::Uuid thread_id) {
  auto draft = transient_thread(thread_id);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  if (*draft) co_return (*draft)->workspace_id;
  auto looking = persistence::load_chat_summary_workspace(state_->persistence, thread_id);
  auto summary = co_await std::move(looking);
  if (!summary) co_return std::unexpected(chat_error(std::move(summary.error())));
  if (summary->kind == persistence::ChatSummaryWorkspace::Kind::Found) co_return summary->workspace_id;
  auto loading = persistence::load_chat_thread(state_->persistence, thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(chat_error(std::move(loaded.error())));
  if (!*loaded) co_return std::optional<core::Uuid>();
  co_return (*loaded)->workspace_id;
}

boost::asio::awaitable<void> ChatService::sweep_thread_attachments(core::Uuid thread_id) const {
  if (!state_->attachments) co_return;
  // Named before it is awaited: g++ 12 destroys a capturing lambda that is a
  // temporary of the awaited call twice, which drops the store's last owner.
  auto sweep = [attachments = state_->attachments, thread_id](const persistence::Database& database) {
    attachments->sweep_now(
        [&database](core::Uuid thread, core::Uuid id) -> std::optional<bool> {
          auto referenced = persistence::chat_attachment_referenced(database, thread, id);
          // A failed lookup is reported as unknown instead of false, so that a database error is
          // not taken to mean that nothing refers to the attachment.
          if (!referenced) return std::nullopt;
          return *referenced;
        },
        thread_id);
    // Only fills the result type that the call needs; the outcome of the sweep is dropped below.
    return persistence::DbResult<bool>{true};
  };
  auto sweeping = state_->persistence.run(std::move(sweep));
  (void)co_await std::move(sweeping);
}

}  // namespace vz::chat
