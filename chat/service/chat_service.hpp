#pragma once

// The chat hub of the desktop program: one `ChatService`, built once at
// start-up and shared (by shared_ptr) with every command body, task and
// service that touches chats.
//
// A thread's current state is looked up in one order everywhere:
//   1. the live run that holds it (the run registry),
//   2. the unsent draft in memory (ChatSessionState),
//   3. the chat thread store.
// Drafts never reach the store: a thread is stored from its first turn on.
//
// Locks, always taken in this order and never the other way round:
//   (the worktree grant fence of Agent turn starts)
//   turn_start_lock  asynchronous; turn starts, wake passes and the
//                    messaging-preference change take it before the thread
//                    lock and may hold it across an engine spawn, so a hung
//                    spawn delays other turn starts but never loading,
//                    renaming or listing chats;
//   thread_lock      asynchronous, held across waits (store calls): every
//                    read-modify-write of a thread (loads, creation,
//                    configuration, renames, archives, title applies) and
//                    the check of a turn start run under it, one at a time;
//   the run registry asynchronous, held only to copy, insert or remove
//                    entries, never while a run's state is awaited;
//   one run's state  asynchronous (active_chat_run.hpp), one run at a time;
//   session lock     a plain mutex over the drafts, held for a few steps and
//                    never across a wait.
// Writers that do not take the thread lock (a run's driver, title jobs)
// stay consistent through the store's compare-and-swap alone.
//
// Every operation may be called from any task of the runtime; store calls
// run on the blocking pool. The service must outlive every awaitable it
// hands out. Destroying it drops the drafts and the registered runs (their
// holders keep what they hold).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chat/service/agent_sessions.hpp"
#include "chat/service/chat_session_state.hpp"
#include "chat/service/views/chat_history_view.hpp"
#include "chat/service/views/chat_provider_view.hpp"
#include "chat/service/views/chat_thread_view.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/chat/chat_thread.hpp"
#include "domain/chat/runs/chat_live_run.hpp"
#include "domain/chat_engine_event.hpp"
#include "domain/notification/notification_event.hpp"
#include "libs/core/async/broadcast.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::domain {
struct AgentProfile;
}
namespace vz::agents::places {
struct ResolvedAgentPlaces;
}

