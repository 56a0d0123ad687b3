#pragma once

// What one ChatService holds. Private to the service's own sources
// (chat_service.cpp, chat_run_registry.cpp, general_chat_drafts.cpp).

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/service/active_chat_run.hpp"
#include "chat/service/agent_tool_server.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/chat_session_state.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"

namespace vz::chat {

// One running title job of a chat.
struct TitleJob {
  core::TaskHandle task;
  // Set by the job once it has a title, just before it applies it; such a
  // job is no longer ended by a cancel.
  std::shared_ptr<std::atomic<bool>> applying;
  core::Uuid job_id;
  // Set when the entry leaves the registry (the job ended or was
  // cancelled); loads that wait for the title wait on it.
  std::shared_ptr<core::SetOnce<bool>> ended = std::make_shared<core::SetOnce<bool>>();
};

// The end of a run the registry no longer holds.
struct PrunedRunOutcome {
  core::Uuid run_id;
  core::Uuid thread_id;
  domain::AgentRunOutcome outcome = domain::AgentRunOutcome::Failed;
};

// Pruned outcomes kept, at about 33 bytes each.
inline constexpr std::size_t kPrunedOutcomesKept = 4'096;

struct ChatService::State {
  explicit State(Options options)
      : persistence(std::move(options.persistence)),
        clock(std::move(options.clock)),
        attachments(std::move(options.attachments)),
        provider_backend(std::move(options.provider_backend)),
        default_working_directory(std::move(options.default_working_directory)),
        workspace_folder_base(std::move(options.workspace_folder_base)),
        reflection_enabled(options.reflection_enabled),
        thread_writer(std::move(options.thread_writer)),
        follow_ups(std::move(options.follow_ups)),
        blocking(options.blocking),
        client_version(std::move(options.client_version)),
        grant_fence(std::move(options.grant_fence)) {}

  persistence::PersistenceService persistence;
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<ChatAttachmentStore> attachments;
  std::shared_ptr<agents::ProviderProcessBackend> provider_backend;
  std::shared_ptr<const agents::ProviderWorkingDirectory> default_working_directory;
  std::optional<std::filesystem::path> workspace_folder_base;
  bool reflection_enabled;
  ChatThreadWriter thread_writer;
  std::shared_ptr<ChatTurnFollowUps> follow_ups;
  core::BlockingPool* blocking;
  std::string client_version;
  std::shared_ptr<terminals::WorktreeGrantFence> grant_fence;

  core::AsyncMutex turn_start_lock;
  // Shared: the reflection worker serialises its writes under it too.
  std::shared_ptr<core::AsyncMutex> thread_lock = std::make_shared<core::AsyncMutex>();
  mutable ChatSessionLock session;

  ChatRunEvents run_events{kRunEventCapacity};

  core::AsyncMutex runs_lock;  // over `runs` and `pruned_outcomes`
  std::unordered_map<core::Uuid, std::shared_ptr<ActiveChatRun>> runs;
  // How the runs that the registry let go ended, oldest first, so that a
  // task run's end read late still finds its outcome.
  std::deque<PrunedRunOutcome> pruned_outcomes;

  core::SetOnce<std::weak_ptr<AgentToolServer>> tool_server;

  mutable std::mutex minds_mutex;  // over the three below
  std::shared_ptr<agents::AgentMindService> agent_minds;
  ReflectionProvider reflection = ReflectionProvider::Unavailable;
  std::shared_ptr<agents::AgentReflectionWorker> reflection_worker;

  mutable std::mutex tasks_mutex;  // over the four below
  // Made by the first start; shared so a start can use it outside the lock.
  std::shared_ptr<core::TaskSet> tasks;
  bool tasks_stopped = false;
  // The endings of protocol sessions dropped without a disposal; made by
  // the first session context.
  std::shared_ptr<core::TaskSet> acp_endings;
  // Installed by the protocol engine's first use; never replaced.
  std::shared_ptr<AgentSessionRegistry> agent_sessions;

  mutable std::mutex titles_mutex;  // over the three below, never across a wait
  std::unordered_map<core::Uuid, TitleJob> title_jobs;
  // Jobs cancelled while applying: left to finish, joined at quit.
  std::vector<core::TaskHandle> finishing_titles;
  bool titles_stopped = false;
};

}  // namespace vz::chat
