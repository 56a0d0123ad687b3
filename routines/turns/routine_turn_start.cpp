/*
 * Runs one due routine occurrence as a chat turn and records how it came out. Control passes from
 * the request checks to the turn-start lock, then to preparation in memory, the claim in the store
 * and `launch_turn`, which calls back through two hooks supplied here. Before the claim an error
 * is simply returned; after it, the failure hook owns copies of the claim's ids and books, so it
 * can settle without the coroutine that made them. Marking a run started and failing its claim act
 * on the same receipt, and a false answer from the store becomes Conflict.
 */
#include "routines/turns/routine_turn_start.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agents/mind/agent_briefing.hpp"
#include "agents/mind/agent_mind.hpp"
#include "agents/mind/place_resolution.hpp"
#include "agents/process/provider_directory.hpp"
#include "agents/process/provider_process.hpp"
#include "chat/runs/launch/agent_turn_start.hpp"
#include "chat/runs/launch/provider_start.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/runs/launch/turn_launch.hpp"
#include "chat/runs/provider_failures.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/views/sensitive_markers.hpp"
#include "domain/chat/chat_settings.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/process/process_tree.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/routines/routine_run_receipts.hpp"

namespace vz::routines {

// The routine's turn is a chat turn: it is built, launched and driven by
// the chats' own steps.
using chat::ActiveChatRun;
using chat::build_named_agent_provider_launch;
using chat::chat_error;
using chat::ChatService;
using chat::LaunchedTurn;
using chat::mutation_time;
using chat::ProviderTurnLaunch;
using chat::redact_sensitive_text;
using chat::TurnBegin;
using chat::TurnDeadlines;
using chat::TurnHooks;
using chat::TurnPlan;
using chat::TurnSource;
using chat::user_item_id;

namespace {

namespace asio = boost::asio;
using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;
using domain::RoutineBook;
using RoutineStartResult = std::expected<RoutineTurnStart, ChatApplicationError>;
using RoutineSettleResult = std::expected<void, ChatApplicationError>;

// Unrelated causes share this plain answer: no mind service, an unresolved home or place, a failed
// briefing, no backend, or too many live runs. A caller cannot tell them apart by kind.
ChatApplicationError routine_start_unavailable() {
  return ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable);
}

// Tests decoded scalars, not bytes: U+0085 is stored as C2 85, but the byte 85 also ends ordinary
// letters such as U+00C5 (C3 85), which a byte test would refuse. The caller has checked the text
// as UTF-8 before it comes here.
bool routine_prompt_control_free(std::string_view text) {
  bool clean = true;
  core::for_each_scalar(text, [&](char32_t scalar) {
    // These three lie inside the 0x00 to 0x1F range, so they have to be let through before the
    // range test.
    if (scalar == U'\t' || scalar == U'\n' || scalar == U'\r') return;
    if (scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F)) clean = false;
  });
  return clean;
}

// An allow-list: an engine not named here is refused with an invalid request, before its home or
// places are resolved.
bool can_run_routines(AgentEngine engine) {
  return engine == AgentEngine::ClaudeCode || engine == AgentEngine::Codex || engine == AgentEngine::OpenCode ||
         engine == AgentEngine::Cursor || engine == AgentEngine::Grok;
}

// A routine request has no mode, model or option fields, so the Agent's defaults are what the new
// chat gets. `places` stays the Agent's own list even when the routine names a folder; the folders
// of this run go to the chat separately.
domain::AgentChatProfile routine_chat_profile(const domain::AgentProfile& profile) {
  return domain::AgentChatProfile{.id = profile.id,
                                  .created_at_unix_ms = profile.created_at_unix_ms,
                                  .engine = profile.engine,
                                  .places = profile.places,
                                  .default_mode = profile.default_mode,
                                  .default_plan = profile.default_plan,
                                  .default_model = profile.default_model,
                                  .default_provider_options = profile.default_provider_options};
}

// What one claimed start settles when it fails.
struct RoutineClaim {
  core::Uuid request_id;
  core::Uuid agent_id;
  core::Uuid routine_id;
  core::Uuid thread_id;
  // The book as the claim stored it, handed back at settlement together with `failure`, which is
  // to replace it.
  RoutineBook advanced;
  RoutineBook failure;
};