namespace vz::core {
class AsyncMutex;
class BlockingPool;
class Clock;
class TaskHandle;
class TaskSet;
}  // namespace vz::core
namespace vz::agents {
class AgentMindService;
class AgentReflectionWorker;
class ProviderProcessBackend;
class ProviderWorkingDirectory;
}  // namespace vz::agents
namespace vz::chat {

class ActiveChatRun;
class AgentToolServer;
struct ActiveChatRunState;
class ChatAttachmentStore;
class ChatTurnFollowUps;
struct ChatTurnStart;

// A running turn's compare-and-swap of its stored thread (persistence::
// replace_running_chat_thread unless a test wraps it): the base of the
// turn's next store when written, none when the stored thread was not
// `expected`. `next` is the run's working copy itself, unchanged until the
// answer, so a store copies nothing it does not write.
using ChatThreadWriter =
    std::function<boost::asio::awaitable<std::expected<std::optional<persistence::RunningChatBase>, domain::AppError>>(
        core::Uuid thread_id, persistence::RunningChatBase expected, std::shared_ptr<const domain::ChatThread> next)>;

// Whether a general chat request may reuse the held draft.
enum class DraftPolicy : std::uint8_t { Reuse, Fresh };
// How an Agent's memory reflection runs after its successful turns.
enum class ReflectionProvider : std::uint8_t { Native, Unavailable };

inline constexpr std::size_t kMaxFreshGeneralDrafts = 255;  // more held: refused
inline constexpr std::size_t kRunRegistryTarget = 64;
// How many run events a subscriber may fall behind before it misses some.
inline constexpr std::size_t kRunEventCapacity = 1024;

// The chat runs' events: a run ended, waits for the user, or went on.
using ChatRunEvents = core::Broadcast<domain::AgentRunEvent>;

// A stored chat as a turn's start reads it: the thread, and the mark of the
// payload it was read from (none when the read settled the chat first).
struct MarkedStoredChat {
  domain::ChatThread thread;
  std::optional<persistence::ChatStoreMark> mark;
};

// The open approval a live run shows, with the run that waits on it.
struct RunPendingApproval {
  domain::PendingToolApproval approval;
  core::Uuid thread_id;
  core::Uuid run_id;
  friend bool operator==(const RunPendingApproval&, const RunPendingApproval&) = default;
};

class ChatService {
 public:
  struct Options {
    persistence::PersistenceService persistence;
    std::shared_ptr<const core::Clock> clock;
    // Each optional: absent when the application has none.
    std::shared_ptr<ChatAttachmentStore> attachments = {};
    std::shared_ptr<agents::ProviderProcessBackend> provider_backend = {};
    // Where chats without a workspace run.
    std::shared_ptr<const agents::ProviderWorkingDirectory> default_working_directory = {};
    // Where workspace folders are resolved for chats in a workspace.
    std::optional<std::filesystem::path> workspace_folder_base = {};
    bool reflection_enabled = true;
    // How runs store their threads; the store's own compare-and-swap when empty.
    ChatThreadWriter thread_writer = {};
    // Routine receipts, Agent settlements, notifications and reflection
    // after a turn; none when absent.
    std::shared_ptr<ChatTurnFollowUps> follow_ups = {};
    // Where the file work of Cursor, Grok and OpenCode agents runs; none:
    // on the session's own task.
    core::BlockingPool* blocking = nullptr;
    // The version those agents are told at their handshake.
    std::string client_version = {};
    // The program's grant fence, whose shared side Agent turn starts and
    // mail wakes hold; a fence of the service's own when none is given.
    std::shared_ptr<terminals::WorktreeGrantFence> grant_fence = std::make_shared<terminals::WorktreeGrantFence>();
  };

  explicit ChatService(Options options);
  ~ChatService();
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  template <typename T>
  using Result = std::expected<T, domain::ChatApplicationError>;
  template <typename T>
  using Async = boost::asio::awaitable<Result<T>>;

  // --- Shared state ------------------------------------------------------

  core::AsyncMutex& turn_start_lock() const;
  core::AsyncMutex& thread_lock() const;
  // The drafts; a broken lock is the application kind persistence_lock.
  Result<ChatSessionLock::Guard> session_lock() const;
  const core::Clock& clock() const;
  const persistence::PersistenceService& persistence() const;
  const std::shared_ptr<ChatAttachmentStore>& attachments() const;
  // Removes the thread's attachment snapshots that no stored chat names any
  // more; nothing without an attachment store.
  boost::asio::awaitable<void> sweep_thread_attachments(core::Uuid thread_id) const;
  const std::shared_ptr<agents::ProviderProcessBackend>& provider_backend() const;
  const std::shared_ptr<terminals::WorktreeGrantFence>& grant_fence() const;
  const std::shared_ptr<const agents::ProviderWorkingDirectory>& default_working_directory() const;
  const std::optional<std::filesystem::path>& workspace_folder_base() const;

  // Start-up: the agent-mind service attached (replacing an earlier one)
  // and the reflection provider chosen: native only with a provider
  // backend and reflection enabled.
  void with_agent_minds(std::shared_ptr<agents::AgentMindService> minds);
  std::shared_ptr<agents::AgentMindService> agent_minds() const;
  ReflectionProvider reflection_provider() const;
  // Start-up: the worker that reflects on Agents' successful turns, built
  // over the agent-mind service (replacing an earlier one). Without it,
  // cancelling reflections only ends the title jobs.
  void with_reflection_worker(std::shared_ptr<agents::AgentReflectionWorker> worker);
  std::shared_ptr<agents::AgentReflectionWorker> reflection_worker() const;
  // The server of the Agents' tools (agent_tool_server.hpp). The first
  // call keeps a weak link; later calls change nothing. The service never
  // keeps it alive.
  void install_tool_server(const std::shared_ptr<AgentToolServer>& server);
  std::weak_ptr<AgentToolServer> tool_server() const;
  // The server is there and serves the Agents' tools.
  bool agent_tools_served() const;

