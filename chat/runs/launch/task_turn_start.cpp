// Task threads and task turns: the Agent chat a task attempt's stage runs
// in, and the turn that runs it in the attempt's workspace.
//
// A prepared task thread has no transcript, and the chat store keeps no
// chat without one; it waits in the session state until its first turn
// stores it with the prompt, as an Agent's draft does.
//
// Locks: the thread lock (with the live-run checks of every turn start)
// for the whole of each operation; the session lock for single steps.

#include "chat/runs/launch/task_turn_start.hpp"

#include <algorithm>
#include <utility>

#include "agents/mind/agent_briefing.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/mind/place_resolution.hpp"
#include "chat/runs/engine_event_reduction.hpp"
#include "chat/runs/launch/agent_turn_start.hpp"
#include "chat/runs/launch/chat_workspace.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/runs/launch/turn_launch.hpp"
#include "chat/runs/launch/turn_start_steps.hpp"
#include "chat/runs/run_control.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::chat {

namespace {

namespace asio = boost::asio;
using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;
using domain::ChatThread;

// The limit passed to assistant_reply_tail for running and stored threads alike, so a reply isn't
// cut differently once its run ends.
constexpr std::size_t kTaskReplyCharacters = 20'000;

// For refusals that carry a fixed sentence. task_thread_refusal recognises three of them by
// comparing that sentence, so the constants must be passed unchanged.
ChatApplicationError refused(std::string_view sentence) {
  return ChatApplicationError::invalid_request(domain::StaticSentence::from_table(sentence));
}

// Carries no sentence of its own and isn't an invalid request, so task_thread_refusal answers none
// for it.
ChatApplicationError unavailable() {
  return ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable);
}

// The same two engines that the provider launch builders accept. Checking here refuses an Agent on
// another engine when its thread is prepared, before a turn is tried.
bool task_engine(AgentEngine engine) { return engine == AgentEngine::ClaudeCode || engine == AgentEngine::Codex; }

asio::awaitable<std::expected<domain::AgentProfile, ChatApplicationError>> task_agent_profile(
    const persistence::PersistenceService& persistence, core::Uuid agent_id) {
  auto loading = persistence::load_agent_profile(persistence, agent_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(chat_error(std::move(loaded.error())));
  // The load has two layers: the outer one fails when the store does, the inner one is empty when
  // no such Agent exists. Only the second becomes NotFound.
  if (!*loaded) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::NotFound));
  co_return std::move(**loaded);
}

// The workspace's folder on this machine, or none (SSH, WSL, unresolved).
asio::awaitable<std::optional<agents::ProviderWorkingDirectory>> local_task_folder(const ChatService& service,
                                                                                   core::Uuid workspace_id) {
  const std::optional<std::filesystem::path>& base = service.workspace_folder_base();
  if (!base) co_return std::nullopt;
  auto resolving = resolve_workspace_cwd(service.persistence(), *base, workspace_id);
  auto folder = co_await std::move(resolving);
  // A failed resolution and a folder that isn't native both end as none, so callers give one
  // refusal for either and the reason is dropped.
  if (!folder || !folder->is_native()) co_return std::nullopt;
  co_return folder;
}

