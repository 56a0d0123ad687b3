#pragma once

// The title jobs of new general chats (title_jobs.cpp): what one carries,
// its start, its run and the apply of its title.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_process.hpp"
#include "chat/service/chat_service.hpp"
#include "chat/service/title_wait.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/uuid.hpp"

namespace vz::chat {

struct TitleJobSpec {
  core::Uuid thread_id;
  core::Uuid job_id;
  std::string seed;          // the title seed of the first prompt
  std::string first_prompt;  // the first user item's text, as the title must still find it
  std::optional<std::string> model;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::shared_ptr<agents::ProviderProcessBackend> backend;
  std::shared_ptr<std::atomic<bool>> applying;
};

// Starts the chat's title job when `thread` (the first turn's working
// copy) qualifies and none runs for it; never waits. The title is applied
// under the thread lock, only while the chat still carries the fallback
// title of that first prompt.
void schedule_title(const std::shared_ptr<ChatService>& service, const boost::asio::any_io_executor& executor,
                    const domain::ChatThread& thread);
// The job: its title run within kTitleDeadline, then the apply; its entry
// leaves the service's table at its end.
boost::asio::awaitable<void> run_title_job(std::shared_ptr<ChatService> service, TitleJobSpec spec);
// Applies the job's title to the live run's working copy or the stored
// chat, while the job is still the chat's.
boost::asio::awaitable<std::expected<void, domain::ChatApplicationError>> apply_title_result(
    ChatService& service, core::Uuid thread_id, core::Uuid job_id, std::string title, std::string first_prompt);

}  // namespace vz::chat