// By value: a settlement may run after the start that booked it is gone.
asio::awaitable<RoutineSettleResult> settle_claim(std::shared_ptr<ChatService> service, RoutineClaim claim) {
  // The callee takes the service by plain reference; the shared pointer in this coroutine's frame
  // keeps it alive across the await.
  auto settling = fail_claimed_routine_start(*service, claim.request_id, claim.agent_id, claim.routine_id,
                                             claim.thread_id, claim.advanced, claim.failure);
  co_return co_await std::move(settling);
}

// Everything the start decides before it claims.
struct PreparedRoutineTurn {
  // Already holds the prompt as its first item, in the form that may be shown.
  domain::ChatThread chat;
  ProviderTurnLaunch launch;
  core::Uuid run_id;
};

// Writes neither receipt nor chat to the store, so the caller can drop a failed preparation with
// nothing to settle. `service`, `request` and `environment` are references and have to outlive the
// awaits; `start_routine_turn` keeps them in its own frame.
asio::awaitable<std::expected<PreparedRoutineTurn, ChatApplicationError>> prepare_routine_turn(
    ChatService& service, const RoutineTurnRequest& request, std::string prompt,
    const RoutineTurnEnvironment& environment) {
  auto loading = persistence::load_agent_profile(service.persistence(), request.agent_id);
  auto loaded = co_await std::move(loading);
  // Two layers: the outer failure is the store's own, while an empty inner value means there is no
  // such Agent.
  if (!loaded) co_return std::unexpected(chat_error(std::move(loaded.error())));
  if (!*loaded) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::NotFound));
  const domain::AgentProfile profile = std::move(**loaded);
  if (!can_run_routines(profile.engine)) {
    co_return std::unexpected(ChatApplicationError::invalid_request("Only a chat-capable Agent can run a routine."));
  }

  std::shared_ptr<agents::AgentMindService> minds = service.agent_minds();
  if (!minds) co_return std::unexpected(routine_start_unavailable());
  auto home = co_await minds->resolve_home_for_process(profile.id);
  if (!home) co_return std::unexpected(routine_start_unavailable());
  std::vector<std::string> grants = profile.places;
  if (request.workspace_folder) {
    // The request checks do not look at the folder, so its encoding is tested here, before it
    // becomes a grant.
    if (!core::is_valid_utf8(*request.workspace_folder)) co_return std::unexpected(routine_start_unavailable());
    // The routine's folder replaces the Agent's places instead of joining them: places {A, B} with
    // folder C give {C}.
    grants = {*request.workspace_folder};
  }
  auto places = agents::places::resolve_agent_places(*home, grants, environment.app_data);
  if (!places) co_return std::unexpected(routine_start_unavailable());
  std::vector<std::string> place_texts;
  // The chat records the folders as resolved, not the grants as they were written.
  for (const std::filesystem::path& folder : places->folders) place_texts.push_back(folder.string());

  auto chat = domain::ChatThread::new_routine(request.thread_id, request.routine_id, request.routine_name,
                                              routine_chat_profile(profile), place_texts, request.created_at_unix_ms);
  if (!chat) co_return std::unexpected(chat_error(std::move(chat.error())));
  // Chosen before anything is launched because the prompt's item id is derived from it. The same
  // id goes on into the turn plan, so chat item and run have to keep sharing it.
  const core::Uuid run_id = core::Uuid::v4();
  // The chat shows a prompt that carries a credential as a placeholder; the
  // engine still receives the prompt whole, as the builder wrote it.
  const std::string shown = redact_sensitive_text(prompt, kSensitivePromptShown);
  if (auto appended = chat->append_user_prompt_with_attachments(user_item_id(run_id), shown,
                                                                mutation_time(service.clock(), *chat), {});
      !appended) {
    co_return std::unexpected(chat_error(std::move(appended.error())));
  }

  auto mind = co_await minds->refresh(profile.id);
  if (!mind) co_return std::unexpected(routine_start_unavailable());
  // Comes after the chat is built: the tool capabilities are worked out from that chat, and the
  // locations from the number of resolved folders.
  auto briefing =
      agents::compose_agent_briefing(profile, *mind, agents::AgentBriefingLocations::standard(places->folders.size()),
                                     agent_tool_briefing_capabilities(service, *chat));
  if (!briefing) co_return std::unexpected(routine_start_unavailable());
  auto working_directory = agents::ProviderWorkingDirectory::try_from_backend_path(places->home);
  // The engine works in the Agent's home even when the routine names a folder; the folders go to
  // the launch as a separate argument. The backend is tested here, ahead of the claim, because the
  // turn plan later takes it without another test.
  if (!working_directory || !service.provider_backend()) co_return std::unexpected(routine_start_unavailable());
  auto launch = build_named_agent_provider_launch(*chat, prompt, *working_directory, *briefing, places->folders,
                                                  /*unattended=*/true);
  if (!launch) co_return std::unexpected(launch.error());
  co_return PreparedRoutineTurn{std::move(*chat), std::move(*launch), run_id};
}

