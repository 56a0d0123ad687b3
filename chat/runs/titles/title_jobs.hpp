#pragma once

// What one title job carries (title_jobs.cpp; scheduled through
// `ChatService::schedule_title`).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agents/process/provider_process.hpp"
#include "chat/service/title_wait.hpp"
#include "domain/agent/agent_engine.hpp"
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

}  // namespace vz::chat
