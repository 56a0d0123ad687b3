#pragma once

// Where a workspace chat's engine runs, and what it is told about that
// folder. The folder lookups read the database and the file system and take
// no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_directory.hpp"
#include "agents/usage/meter/usage_meter_hub.hpp"
#include "chat/service/workspace_folder.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat {

class ChatService;

// The workspace briefing for the two facts about its folder: the folder is
// itself a linked git worktree, or it holds linked worktrees.
std::string thread_briefing_text(bool is_linked_worktree, bool holds_linked_worktrees);
// The same for a folder on this machine: ".git" a regular file means a
// linked worktree, a ".worktrees" folder means it holds some.
std::string thread_briefing_for_root(const std::filesystem::path& root);

// What the usage meter is told about a chat's turns: its engine, and
// whether they run on this machine, in a conversation that starts fresh
// (no engine session, no transcript) or one that continues.
enum class UsageLocality : std::uint8_t { Fresh, Continuing, NotLocal };
struct UsageSubjectFacts {
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  UsageLocality locality = UsageLocality::NotLocal;
  // The account scope keys its turns launch with (the Agent's, the workspace's).
  std::vector<std::string> account_scope;
  friend bool operator==(const UsageSubjectFacts&, const UsageSubjectFacts&) = default;
};

// The chat as its live run, its unsent draft or the store holds it (none:
// NotFound), read under the service's thread lock so a turn start is never
// seen half-way. A chat in a workspace runs locally only when the
// service resolves workspace folders and the folder is on this machine.
boost::asio::awaitable<std::expected<UsageSubjectFacts, domain::ChatApplicationError>> usage_subject_facts(
    ChatService& service, core::Uuid thread_id);

// Which provider account's meter a chat belongs to: none when its engine
// has no plan meter or its turns do not run on this machine.
enum class UsageSubjectProblem : std::uint8_t { InvalidThread, Unavailable };
boost::asio::awaitable<std::expected<std::optional<agents::meter::UsageSubject>, UsageSubjectProblem>>
resolve_usage_subject(ChatService& service, agents::meter::UsageMeterHub& hub, core::Uuid thread_id);

}  // namespace vz::chat