  // --- Background tasks ----------------------------------------------------
  //
  // The tasks the service owns (run drivers, the settlement of starts
  // abandoned half-way, title jobs) run on strands of the executor the
  // first of them was started from.

  // Starts `task`; false, and the task dropped unstarted, once the tasks
  // were stopped.
  bool start_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                  std::string_view name);
  // Ends the title jobs and the reflections (the worker stopped for good,
  // its passes settled), cancels every task the service owns and waits
  // until each has ended (later starts are refused), then ends the process
  // trees of the engine programs that registered runs still hold. At quit.
  boost::asio::awaitable<void> stop_tasks();
  // Sign-out and quit: drops every pending title job (a later turn may
  // schedule a new one), then closes the reflection worker: no reflection
  // starts until the worker is re-armed, none already scheduled begins its
  // pass, and the programs of running passes have ended when this
  // completes. Never fails.
  boost::asio::awaitable<void> cancel_reflections();
  std::size_t running_tasks() const;

  // --- Agent protocol sessions ---------------------------------------------
  //
  // Cursor, Grok and OpenCode chats keep one live agent program per thread
  // between turns, in the service's session registry (agent_sessions.hpp).
  // Its sessions end at quit (`stop_tasks`), at sign-out and when their
  // thread changes.

  // The registry, made by `make` at the first call; later calls return it.
  std::shared_ptr<AgentSessionRegistry> agent_sessions(const MakeAgentSessionRegistry& make);
  // The registry once made; null before.
  std::shared_ptr<AgentSessionRegistry> installed_agent_sessions() const;
  // Where the endings of sessions dropped without a disposal run: made on
  // the executor of the first call, stopped at quit.
  std::shared_ptr<core::TaskSet> session_endings(const boost::asio::any_io_executor& executor);
  // The version agents are told at their handshake, and where their file
  // work runs (none: on the session's own task).
  const std::string& client_version() const;
  core::BlockingPool* blocking() const;
  // Ends every registered protocol session, one after another.
  boost::asio::awaitable<void> dispose_acp_sessions();

  // --- Generated titles (title_job_table.cpp) -----------------------------
  //
  // A new general Claude Code or Codex chat is named by a short read-only
  // run of its engine (runs/titles/title_jobs.hpp), one job per chat,
  // started by its first turn. The service keeps the table of the jobs.

  // Enters the chat's new job, whose task `start` makes under the table's
  // lock (so the entry is in place before the task runs); false, and
  // nothing started, once the titles were stopped or while the chat has a
  // job.
  bool admit_title_job(core::Uuid thread_id, core::Uuid job_id, std::shared_ptr<std::atomic<bool>> applying,
                       const std::function<core::TaskHandle()>& start);
  // Whether the chat's entry is still that job's.
  bool title_job_current(core::Uuid thread_id, core::Uuid job_id) const;
  // The job's end: its entry leaves the table unless a newer job holds it.
  void forget_title_job(core::Uuid thread_id, core::Uuid job_id);
  // Ends the chat's title job unless it is applying its title (a caller
  // that holds the thread lock then finds the title applied, or nothing).
  void cancel_title(core::Uuid thread_id);
  // Ends every title job and waits for those applying; later schedules do
  // nothing. At quit.
  boost::asio::awaitable<void> cancel_titles();
  std::size_t running_title_jobs() const;
  // Waits until the chat's title job, if one is registered, has ended or
  // been cancelled, or until `kTitleWait` has passed on the clock. Holds
  // no lock while it waits.
  boost::asio::awaitable<void> wait_for_title(core::Uuid thread_id);

  // --- Threads -------------------------------------------------------------