// The session of the run's engine program when it is a process here and
// nobody holds it at this moment; none otherwise (the record only helps a
// start after a crash end what the sweeper did not).
std::optional<pty::RecordedSession> engine_session_now(ActiveChatRun& run) {
  // Tries the lock and never waits for it, so a busy process costs the record and not the start.
  // The guard lives to the end of the function, so the process pointer stays put while its session
  // is read.
  auto program = run.process.try_lock();
  if (!program || !**program) return std::nullopt;
  const std::optional<std::int32_t> leader = (**program)->session_leader();
  if (!leader) return std::nullopt;
  return pty::record_session(*leader);
}

// The run receipt marked started, with its engine's session: false is a
// conflict (an earlier settlement of the claim won).
asio::awaitable<std::expected<void, ChatApplicationError>> mark_routine_started(
    persistence::PersistenceService persistence, core::Uuid request_id,
    std::optional<pty::RecordedSession> engine_session) {
  auto marking =
      persistence.run([request_id, engine_session = std::move(engine_session)](const persistence::Database& database) {
        return persistence::mark_routine_run_started(database, request_id, engine_session);
      });
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::unexpected(chat_error(std::move(marked.error())));
  if (!*marked) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::Conflict));
  co_return std::expected<void, ChatApplicationError>{};
}

}  // namespace

// Has two stages, each with its own sentence: first the ids, version, time and blank or badly
// encoded texts, then the limits on the prompt. A scheduled time of 0 passes. The encoding tests
// stand before the trimming in the same condition, so trimming sees valid text.
std::expected<std::string, ChatApplicationError> checked_routine_turn_request(const RoutineTurnRequest& request) {
  if (request.request_id.is_nil() || request.thread_id.is_nil() || request.routine_id.is_nil() ||
      request.agent_id.is_nil() || request.version != 1 || request.scheduled_for_unix_ms < 0 ||
      !core::is_valid_utf8(request.routine_name) || !core::is_valid_utf8(request.prompt) ||
      core::trim_white_space(request.routine_name).empty() || core::trim_white_space(request.prompt).empty()) {
    return std::unexpected(ChatApplicationError::invalid_request("The routine run request is invalid."));
  }
  const std::string_view trimmed = core::trim_white_space(request.prompt);
  // Measured after trimming, so surrounding blanks do not count. Both limits are needed: a letter
  // with 131,071 two-byte accents and one more letter is two graphemes but 262,144 bytes, while
  // 64,001 plain letters break the grapheme limit with few bytes. The byte test goes first and
  // bounds the text that gets counted.
  if (trimmed.size() > kMaxRoutinePromptBytes || !core::grapheme_count_at_most(trimmed, kMaxRoutinePromptGraphemes) ||
      !routine_prompt_control_free(trimmed)) {
    return std::unexpected(ChatApplicationError::invalid_request("The routine prompt is invalid."));
  }
  // Copied, because `trimmed` is a view into the request's own string.
  return std::string(trimmed);
}

