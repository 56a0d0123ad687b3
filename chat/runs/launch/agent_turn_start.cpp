/*
 * Starts one turn in a standing Agent's chat: it checks the request, takes the locks, finds the
 * chat as the Agent's held draft or in the store, and hands a TurnPlan to launch_chat_turn. The
 * helpers run in a fixed order, each using what came before: thread, profile and places, prompt,
 * briefing, process launch. They share one ChatThread copy, which is refreshed and prepared in
 * place and then moved into the plan. A failing step returns its error before launch_chat_turn is
 * reached, and the locks, held as locals until then, go with the coroutine.
 */
#include "chat/runs/launch/agent_turn_start.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "agents/mind/agent_mind.hpp"
#include "agents/mind/place_resolution.hpp"
#include "agents/process/provider_directory.hpp"
#include "chat/attachments/chat_attachment_error.hpp"
#include "chat/runs/launch/provider_turn_launch.hpp"
#include "chat/runs/launch/turn_launch.hpp"
#include "chat/runs/launch/turn_start_steps.hpp"
#include "chat/service/active_chat_run.hpp"
#include "chat/service/chat_revision.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::chat {

namespace {

using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;
using AgentStartResult = std::expected<ChatTurnStart, ChatApplicationError>;

// One answer for several causes: places that do not resolve or are no longer granted, no mind
// service, a failed refresh, a refused briefing, an unusable home or no backend. A caller cannot
// tell them apart.
ChatApplicationError agent_turn_unavailable() {
  return ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable);
}

// An allow-list: an engine added to the enum takes no attachments until it is named here.
bool agent_turn_engine_takes_attachments(AgentEngine engine) {
  return engine == AgentEngine::ClaudeCode || engine == AgentEngine::Codex;
}

// Every place the stored chat names must still be granted.
bool names_only_granted_places(const domain::ChatThread& thread, const std::vector<std::string>& granted) {
  // The texts must match exactly. A chat naming {A, B} fails when only {A} is granted, while one
  // naming {A} passes when {A, B} is; a chat that names no places passes.
  return std::ranges::all_of(
      thread.places, [&](const std::string& place) { return std::ranges::find(granted, place) != granted.end(); });
}

}  // namespace

// The four tool flags share one value, so the tools are advertised together or not at all.
// turn_is_planning reads the thread, so the turn's plan action has to be on it before this is
// called.
agents::AgentBriefingCapabilities agent_tool_briefing_capabilities(const ChatService& service,
                                                                   const domain::ChatThread& thread,
                                                                   bool read_only_authority) {
  const bool served = service.agent_tools_served();
  // The remote authority can only narrow: a full one does not lift the chat's own ReadOnly mode,
  // and a read-only one counts even though thread.mode stays as it was.
  const bool read_only = read_only_authority || thread.mode == domain::ChatRunMode::ReadOnly;
  const bool tools = served && !turn_is_planning(thread) && !read_only;
  return agents::AgentBriefingCapabilities{
      .memory_tools = tools, .skill_tools = tools, .schedule_tool = tools, .teammate_tools = tools};
}

namespace {

// What an Agent's turn runs with: its profile, its home and granted places
// as they resolve now, and its composed briefing.
struct AgentTurnSetup {
  domain::AgentProfile profile;
  // Used in three ways: grant_texts against the places the chat names, folders as readable paths
  // and as the briefing's place count, home as the working directory.
  agents::places::ResolvedAgentPlaces places;
};

// The Agent's profile and places; a draft is refreshed from them, a stored
// chat must name only places still granted.
boost::asio::awaitable<std::expected<AgentTurnSetup, ChatApplicationError>> agent_turn_setup(ChatService& service,
                                                                                             core::Uuid agent_id,
                                                                                             domain::ChatThread& thread,
                                                                                             bool from_draft) {
  // The awaitable is a named local that is moved into the co_await. The same shape recurs below;
  // the note at the TurnPlan gives the reason.
  auto profile_loading = persistence::load_agent_profile(service.persistence(), agent_id);
  auto profile_loaded = co_await std::move(profile_loading);
  if (!profile_loaded) co_return std::unexpected(chat_error(std::move(profile_loaded.error())));
  // Two layers: the expected reports a failed load, the optional inside it a profile that does not
  // exist. Only the second becomes NotFound.
  if (!*profile_loaded) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::NotFound));
  AgentTurnSetup setup{.profile = std::move(**profile_loaded), .places = {}};
  auto resolving = service.resolve_profile_places(setup.profile);
  auto places = co_await std::move(resolving);
  if (!places) co_return std::unexpected(agent_turn_unavailable());
  setup.places = std::move(*places);
  if (from_draft) {
    auto chat_profile = domain::agent_chat_profile(setup.profile);
    if (!chat_profile) co_return std::unexpected(chat_error(std::move(chat_profile.error())));
    // This changes the caller's thread through the reference, so the later steps see the refreshed
    // draft. The expected revision is compared before this call, against the draft as it was held.
    if (auto refreshed =
            thread.refresh_agent_draft(*chat_profile, setup.places.grant_texts, mutation_time(service.clock(), thread));
        !refreshed) {
      co_return std::unexpected(chat_error(std::move(refreshed.error())));
    }
  } else if (!names_only_granted_places(thread, setup.places.grant_texts)) {
    co_return std::unexpected(agent_turn_unavailable());
  }
  co_return setup;
}

