/*
 * Takes a deleted Agent's home through two steps in a fixed order: the mind service forgets the
 * folder, then the database row that queued it is cleared. A failure at either step is logged and
 * leaves the row for a later start. The reconcile pass lists the queued ids and sends them one by
 * one through the same cleanup.
 */
#include "agents/commands/agent_home_deletion.hpp"

#include <utility>

#include "agents/mind/agent_mind.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_deletion.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::agent_commands {

std::string_view agent_mind_audit_code(vz::agents::AgentMindErrorKind kind) {
  using K = vz::agents::AgentMindErrorKind;
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // without a code. The return after the switch answers for a value outside the enumerators.
  switch (kind) {
    case K::InvalidAgent:
      return "invalid_agent";
    case K::InvalidSkillId:
      return "invalid_skill_id";
    case K::InvalidMemoryLimit:
      return "invalid_memory_limit";
    case K::UnsafePath:
      return "unsafe_path";
    case K::Unreadable:
      return "unreadable";
    case K::TooLarge:
      return "too_large";
    case K::OverBudget:
      return "over_budget";
    case K::EmptySkillOverwrite:
      return "empty_skill_overwrite";
    case K::Conflict:
      return "conflict";
    case K::TooManySkills:
      return "too_many_skills";
    case K::InvalidSkill:
      return "invalid_skill";
    case K::Io:
      return "io";
    case K::BackgroundTask:
      return "background_task";
    case K::CredentialRefused:
      return "credential_refused";
  }
  return "io";
}

boost::asio::awaitable<bool> complete_agent_home_cleanup(persistence::PersistenceService persistence,
                                                         std::shared_ptr<vz::agents::AgentMindService> minds,
                                                         core::Uuid agent_id) {
  // Without a mind service nothing is removed, so the home still counts as left over.
  if (!minds) co_return true;
  auto forgetting = minds->forget(agent_id);
  auto forgotten = co_await std::move(forgetting);
  if (!forgotten) {
    core::log_warn("agent.home_cleanup_deferred",
                   {{"agent_id", agent_id.to_string()}, {"error_code", agent_mind_audit_code(forgotten.error().kind)}});
    co_return true;
  }
  // Reached only after the folder removal succeeded. Clearing the row first would lose track of a
  // folder whose removal then failed.
  auto completing = persistence::complete_agent_home_deletion(persistence, agent_id);
  auto completed = co_await std::move(completing);
  if (!completed) {
    core::log_warn("agent.home_cleanup_ack_deferred", {{"agent_id", agent_id.to_string()}});
    co_return true;
  }
  co_return false;
}

boost::asio::awaitable<void> reconcile_pending_agent_home_deletions(
    persistence::PersistenceService persistence, std::shared_ptr<vz::agents::AgentMindService> minds) {
  auto listing = persistence::pending_agent_home_deletions(persistence);
  auto pending = co_await std::move(listing);
  if (!pending) {
    core::log_warn("agent.home_cleanup_reconcile_failed");
    co_return;
  }
  // The result is dropped because a home that fails keeps its own row, and the loop goes on with
  // the next one.
  for (const core::Uuid& agent_id : *pending) {
    auto cleaning = complete_agent_home_cleanup(persistence, minds, agent_id);
    (void)co_await std::move(cleaning);
  }
}

}  // namespace vz::agent_commands
