#include "chat/runs/agent_turn_start.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "agents/mind/agent_mind.hpp"
#include "agents/mind/agent_places.hpp"
#include "agents/process/provider_directory.hpp"
#include "chat/attachments/chat_attachment_error.hpp"
#include "chat/runs/general_turn_start.hpp"
#include "chat/runs/provider_turn_launch.hpp"
#include "chat/service/chat_revision.hpp"
#include "domain/agent/agent_profile.hpp"
#include "libs/core/async_mutex.hpp"
#include "libs/core/log.hpp"
#include "persistence/agent_store.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::chat {

namespace {

using domain::AgentEngine;
using domain::ChatApplicationError;
using domain::ChatApplicationErrorKind;
using AgentStartResult = std::expected<ChatTurnStart, ChatApplicationError>;

ChatApplicationError agent_turn_unavailable() {
  return ChatApplicationError::plain(ChatApplicationErrorKind::ProviderUnavailable);
}

ChatApplicationError agent_turn_running() { return ChatApplicationError::plain(ChatApplicationErrorKind::AlreadyRunning); }

bool agent_turn_engine_takes_attachments(AgentEngine engine) {
  return engine == AgentEngine::ClaudeCode || engine == AgentEngine::Codex;
}

// Every place the stored chat names must still be granted.
bool names_only_granted_places(const domain::ChatThread& thread, const std::vector<std::string>& granted) {
  return std::ranges::all_of(thread.places, [&](const std::string& place) {
    return std::ranges::find(granted, place) != granted.end();
  });
}

}  // namespace

agents::AgentBriefingCapabilities agent_tool_briefing_capabilities(const ChatService& service,
                                                                   const domain::ChatThread& thread,
                                                                   bool read_only_authority) {
  const bool served = !service.plugins().expired();
  const bool read_only = read_only_authority || thread.mode == domain::ChatRunMode::ReadOnly;
  const bool tools = served && !turn_is_planning(thread) && !read_only;
  return agents::AgentBriefingCapabilities{
      .memory_tools = tools, .skill_tools = tools, .schedule_tool = tools, .teammate_tools = tools};
}