  // A copy of the unsent general draft with that id, or none.
  Result<std::optional<domain::ChatThread>> transient_thread(const core::Uuid& thread_id) const;
  // The workspace a general chat runs in (none: no workspace, or no such
  // chat) without reading a stored transcript: the draft's, else what the
  // stored chat's summary row names (the stored chat itself only when that
  // row is unusable). A chat's workspace never changes.
  Async<std::optional<core::Uuid>> thread_workspace(core::Uuid thread_id);
  // A general chat's view: its live run's, its draft's or the stored one
  // (an orphaned run settled first). The nil id is refused before any lock.
  Async<ChatThreadView> load_thread(core::Uuid thread_id);
  // load_thread's view as its reply text (chat_thread_view_json of it,
  // byte for byte), written once without building the view of a stored
  // thread.
  Async<std::string> load_thread_json(core::Uuid thread_id);
  // Any chat's view for the companion, general or an Agent's.
  Async<ChatThreadView> remote_thread(core::Uuid thread_id);
  // What a caller of remote_threads_to makes of one view: the view's
  // position in the request and the view, moved in. Called once for each
  // chat whose view was made, on the blocking pool for the stored ones
  // (several at once, never twice for one position) and on the caller's
  // task for the others; it must not wait or throw.
  using RemoteViewTake = std::function<void(std::size_t at, ChatThreadView view)>;
  // remote_thread's views of several chats, in the order asked, read under
  // one hold of the thread lock and handed to `take` where they are made:
  // the stored ones loaded and projected on the blocking pool, a few at
  // once, so that what the caller derives from a view is made there beside
  // the read. The views carry no revision (it is left empty): a stored
  // chat's costs a digest of its whole payload, and what a phone's snapshot
  // makes of the views never shows one; everything else is remote_thread's
  // view, and a chat fails as remote_thread fails for it. Each answer is
  // that failure, or success when the chat's view was taken. Fails as a
  // whole only when the blocking pool cannot run the reads.
  Async<std::vector<Result<void>>> remote_threads_to(std::vector<core::Uuid> thread_ids, RemoteViewTake take);
  // Stores `next` (none or no items: removes the row) when the stored thread
  // is still `expected`; conflict otherwise, and nothing written.
  Async<void> persist_cas(core::Uuid thread_id, std::optional<domain::ChatThread> expected,
                          std::optional<domain::ChatThread> next);
  // Stores `next` (with items) when the stored thread is still the one
  // `loaded` marks; conflict otherwise, and nothing written. `next` is read
  // where it lies until the answer.
  Async<persistence::MarkedChatWrite> persist_on_mark(core::Uuid thread_id, persistence::ChatStoreMark loaded,
                                                      std::shared_ptr<const domain::ChatThread> next);

  // --- General drafts and setup --------------------------------------------

  // A draft for the provider (restricted by an SSH workspace's engines):
  // fresh drafts are kept by id (at most 256 held), the reusable one in its
  // slot, reused while it belongs to the same workspace.
  Async<ChatThreadView> create_general_chat_with_policy(ChatProviderView provider,
                                                        std::optional<core::Uuid> workspace_id, DraftPolicy policy);
  // The thread's engine as the last provider, and its run mode, model and
  // options as that engine's setup for new general chats.
  boost::asio::awaitable<std::expected<void, domain::AppError>> remember_general_setup(domain::ChatThread thread);
  // A copy configured with the engine's remembered setup (model and options
  // dropped when no longer offered), or none.
  Async<std::optional<domain::ChatThread>> remembered_general_setup(domain::ChatThread thread,
                                                                    domain::AgentEngine engine, bool plan_mode);
  // The model and options checked against what an agent protocol engine
  // offers; other engines pass.
  Async<void> validate_configuration(domain::AgentEngine engine, std::optional<std::string> model,
                                     std::vector<domain::ChatProviderOptionSelection> options);
  // The stored general chat; the caller holds the thread lock.
  Async<domain::ChatThread> load_persisted_general(core::Uuid thread_id);
  // load_persisted_general with the mark of the payload read.
  Async<MarkedStoredChat> load_marked_general(core::Uuid thread_id);
  // load_settled_persisted_thread with the mark of the payload read.
  Async<std::optional<MarkedStoredChat>> load_marked_settled(core::Uuid thread_id);
  // The stored thread, or none; one that still shows a turn although no run
  // holds it is settled first (written back by compare-and-swap). The
  // caller holds the thread lock.
  Async<std::optional<domain::ChatThread>> load_settled_persisted_thread(core::Uuid thread_id);