// The Agent's briefing over its home refreshed into a snapshot.
boost::asio::awaitable<std::expected<std::string, ChatApplicationError>> agent_turn_briefing(
    const ChatService& service, const AgentTurnSetup& setup, const domain::ChatThread& thread, bool read_only) {
  // A local shared_ptr, so that the mind service outlives the suspension in the refresh below.
  const std::shared_ptr<agents::AgentMindService> minds = service.agent_minds();
  if (!minds) co_return std::unexpected(agent_turn_unavailable());
  auto refreshing = minds->refresh(setup.profile.id);
  auto mind = co_await std::move(refreshing);
  if (!mind) co_return std::unexpected(agent_turn_unavailable());
  // The locations are made from the number of folders alone, which keeps paths out of the text:
  // two folders give labels up to "Place 2". The read-only flag is passed on separately because
  // the thread does not show a remote authority.
  auto briefing = agents::compose_agent_briefing(setup.profile, *mind,
                                                 agents::AgentBriefingLocations::standard(setup.places.folders.size()),
                                                 agent_tool_briefing_capabilities(service, thread, read_only));
  if (!briefing) {
    // The precise reason is kept only in the log; the caller gets the general refusal.
    core::log_warn("agent_chat.briefing_refused", {{"agent_id", setup.profile.id.to_string()},
                                                   {"reason", std::string(agents::code(briefing.error()))}});
    co_return std::unexpected(agent_turn_unavailable());
  }
  co_return std::move(*briefing);
}

// The Agent's unsent draft when it is this chat, else the stored chat.
boost::asio::awaitable<std::expected<TurnThread, ChatApplicationError>> agent_turn_thread(ChatService& service,
                                                                                          core::Uuid agent_id,
                                                                                          core::Uuid thread_id) {
  {
    // The inner block ends the session lock before the store is awaited. The draft is copied out
    // under the lock, since the entry may change once it is released.
    auto session = service.session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    const auto held = (*session)->agent_drafts.find(agent_id);
    // The id must match too: when the Agent's current draft is another chat, the lookup goes on to
    // the store.
    if (held != (*session)->agent_drafts.end() && held->second.id == thread_id) {
      co_return TurnThread{.thread = held->second, .from_draft = true, .stored_mark = std::nullopt};
    }
  }
  auto loading = service.load_marked_settled(thread_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::NotFound));
  // Only the thread member is moved from, so reading the mark from the same object afterwards is
  // still valid.
  co_return TurnThread{.thread = std::move((*loaded)->thread), .from_draft = false, .stored_mark = (*loaded)->mark};
}

// Carries the backend along with the launch, so the pointer tested for null is the very one put in
// the plan.
struct AgentTurnLaunch {
  ProviderTurnLaunch launch;
  std::shared_ptr<agents::ProviderProcessBackend> backend;
};

// The turn runs in the Agent's home and may read its places and the
// prompt's attachments; attachments need a local engine that takes them.
std::expected<AgentTurnLaunch, ChatApplicationError> agent_turn_launch(const ChatService& service,
                                                                       const AgentTurnSetup& setup,
                                                                       const domain::ChatThread& thread,
                                                                       const std::optional<AttachmentClaim>& claim,
                                                                       const std::string& prompt,
                                                                       const std::string& briefing, bool read_only) {
  auto working_directory = agents::ProviderWorkingDirectory::try_from_backend_path(setup.places.home);
  if (!working_directory) return std::unexpected(agent_turn_unavailable());
  std::shared_ptr<agents::ProviderProcessBackend> backend = service.provider_backend();
  if (!backend) return std::unexpected(agent_turn_unavailable());
  auto engine_text = VZ_TRY(engine_prompt(claim, prompt));
  // This has to come before the launch is built, which moves working_directory away. Without a
  // claim neither condition matters, so a home that is not native or another engine is not refused
  // here.
  if (claim && (!working_directory->is_native() || !agent_turn_engine_takes_attachments(thread.provider))) {
    return std::unexpected(attachments_need_local_engine());
  }
  // Places go first, in their resolved order, followed by the paths the prompt exposes.
  std::vector<std::filesystem::path> readable = setup.places.folders;
  readable.insert(readable.end(), engine_text.exposed.begin(), engine_text.exposed.end());
  auto launch = VZ_TRY(build_named_agent_provider_launch(thread, engine_text.text, std::move(*working_directory),
                                                         briefing, readable,
                                                         /*unattended=*/false, TurnAuthority{.read_only = read_only}));
  return AgentTurnLaunch{std::move(launch), std::move(backend)};
}

}  // namespace