asio::awaitable<RoutineStartResult> start_routine_turn(std::shared_ptr<ChatService> service, RoutineTurnRequest request,
                                                       RoutineTurnEnvironment environment) {
  auto checked = checked_routine_turn_request(request);
  if (!checked) co_return std::unexpected(checked.error());
  const std::string prompt = std::move(*checked);

  // Held until return, so the checks for a live run, the claim and the launch are one step to
  // others that take this lock. Locking later would let two starts for one Agent both find it
  // idle.
  core::AsyncMutex::Guard turn_start = co_await service->turn_start_lock().lock();
  co_await service->prune_runs();
  if (co_await service->active_run_for_profile(request.agent_id)) {
    co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::AlreadyRunning));
  }
  // With 15 live runs the routine may become the sixteenth; with 16 it is refused, and nothing has
  // been claimed yet.
  if (co_await service->active_run_count() >= kMaxLiveRunsBeforeRoutine) {
    co_return std::unexpected(routine_start_unavailable());
  }
  auto preparing = prepare_routine_turn(*service, request, prompt, environment);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());

  // The books and the chat are copied here, not moved, because the claim record and the turn plan
  // below still need them.
  persistence::RoutineRunClaimRequest claim_request{
      request.request_id, request.agent_id, request.routine_id, request.scheduled_for_unix_ms,
      request.observed,   request.advanced, prepared->chat};
  auto claiming = persistence::claim_routine_run(service->persistence(), std::move(claim_request));
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(chat_error(std::move(claimed.error())));
  // An earlier request already holds this receipt. Its thread id is returned, the freshly prepared
  // chat is dropped, and no hooks are made, since there is no new claim to settle.
  if (const auto* replay = std::get_if<persistence::RoutineRunReplayed>(&*claimed)) {
    co_return RoutineTurnStart{replay->thread_id, std::nullopt};
  }

  // The claim is written: every way out from here settles it.
  const RoutineClaim claim{request.request_id,          request.agent_id,
                           request.routine_id,          request.thread_id,
                           std::move(request.advanced), std::move(request.failure)};
  const core::Uuid run_id = prepared->run_id;
  // The thread begins as `Stored` because the claim has just written it.
  TurnPlan plan{.source = TurnSource::Routine,
                .begin = TurnBegin::Stored,
                .thread = std::move(prepared->chat),
                .launch = agents::ProviderProcessLaunch::with_account_scope(std::move(prepared->launch.launch),
                                                                            request.agent_id, std::nullopt),
                .provider_input = std::move(prepared->launch.stdin_text),
                .backend = service->provider_backend(),
                .run_id = run_id,
                .deadlines = TurnDeadlines{.start = environment.start_deadline}};
  TurnHooks hooks{
      .on_prompt_written =
          [persistence = service->persistence(), request_id = request.request_id](ActiveChatRun& run) {
            // The session is read while this call is made, so the marking coroutine keeps no
            // reference to `run`.
            return mark_routine_started(persistence, request_id, engine_session_now(run));
          },
      .on_failed = [service, claim] { return settle_claim(service, claim); },
  };
  auto launching = launch_turn(service, std::move(plan), std::move(hooks));
  LaunchedTurn launched = co_await std::move(launching);
  if (launched.settled) {
    // If settling worked, the caller gets the reason the launch failed; if it did not, the
    // settlement's own error takes its place. `failure` therefore has to be set whenever a
    // settlement succeeded.
    co_return std::unexpected(launched.settled->has_value() ? std::move(*launched.failure)
                                                            : std::move(launched.settled->error()));
  }
  co_return RoutineTurnStart{request.thread_id, run_id};
}

asio::awaitable<RoutineSettleResult> fail_claimed_routine_start(const ChatService& service, core::Uuid request_id,
                                                                core::Uuid agent_id, core::Uuid routine_id,
                                                                core::Uuid thread_id, RoutineBook advanced,
                                                                RoutineBook failure) {
  auto settling = persistence::fail_claimed_routine_run(service.persistence(), request_id, agent_id, routine_id,
                                                        thread_id, std::move(advanced), std::move(failure));
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::unexpected(chat_error(std::move(settled.error())));
  if (!*settled) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::Conflict));
  co_return RoutineSettleResult{};
}

// Both references have to stay valid until the coroutine ends. It has no result to return, so a
// store failure is logged with the thread id.
asio::awaitable<void> settle_routine_turn(const persistence::PersistenceService& persistence,
                                          const chat::FinishedChatTurn& turn) {
  if (!turn.thread->is_routine_chat()) co_return;
  // A turn the user stopped ends idle and completes its run; only a turn
  // that ended in error failed it.
  const bool completed = turn.thread->status == domain::ChatThreadStatus::Idle;
  auto settling = persistence::settle_routine_run_for_thread(persistence, turn.thread->id, completed);
  auto settled = co_await std::move(settling);
  if (!settled) {
    core::log_warn("routine.receipt_settle_failed",
                   {{"thread_id", turn.thread->id.to_string()}, {"error", settled.error().to_string()}});
  }
}

}  // namespace vz::routines