  // --- Changes of general chats (chat_thread_changes.cpp) ------------------
  //
  // Each takes the revision the caller last saw (64 lower-case hex digits,
  // else "The chat revision is invalid."), holds the thread lock to its end,
  // refuses a chat with a live run (already running), and changes the draft
  // in memory or the stored thread by compare-and-swap (conflict when it
  // changed since the caller saw it).

  // Provider, model, run mode, plan mode and options; the new setup is
  // remembered for the next new general chat (a failure there fails a
  // draft's change, and is only logged for a stored chat).
  Async<ChatThreadView> configure_thread(core::Uuid thread_id, std::string expected_revision, ChatProviderView provider,
                                         std::optional<std::string> model, domain::ChatRunMode mode, bool plan,
                                         std::vector<domain::ChatProviderOptionSelection> options);
  // A title with a credential in it is refused before anything is looked at.
  Async<ChatThreadView> rename_thread(core::Uuid thread_id, std::string expected_revision, std::string title);
  // Pinning to the value the chat has writes nothing.
  Async<ChatThreadView> set_pinned(core::Uuid thread_id, std::string expected_revision, bool pinned);
  // A draft is dropped; a stored chat moves onto the archive shelf. The
  // answer is the general history after the removal; once the chat is
  // gone, a history that cannot be built comes back empty with its
  // recovery message, never as a failure.
  Async<ChatHistoryView> archive_thread(core::Uuid thread_id, std::string expected_revision);
  // The same, the stored chat deleted for good and its attachment snapshots
  // swept.
  Async<ChatHistoryView> delete_thread(core::Uuid thread_id, std::string expected_revision);

  // --- Listings (chat_history_listing.cpp) ---------------------------------

  // The general chats: live runs, the draft slot, fresh drafts and stored
  // summaries merged by thread id (first source wins), newest first.
  Async<ChatHistoryView> list_history();
  // The same; the caller holds the thread lock.
  Async<ChatHistoryView> list_history_unlocked();
  // One entry per Agent with chats: its newest chat's line, time and
  // waiting state, and how many of its chats run. Loads at most one stored
  // transcript per Agent.
  Async<std::vector<domain::AgentRailActivity>> agent_rail_activity();

  // --- Agent chats (agent_chats.cpp, agent_chat_changes.cpp) --------------
  //
  // An Agent's chats: its one unsent draft (by Agent id), its stored chats
  // and the live runs of them. Each operation refuses a nil Agent or thread
  // id before any lock and holds the thread lock to its end.