// The service and the strings are taken by value because the coroutine keeps using them after its
// first suspension, when a caller's references might be gone.
boost::asio::awaitable<AgentStartResult> start_agent_turn_with_attachments(
    std::shared_ptr<ChatService> service, core::Uuid agent_id, core::Uuid thread_id, std::string expected_revision,
    std::string prompt, std::optional<domain::ChatPlanAction> plan_action, std::optional<AttachmentClaim> claim,
    TurnDeadlines deadlines, std::shared_ptr<RemoteAuthority> authority) {
  // Without an authority the turn is not read-only. The answer is read once, so the briefing and
  // the launch cannot disagree.
  const bool read_only = authority && authority->read_only();
  // Taken before the places are resolved and later moved into the plan, so the grant check and the
  // launch fall under one hold.
  terminals::WorktreeGrantFence::SharedHold grant_hold =
      co_await terminals::admit_grant_mutation(service->grant_fence());
  if (agent_id.is_nil() || thread_id.is_nil()) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The Agent chat identifier is invalid."));
  }
  // Shape checks come before the thread lock and the store, so a malformed request loads nothing.
  // From here the checked prompt is used, not the raw argument.
  auto checked_prompt = checked_turn_request(expected_revision, prompt, claim.has_value());
  if (!checked_prompt) co_return std::unexpected(checked_prompt.error());
  // The chat is looked up only under this lock; a revision compared earlier could be out of date
  // by the time the turn starts.
  auto locking = lock_turn_start(*service, thread_id, agent_id);
  auto thread_lock = co_await std::move(locking);
  if (!thread_lock) co_return std::unexpected(thread_lock.error());

  auto finding = agent_turn_thread(*service, agent_id, thread_id);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error());
  // A reference into found: setup and prompt preparation change the same thread that is moved into
  // the plan.
  domain::ChatThread& thread = found->thread;
  const bool from_draft = found->from_draft;
  // The store lookup goes by chat id alone, so it is here that a chat belonging to another Agent
  // is turned away.
  if (auto owned = require_agent_thread(thread, agent_id); !owned) co_return std::unexpected(owned.error());
  if (auto idle = check_turn_thread(thread, expected_revision, found->stored_mark); !idle) {
    co_return std::unexpected(idle.error());
  }
  auto setting_up = agent_turn_setup(*service, agent_id, thread, from_draft);
  auto setup = co_await std::move(setting_up);
  if (!setup) co_return std::unexpected(setup.error());
  // Must precede the briefing: the prepared plan action decides whether the turn counts as
  // planning, and so whether tools are advertised.
  auto prepared = prepare_turn_prompt(thread, std::move(*checked_prompt), plan_action);
  if (!prepared) co_return std::unexpected(prepared.error());
  auto briefing_composing = agent_turn_briefing(*service, *setup, thread, read_only);
  auto briefing = co_await std::move(briefing_composing);
  if (!briefing) co_return std::unexpected(briefing.error());

  auto launch = agent_turn_launch(*service, *setup, thread, claim, *prepared, *briefing, read_only);
  if (!launch) co_return std::unexpected(launch.error());

  // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
  TurnPlan plan{.source = TurnSource::AgentChat,
                .thread = std::move(thread),
                .stored_mark = found->stored_mark,
                .from_general_draft = false,
                .from_agent_draft = from_draft ? std::optional<core::Uuid>(agent_id) : std::nullopt,
                .prompt_text = std::move(*prepared),
                .claim = std::move(claim),
                .launch = std::move(launch->launch.launch),
                .provider_input = std::move(launch->launch.stdin_text),
                .backend = std::move(launch->backend),
                .run_id = core::Uuid::v4(),
                .thread_lock = std::move(*thread_lock),
                .grant_hold = std::move(grant_hold),
                .deadlines = deadlines,
                .authority = std::move(authority)};
  // The plan now owns the thread lock, the grant hold and the claim, so how long they are held is
  // up to the launch and no longer to this coroutine.
  auto launching = launch_chat_turn(service, std::move(plan));
  co_return co_await std::move(launching);
}

}  // namespace vz::chat
