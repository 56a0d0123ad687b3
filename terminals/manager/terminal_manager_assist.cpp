// The terminal manager's side of shell integration: the launch overrides of
// a shell, and the suggestions of its terminal once admitted.

#include <algorithm>

#include "terminals/manager/terminal_manager.hpp"
#include "terminals/manager/terminal_manager_state.hpp"

namespace vz::terminals {

void TerminalManager::set_terminal_assist(std::shared_ptr<const TerminalAssistRuntime> runtime) {
  std::lock_guard lock(state_->services_mutex);
  state_->assist = std::move(runtime);
}

std::shared_ptr<const TerminalAssistRuntime> TerminalManager::terminal_assist() const {
  std::lock_guard lock(state_->services_mutex);
  return state_->assist;
}

void apply_shell_overrides(pty::TerminalLaunch& launch, ShellLaunchOverrides& overrides) {
  launch.arguments.insert(launch.arguments.begin(), std::make_move_iterator(overrides.arguments.begin()),
                          std::make_move_iterator(overrides.arguments.end()));
  for (auto& entry : overrides.environment) launch.environment.emplace_back(std::move(entry));
}

void note_assisted_shell(TerminalManager::State& state, const std::shared_ptr<pty::TerminalSession>& session,
                         std::string program, std::optional<std::string> token) {
  std::lock_guard lock(state.pending_assist_mutex);
  std::erase_if(state.pending_assist, [](const auto& pending) { return pending.session.expired(); });
  state.pending_assist.push_back({session, std::move(program), std::move(token)});
}

std::shared_ptr<TerminalAssist> start_terminal_assist(TerminalManager::State& state,
                                                      const std::shared_ptr<pty::TerminalSession>& session,
                                                      core::Uuid session_id) {
  std::optional<TerminalManager::State::PendingAssist> found;
  {
    std::lock_guard lock(state.pending_assist_mutex);
    auto it = std::find_if(state.pending_assist.begin(), state.pending_assist.end(),
                           [&](const auto& pending) { return pending.session.lock() == session; });
    if (it == state.pending_assist.end()) return nullptr;
    found = std::move(*it);
    state.pending_assist.erase(it);
  }
  std::shared_ptr<const TerminalAssistRuntime> runtime;
  {
    std::lock_guard lock(state.services_mutex);
    runtime = state.assist;
  }
  if (!runtime) return nullptr;
  return TerminalAssist::start(std::move(runtime), SessionAssist(found->program, std::move(found->token)), session_id,
                               TerminalAssistContext{.executor = state.executor, .clock = state.clock});
}

}  // namespace vz::terminals