  // The Agent's home and the places its profile grants, resolved on this
  // machine now (a granted folder that is gone is left out); provider
  // unavailable when there is no agent-mind service, no home or a refused
  // place.
  Async<agents::places::ResolvedAgentPlaces> resolve_profile_places(const domain::AgentProfile& profile);
  // The Agent's draft, made from its profile or refreshed from it.
  Async<ChatThreadView> create_agent_chat(core::Uuid agent_id);
  // One of the Agent's chats: its live run's working copy, its draft or the
  // stored chat (settled first), in that order.
  Async<ChatThreadView> load_agent_thread(core::Uuid agent_id, core::Uuid thread_id);
  // The Agent's chats: live runs, its draft and stored summaries merged by
  // thread id (first source wins), newest first.
  Async<ChatHistoryView> list_agent_history(core::Uuid agent_id);
  // The same; the caller holds the thread lock.
  Async<ChatHistoryView> list_agent_history_unlocked(core::Uuid agent_id);
  // list_agent_history's answers for several Agents, in the order asked,
  // under one hold of the thread lock, with the store read for all of them
  // in one trip to the blocking pool (a few at once). Fails as a whole only
  // when the blocking pool cannot run the reads.
  Async<std::vector<Result<ChatHistoryView>>> list_agent_histories(std::vector<core::Uuid> agent_ids);
  // Each named chat gets its index in `thread_ids` as its tab position. The
  // stored chats are written in one transaction; the draft and live working
  // copies change only once it committed, so a refusal changes nothing.
  Async<void> reorder_agent_chat_tabs(core::Uuid agent_id, std::vector<core::Uuid> thread_ids);
  // Settings and removal of one Agent chat, by revision; a chat with a live
  // run is refused, a draft changes in memory only.
  Async<ChatThreadView> rename_agent_thread(core::Uuid agent_id, core::Uuid thread_id, std::string expected_revision,
                                            std::string title);
  Async<ChatThreadView> configure_agent_model(core::Uuid agent_id, core::Uuid thread_id, std::string expected_revision,
                                              ChatProviderView provider, std::optional<std::string> model);
  Async<ChatThreadView> configure_agent_plan(core::Uuid agent_id, core::Uuid thread_id, std::string expected_revision,
                                             bool plan);
  // The Agent's history after the removal; once the chat is gone, a history
  // that cannot be built comes back empty with its recovery message.
  Async<ChatHistoryView> archive_agent_thread(core::Uuid agent_id, core::Uuid thread_id, std::string expected_revision);
  Async<ChatHistoryView> delete_agent_thread(core::Uuid agent_id, core::Uuid thread_id, std::string expected_revision);
  // The chat attachments are staged for: a draft (general or an Agent's) or
  // a stored chat, of Claude Code or Codex, running on this machine.
  Async<ChatThreadView> attachment_thread(core::Uuid thread_id);

  // --- Run registry --------------------------------------------------------

  // Enters a begun run (replacing an entry with its id).
  boost::asio::awaitable<void> register_run(std::shared_ptr<ActiveChatRun> run);
  // Enters the run unless an entry with its id exists (a start abandoned
  // half-way puts its run back before settling it).
  boost::asio::awaitable<void> register_run_if_absent(std::shared_ptr<ActiveChatRun> run);
  // Trims the registry to 64 entries by removing finished runs, earliest
  // finish first, keeping how each ended; unfinished runs always stay.
  boost::asio::awaitable<void> prune_runs();
  // How a run that `prune_runs` removed ended; none for any other.
  boost::asio::awaitable<std::optional<domain::AgentRunOutcome>> pruned_outcome(core::Uuid thread_id,
                                                                                core::Uuid run_id);
  // The run with that id when it belongs to that thread; else run not found.
  Async<std::shared_ptr<ActiveChatRun>> run_for_pair(core::Uuid thread_id, core::Uuid run_id);
  // The start of the run, whose chat its caller shows (started_thread_view,
  // written_turn_start).
  Async<ChatTurnStart> start_result(std::shared_ptr<ActiveChatRun> run);
  // How the run ended once it has: none while it runs; the recorded end of
  // a run the registry has let go (the last 4,096 are kept); failed when
  // the service never held a run of the thread with that id.
  boost::asio::awaitable<std::optional<domain::AgentRunOutcome>> run_outcome(core::Uuid thread_id, core::Uuid run_id);
  // The process that leads the session of the run's engine program while
  // the service holds the run and its program has spawned; none otherwise.
  boost::asio::awaitable<std::optional<std::int32_t>> engine_session_leader(core::Uuid thread_id, core::Uuid run_id);
  // The unfinished run of the thread, or null.
  boost::asio::awaitable<std::shared_ptr<ActiveChatRun>> active_run_for_thread(core::Uuid thread_id);
  // An unfinished run of one of the Agent's chats, or null.
  boost::asio::awaitable<std::shared_ptr<ActiveChatRun>> active_run_for_profile(core::Uuid profile_id);
  boost::asio::awaitable<std::uint64_t> active_run_count();
  boost::asio::awaitable<std::size_t> registered_run_count();
  // The live runs for the running-work list and the quit confirmation.
  boost::asio::awaitable<std::vector<domain::LiveChatRun>> live_chat_runs();
  // The oldest open approval of every unfinished run, in the registry's
  // order: what a paired phone may be shown. Never fails.
  boost::asio::awaitable<std::vector<RunPendingApproval>> remote_pending_approvals();
  // Whether an Agent chat's run is still going (not finished) and was
  // handed folders of the Agent's places: a lane removal waits for none of
  // them and refuses instead. Never fails.
  boost::asio::awaitable<bool> has_live_agent_place_grants();
  // The routine scheduler's stop: every unfinished routine turn is marked
  // stopped and its engine program interrupted and its process tree ended,
  // one run after another; and the wait, looking every 10 milliseconds on
  // the clock, until no routine turn is unfinished.
  boost::asio::awaitable<void> cancel_active_routine_turns();
  boost::asio::awaitable<void> drain_active_routine_turns();