boost::asio::awaitable<AgentStartResult> start_agent_turn_with_attachments(
    std::shared_ptr<ChatService> service, core::Uuid agent_id, core::Uuid thread_id, std::string expected_revision,
    std::string prompt, std::optional<domain::ChatPlanAction> plan_action, std::optional<AttachmentClaim> claim,
    TurnDeadlines deadlines) {
  terminals::WorktreeGrantFence::SharedHold grant_hold = co_await terminals::admit_grant_mutation();
  if (agent_id.is_nil() || thread_id.is_nil()) {
    co_return std::unexpected(ChatApplicationError::invalid_request("The Agent chat identifier is invalid."));
  }
  if (auto valid = check_revision_text(expected_revision); !valid) co_return std::unexpected(valid.error());
  auto checked_prompt = checked_turn_prompt(prompt, claim.has_value());
  if (!checked_prompt) co_return std::unexpected(checked_prompt.error());

  core::AsyncMutex::Guard thread_lock = co_await service->thread_lock().lock();
  co_await service->prune_runs();
  if (co_await service->active_run_for_thread(thread_id)) co_return std::unexpected(agent_turn_running());
  if (co_await service->active_run_for_profile(agent_id)) co_return std::unexpected(agent_turn_running());
  if (co_await service->active_run_count() >= kMaxLiveRuns) co_return std::unexpected(agent_turn_unavailable());

  // The Agent's unsent draft when it is this chat, else the stored chat.
  std::optional<domain::ChatThread> draft;
  {
    auto session = service->session_lock();
    if (!session) co_return std::unexpected(std::move(session.error()));
    const auto held = (*session)->agent_drafts.find(agent_id);
    if (held != (*session)->agent_drafts.end() && held->second.id == thread_id) draft = held->second;
  }
  const bool from_draft = draft.has_value();
  domain::ChatThread thread;
  if (from_draft) {
    thread = std::move(*draft);
  } else {
    auto loading = service->load_settled_persisted_thread(thread_id);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(loaded.error());
    if (!*loaded) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::NotFound));
    thread = std::move(**loaded);
  }
  if (auto owned = require_agent_thread(thread, agent_id); !owned) co_return std::unexpected(owned.error());
  if (auto same = require_revision(thread, expected_revision); !same) co_return std::unexpected(same.error());
  if (thread.has_active_turn()) co_return std::unexpected(agent_turn_running());

  auto profile_loading = persistence::load_agent_profile(service->persistence(), agent_id);
  auto profile_loaded = co_await std::move(profile_loading);
  if (!profile_loaded) co_return std::unexpected(chat_error(std::move(profile_loaded.error())));
  if (!*profile_loaded) co_return std::unexpected(ChatApplicationError::plain(ChatApplicationErrorKind::NotFound));
  const domain::AgentProfile profile = std::move(**profile_loaded);

  auto resolving = service->resolve_profile_places(profile);
  auto places = co_await std::move(resolving);
  if (!places) co_return std::unexpected(agent_turn_unavailable());
  if (from_draft) {
    auto chat_profile = domain::agent_chat_profile(profile);
    if (!chat_profile) co_return std::unexpected(chat_error(std::move(chat_profile.error())));
    if (auto refreshed =
            thread.refresh_agent_draft(*chat_profile, places->grant_texts, mutation_time(service->clock(), thread));
        !refreshed) {
      co_return std::unexpected(chat_error(std::move(refreshed.error())));
    }
  } else if (!names_only_granted_places(thread, places->grant_texts)) {
    co_return std::unexpected(agent_turn_unavailable());
  }

  std::string prepared = std::move(*checked_prompt);
  if (plan_action) {
    auto planned = thread.prepare_plan_action(*plan_action, prepared);
    if (!planned) co_return std::unexpected(chat_error(std::move(planned.error())));
    prepared = std::move(*planned);
  }

  const std::shared_ptr<agents::AgentMindService> minds = service->agent_minds();
  if (!minds) co_return std::unexpected(agent_turn_unavailable());
  auto refreshing = minds->refresh(agent_id);
  auto mind = co_await std::move(refreshing);
  if (!mind) co_return std::unexpected(agent_turn_unavailable());

  const agents::AgentBriefingCapabilities capabilities = agent_tool_briefing_capabilities(*service, thread);
  auto briefing = agents::compose_agent_briefing(
      profile, *mind, agents::AgentBriefingLocations::standard(places->folders.size()), capabilities);
  if (!briefing) {
    core::log_warn("agent_chat.briefing_refused",
                   {{"agent_id", agent_id.to_string()}, {"reason", std::string(agents::code(briefing.error()))}});
    co_return std::unexpected(agent_turn_unavailable());
  }

  auto working_directory = agents::ProviderWorkingDirectory::try_from_backend_path(places->home);
  if (!working_directory) co_return std::unexpected(agent_turn_unavailable());
  std::shared_ptr<agents::ProviderProcessBackend> backend = service->provider_backend();
  if (!backend) co_return std::unexpected(agent_turn_unavailable());
  const core::Uuid run_id = core::Uuid::v4();

  std::string engine_prompt = prepared;
  std::vector<std::filesystem::path> readable = places->folders;
  if (claim) {
    auto with_attachments = claim->provider_prompt(prepared);
    if (!with_attachments) {
      co_return std::unexpected(
          ChatApplicationError::invalid_request(domain::StaticSentence::from_table(message(with_attachments.error()))));
    }
    engine_prompt = std::move(*with_attachments);
    if (!working_directory->is_native() || !agent_turn_engine_takes_attachments(thread.provider)) {
      co_return std::unexpected(
          ChatApplicationError::invalid_request("Attachments require a local Claude Code or Codex conversation."));
    }
    const std::vector<std::filesystem::path> exposed = claim->folders();
    readable.insert(readable.end(), exposed.begin(), exposed.end());
  }

  auto launch = build_named_agent_provider_launch(thread, engine_prompt, std::move(*working_directory), *briefing,
                                                  readable, /*unattended=*/false);
  if (!launch) co_return std::unexpected(launch.error());

  // Named, not a temporary of the co_await: g++ 12 may destroy those twice.
  TurnPlan plan{.source = TurnSource::AgentChat,
                .thread = std::move(thread),
                        .from_general_draft = false,
                        .from_agent_draft = from_draft ? std::optional<core::Uuid>(agent_id) : std::nullopt,
                        .prompt_text = std::move(prepared),
                        .claim = std::move(claim),
                        .launch = std::move(launch->launch),
                        .provider_input = std::move(launch->stdin_text),
                        .backend = std::move(backend),
                        .run_id = run_id,
                        .thread_lock = std::move(thread_lock),
                        .grant_hold = std::move(grant_hold),
                        .deadlines = deadlines};
  auto launching = launch_chat_turn(service, std::move(plan));
  co_return co_await std::move(launching);
}

}  // namespace vz::chat
