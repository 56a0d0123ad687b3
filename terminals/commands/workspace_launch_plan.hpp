#pragma once

// A workspace launch's seats turned into launch slots: what each pane
// runs, what is typed into it once it runs, and the titles the window
// shows for it. Pure functions over the request's texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/launch/workspace_launch.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"
#include "terminals/commands/terminal_requests.hpp"

namespace vz::terminals {

// One resolved seat.
struct WorkspaceLaunchSlot {
  std::string display_name;
  std::optional<std::string> role_label;
  // Typed into an agent after it starts, or run as a command by a shell.
  std::optional<std::string> prompt;
  std::optional<std::string> work_title;
  domain::AgentEngine engine = domain::AgentEngine::Terminal;
  std::uint8_t index = 0;

  friend bool operator==(const WorkspaceLaunchSlot&, const WorkspaceLaunchSlot&) = default;
};

// The name the window shows for an engine ("Claude Code", "Gemini CLI",
// "Terminal", ...).
std::string_view engine_display_name(domain::AgentEngine engine);

// A title shortened to 80 characters, and the work title of a task (its
// first line, trimmed and shortened), as agent launches make them.
using agents::derive_work_title;
using agents::shorten;

// One seat at position `index`, with the launch's trimmed shared task and
// its work title. Refusals are invalid requests: "The workspace launch seat
// is invalid.", "The workspace launch engine is invalid." or "The
// workspace launch plan is invalid.".
std::expected<WorkspaceLaunchSlot, domain::AppError> resolve_launch_seat(
    const LaunchWorkspaceSeatRequest& seat, std::size_t index, std::string_view shared_task,
    const std::optional<std::string>& shared_title);
// Every seat in order; the first refusal ends the plan. 1 to 6 seats and a
// task of typed text, else "The workspace launch plan is invalid.".
std::expected<std::vector<WorkspaceLaunchSlot>, domain::AppError> resolve_workspace_launch(
    const std::vector<LaunchWorkspaceSeatRequest>& seats, std::string_view task);

}  // namespace vz::terminals