  // --- Run events and follow-ups ------------------------------------------
  //
  // What the runs (chat/runs/chat_event_application.hpp) fold, store and
  // publish through.

  // Stores a running turn's thread by compare-and-swap (the options'
  // thread writer, else the store's own): the base of the turn's next
  // store when written, none when the stored thread was not `expected`.
  boost::asio::awaitable<std::expected<std::optional<persistence::RunningChatBase>, domain::AppError>>
  store_running_thread(core::Uuid thread_id, persistence::RunningChatBase expected,
                       std::shared_ptr<const domain::ChatThread> next);
  // Routine receipts, Agent settlements, notifications and reflection after
  // a turn; null when absent.
  const std::shared_ptr<ChatTurnFollowUps>& follow_ups() const;
  // Sends the event to every run event subscriber.
  void publish_run_event(domain::AgentRunEvent event);
  // A new receiver of every chat run's events from now on: the end of each
  // run (once, after its end was stored), and each move into and out of
  // waiting for the user.
  ChatRunEvents::Receiver subscribe_run_events();

 private:
  struct State;
  boost::asio::awaitable<std::vector<std::shared_ptr<ActiveChatRun>>> registered_runs();
  // Ends the thread's kept protocol session, if there is one.
  boost::asio::awaitable<void> dispose_thread_session(core::Uuid thread_id);
  // What load_thread shows: a live run's view, or the thread to project.
  using ShownThread = std::variant<ChatThreadView, domain::ChatThread>;
  Async<ShownThread> shown_thread_locked(core::Uuid thread_id);
  // remote_threads_to's parts, under the thread lock: a live run's or a
  // draft's view (none: the chat is stored), and a stored chat's once
  // settled.
  Async<std::optional<ChatThreadView>> unstored_remote_view(core::Uuid thread_id);
  Async<ChatThreadView> settled_remote_view(core::Uuid thread_id);
  // An Agent's history from what the store gave for it and the live runs.
  struct StoredAgentChats;
  Async<ChatHistoryView> agent_history_of(core::Uuid agent_id, StoredAgentChats stored,
                                          std::vector<std::shared_ptr<ActiveChatRun>> runs);
  Async<domain::ChatThread> fresh_general_draft(domain::AgentEngine engine, std::optional<core::Uuid> workspace_id);
  Async<ChatThreadView> reuse_general_draft(domain::AgentEngine engine, std::optional<core::Uuid> workspace_id);
  Async<domain::AgentEngine> engine_for_workspace(domain::AgentEngine requested,
                                                  std::optional<core::Uuid> workspace_id);

  // Drops every pending title job as `cancel_title` drops one; the table
  // stays open for new jobs.
  void drop_title_jobs();
  // Keeps a job's handle, out of the table, until the quit joins it; drops
  // handles of jobs that have ended. Under the titles' mutex.
  void keep_finishing_title(core::TaskHandle task);

  std::unique_ptr<State> state_;
};

}  // namespace vz::chat