// The prepared task thread held in memory, else the stored thread (an
// orphaned run settled first); none when neither exists.
asio::awaitable<std::expected<std::pair<std::optional<ChatThread>, bool>, ChatApplicationError>> find_task_thread(
    ChatService& service, core::Uuid thread_id, bool settle) {
  {
    // Held only inside this block, so the session lock is released before any of the loads below
    // suspends the coroutine.
    auto session = service.session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    if (auto held = (*session)->task_threads.find(thread_id); held != (*session)->task_threads.end()) {
      // Hands out a copy and leaves the prepared thread in the map; it stays there until a started
      // turn removes it. The true tells the caller that the thread came from memory.
      co_return std::pair<std::optional<ChatThread>, bool>(held->second, true);
    }
  }
  // Starting a turn asks for settling, because a run left behind would make the thread look busy.
  // Preparing only inspects the thread and reads it as stored.
  if (settle) {
    auto loading = service.load_settled_persisted_thread(thread_id);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    co_return std::pair<std::optional<ChatThread>, bool>(std::move(*loaded), false);
  }
  auto loading = persistence::load_chat_thread(service.persistence(), thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(chat_error(std::move(loaded.error())));
  co_return std::pair<std::optional<ChatThread>, bool>(std::move(*loaded), false);
}

// A new task thread of the Agent: titled, out of plan mode, in the stage's
// mode, working in the workspace.
asio::awaitable<std::expected<ChatThread, ChatApplicationError>> new_task_thread(ChatService& service,
                                                                                 const domain::AgentProfile& profile,
                                                                                 core::Uuid thread_id,
                                                                                 core::Uuid workspace_id,
                                                                                 std::string title, bool reviewing) {
  auto resolving = service.resolve_profile_places(profile);
  auto places = co_await std::move(resolving);
  if (!places) co_return std::unexpected(std::move(places.error()));
  auto chat_profile = domain::agent_chat_profile(profile);
  if (!chat_profile) co_return std::unexpected(chat_error(std::move(chat_profile.error())));
  // One time for both creation and renaming, so the new thread's times agree.
  const std::int64_t now = now_unix_ms(service.clock());
  auto made = ChatThread::new_agent(*chat_profile, places->grant_texts, now);
  if (!made) co_return std::unexpected(chat_error(std::move(made.error())));
  ChatThread thread = std::move(*made);
  // Replaces the id that new_agent gave. The caller's id is the key in the session's task threads
  // and the one later turns look up.
  thread.id = thread_id;
  if (auto renamed = thread.rename_title(title, now); !renamed) co_return std::unexpected(chat_error(renamed.error()));
  thread.plan = false;
  // A review stage is read-only whatever mode the Agent's profile asks for.
  if (reviewing) {
    thread.mode = domain::ChatRunMode::ReadOnly;
  } else if (thread.mode == domain::ChatRunMode::AcceptEdits && profile.engine == AgentEngine::ClaudeCode) {
    // Claude Code runs without Bash in accept-edits mode, so a working stage is raised to full
    // access. Codex stays in accept edits, since the launch builder refuses full access for it,
    // and an Agent set to read-only stays read-only.
    thread.mode = domain::ChatRunMode::FullAccess;
  }
  thread.task_workspace_id = workspace_id;
  // Comes last because the id, title, mode and workspace were all changed after new_agent built
  // the thread.
  if (auto valid = thread.validate_scoped(); !valid) co_return std::unexpected(chat_error(valid.error()));
  co_return thread;
}

}  // namespace

// Tells the refusals of prepare_task_thread from other errors, so a caller can show the sentence
// as it is. The identity refusal of start_task_turn isn't in the list and gives none.
std::optional<domain::StaticSentence> task_thread_refusal(const ChatApplicationError& error) {
  if (error.kind() != ChatApplicationErrorKind::InvalidRequest) return std::nullopt;
  for (std::string_view own :
       {kTaskThreadIdentityInvalid, kTaskWorkspaceOrEngineUnavailable, kTaskThreadAlreadyStarted}) {
    // Returns a sentence made from the constant rather than from the error, so the result doesn't
    // depend on the error's lifetime.
    if (error.sentence() == own) return domain::StaticSentence::from_table(own);
  }
  return std::nullopt;
}

// Can be repeated: a second call with the same thread, Agent and workspace succeeds as long as the
// thread has no items. Nothing reaches the chat store here; success means that the thread waits in
// the session state or was found unused.
ChatService::Async<void> prepare_task_thread(ChatService& service, core::Uuid thread_id, core::Uuid agent_id,
                                             core::Uuid workspace_id, std::string title, bool reviewing) {
  // Checked before any lock or load, so a nil id costs nothing and can't become a key in the
  // session's map.
  if (thread_id.is_nil() || agent_id.is_nil() || workspace_id.is_nil()) {
    co_return std::unexpected(refused(kTaskThreadIdentityInvalid));
  }
  // Held to the end, so no other holder of the thread lock can start or prepare the same thread
  // between the search below and the insert.
  core::AsyncMutex::Guard guard = co_await service.thread_lock().lock();
  auto profile = co_await task_agent_profile(service.persistence(), agent_id);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  if (!task_engine(profile->engine)) co_return std::unexpected(refused(kTaskWorkspaceOrEngineUnavailable));
  // Only tests that a local folder exists. The path isn't kept, because start_task_turn resolves
  // it again and the workspace may have moved by then.
  if (!co_await local_task_folder(service, workspace_id)) {
    co_return std::unexpected(refused(kTaskWorkspaceOrEngineUnavailable));
  }
  auto finding = find_task_thread(service, thread_id, /*settle=*/false);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (const std::optional<ChatThread>& existing = found->first) {
    // All three must hold. A thread of another Agent or another workspace, or one that already has
    // an item, is refused rather than overwritten.
    const bool reusable =
        existing->profile_id == agent_id && existing->task_workspace_id == workspace_id && existing->items.empty();
    if (!reusable) co_return std::unexpected(refused(kTaskThreadAlreadyStarted));
    // The existing thread is kept as it is: a different title or review flag in the repeated call
    // has no effect.
    co_return ChatService::Result<void>{};
  }
  auto making = new_task_thread(service, *profile, thread_id, workspace_id, title, reviewing);
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // Taken only now, after the last suspension, so the session lock is never held while the new
  // thread is being built.
  auto session = service.session_lock();
  if (!session) co_return std::unexpected(std::move(session.error()));
  (*session)->task_threads.insert_or_assign(thread_id, std::move(*made));
  co_return ChatService::Result<void>{};
}

namespace {

// The task thread of the Agent, idle, in a task workspace, naming only
// places still granted, with its profile and places resolved now.
struct TaskTurnSetup {
  ChatThread thread;
  // Tells launch_turn, through the plan, whether the thread came from the session state or from
  // the store.
  bool in_memory = false;
  domain::AgentProfile profile;
  // Resolved once for the turn. Its folders go both into the briefing's locations and into the
  // launch, so the two agree.
  agents::places::ResolvedAgentPlaces places;
};

// Runs under the thread lock that start_task_turn has taken; without it the idle check could be
// out of date by the time the turn is launched.
asio::awaitable<std::expected<TaskTurnSetup, ChatApplicationError>> task_turn_setup(ChatService& service,
                                                                                    core::Uuid thread_id,
                                                                                    core::Uuid agent_id) {
  auto finding = find_task_thread(service, thread_id, /*settle=*/true);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!found->first) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::NotFound));
  TaskTurnSetup setup{.thread = std::move(*found->first), .in_memory = found->second, .profile = {}, .places = {}};
  // Checked before the profile is loaded, so a thread of another Agent ends the attempt early.
  if (auto owned = require_agent_thread(setup.thread, agent_id); !owned) co_return std::unexpected(owned.error());
  // Refuses an ordinary Agent chat as well as a busy task thread. Callers rely on the first part:
  // start_task_turn dereferences task_workspace_id without checking again.
  if (!setup.thread.task_workspace_id || setup.thread.has_active_turn()) co_return std::unexpected(unavailable());
  // Loaded again rather than kept from preparation, so changes made to the Agent since then apply
  // to this turn.
  auto profile = co_await task_agent_profile(service.persistence(), agent_id);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  setup.profile = std::move(*profile);
  auto resolving = service.resolve_profile_places(setup.profile);
  auto places = co_await std::move(resolving);
  if (!places) co_return std::unexpected(std::move(places.error()));
  setup.places = std::move(*places);
  const auto& granted = setup.places.grant_texts;
  // Each place the thread names must still be granted, while extra grants don't matter. A thread
  // naming A and B passes with grants A, B and C, and fails with A and C. A thread naming no
  // places passes.
  const bool still_granted = std::ranges::all_of(setup.thread.places, [&](const std::string& place) {
    return std::ranges::find(granted, place) != granted.end();
  });
  if (!still_granted) co_return std::unexpected(unavailable());
  co_return setup;
}

// The Agent's briefing over its home refreshed now.
asio::awaitable<std::expected<std::string, ChatApplicationError>> task_briefing(const ChatService& service,
                                                                                const TaskTurnSetup& setup) {
  // Without the mind service there is nothing to compose a briefing from, so the turn is refused
  // instead of starting without one.
  const std::shared_ptr<agents::AgentMindService> minds = service.agent_minds();
  if (!minds) co_return std::unexpected(unavailable());
  auto refreshing = minds->refresh(setup.profile.id);
  auto mind = co_await std::move(refreshing);
  if (!mind) co_return std::unexpected(unavailable());
  // The locations are laid out for as many folders as start_task_turn hands to the launch builder;
  // a different count would describe places the engine can't reach, or leave some out.
  auto briefing = agents::compose_agent_briefing(setup.profile, *mind,
                                                 agents::AgentBriefingLocations::standard(setup.places.folders.size()),
                                                 agent_tool_briefing_capabilities(service, setup.thread));
  if (!briefing) co_return std::unexpected(unavailable());
  co_return std::move(*briefing);
}

}  // namespace

// Everything that can refuse the turn before launch is done first, with the thread lock held from
// the state checks onward. A refusal before launch_turn leaves a prepared thread in memory, so the
// turn can be tried again.
ChatService::Async<void> start_task_turn(std::shared_ptr<ChatService> service, core::Uuid thread_id,
                                         core::Uuid agent_id, core::Uuid run_id, std::string prompt) {
  // The run id comes from the caller, which is how cancel_task_turn can later name this same run.
  if (thread_id.is_nil() || agent_id.is_nil() || run_id.is_nil()) {
    co_return std::unexpected(refused(kTaskTurnIdentityInvalid));
  }
  // Done before the lock, so a bad prompt never waits for another turn. From here on the checked
  // text is used, not the raw argument.
  auto checked = checked_turn_prompt(prompt, /*has_attachments=*/false);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto locking = lock_turn_start(*service, thread_id, agent_id);
  auto thread_lock = co_await std::move(locking);
  if (!thread_lock) co_return std::unexpected(std::move(thread_lock.error()));

  auto setting_up = task_turn_setup(*service, thread_id, agent_id);
  auto setup = co_await std::move(setting_up);
  if (!setup) co_return std::unexpected(std::move(setup.error()));
  // Resolved for this turn, not remembered from preparation; a workspace that has since become
  // remote or gone ends it here.
  auto folder = co_await local_task_folder(*service, *setup->thread.task_workspace_id);
  if (!folder) co_return std::unexpected(unavailable());
  auto composing = task_briefing(*service, *setup);
  auto briefing = co_await std::move(composing);
  if (!briefing) co_return std::unexpected(std::move(briefing.error()));
  // Read before the launch is built, so a missing backend is reported without moving the folder or
  // the thread.
  std::shared_ptr<agents::ProviderProcessBackend> backend = service->provider_backend();
  if (!backend) co_return std::unexpected(unavailable());
  // The thread's mode was chosen for the task: its full access holds for the
  // gateway too (a review is read-only).
  auto launch = build_named_agent_provider_launch(setup->thread, *checked, std::move(*folder), *briefing,
                                                  setup->places.folders, /*unattended=*/false);
  if (!launch) co_return std::unexpected(std::move(launch.error()));

  const bool in_memory = setup->in_memory;
  // Takes over the thread, the launch and the thread lock, so setup and launch mustn't be read for
  // those parts afterwards. Moving the lock in keeps the thread locked while launch_turn works,
  // instead of releasing it in between.
  TurnPlan plan{.source = TurnSource::AgentChat,
                .thread = std::move(setup->thread),
                .from_task_thread = in_memory,
                .prompt_text = std::move(*checked),
                .launch = std::move(launch->launch),
                .provider_input = std::move(launch->stdin_text),
                .backend = std::move(backend),
                .run_id = run_id,
                .thread_lock = std::move(*thread_lock)};
  // Once the run has stored the thread, memory no longer holds it.
  TurnHooks hooks{.on_begun = [service, thread_id](const ActiveChatRun&) {
    // Erasing is harmless when the thread came from the store and has no entry. If the session
    // lock can't be had, the entry simply stays.
    if (auto session = service->session_lock()) (*session)->task_threads.erase(thread_id);
  }};
  auto launching = launch_turn(service, std::move(plan), std::move(hooks));
  LaunchedTurn launched = co_await std::move(launching);
  // A failure is passed on as it came from launch_turn, without being turned into a task sentence.
  if (launched.failure) co_return std::unexpected(std::move(*launched.failure));
  co_return ChatService::Result<void>{};
}

// True only when the cancellation was accepted. An unknown run, a finished run, a thread without
// an Agent and a failed cancellation all give false.
asio::awaitable<bool> cancel_task_turn(std::shared_ptr<ChatService> service, core::Uuid thread_id, core::Uuid run_id) {
  // Looks up thread and run together, so an old run id can't cancel a newer run of the same
  // thread.
  auto found = co_await service->run_for_pair(thread_id, run_id);
  if (!found) co_return false;
  RunOwner owner;
  {
    // Locked in its own block so the state is free again before cancel_turn_for_owner is awaited;
    // holding it across that call could block the cancellation on the same run.
    auto state = co_await (*found)->state.lock();
    if (state->finished || !state->thread.profile_id) co_return false;
    // The cancellation is made in the name of the Agent that owns the thread, taken from the run
    // itself because the caller passes no Agent id.
    owner = state->thread.profile_id;
  }
  auto cancelling = cancel_turn_for_owner(service, owner, thread_id, run_id);
  co_return (co_await std::move(cancelling)).has_value();
}

// Gives empty text when there is no thread id, no stored thread or a failed load, so a caller
// can't tell these apart. A prepared thread whose first turn hasn't begun is in neither place
// searched here and reads as empty too.
asio::awaitable<std::string> reply_text(ChatService& service, std::optional<core::Uuid> thread_id) {
  if (!thread_id) co_return std::string();
  // The running turn is asked first, since its thread in memory can be ahead of what the store
  // holds. Its state lock is kept while the tail is taken, so the text can't change halfway
  // through.
  if (std::shared_ptr<ActiveChatRun> run = co_await service.active_run_for_thread(*thread_id)) {
    auto state = co_await run->state.lock();
    co_return assistant_reply_tail(state->thread, kTaskReplyCharacters);
  }
  auto loading = persistence::load_chat_thread(service.persistence(), *thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded) co_return std::string();
  co_return assistant_reply_tail(**loaded, kTaskReplyCharacters);
}

}  // namespace vz::chat
