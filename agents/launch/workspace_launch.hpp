#pragma once

// Workspace launch plans: one to six seats, each an agent program or a plain
// shell, with an optional shared task. The plan is checked as a whole, a
// short work title is derived from the task, and every seat becomes a
// resolved slot that says what the terminal starts with (its prompt) and what
// title its work gets. Pure functions over values; any thread.
//
// Two seat shapes exist in the program: the stored preset seat
// (`domain::LaunchSlotSpec`, which may also be a browser pane) and the seat
// of a terminal launch request (`LaunchSeat` here). A launch only ever takes
// terminal seats; the window opens a preset's browser seats itself.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "domain/app_error.hpp"

namespace vz::agents {

inline constexpr std::size_t kMaxWorkspaceLaunchSeats = 6;
inline constexpr std::size_t kMaxLaunchTaskBytes = 8192;
inline constexpr std::size_t kMaxWorkTitleChars = 80;

// One seat of a terminal launch request.
struct LaunchSeat {
  domain::AgentEngine engine = domain::AgentEngine::Terminal;
  std::optional<std::string> task;        // the seat's own task (the request's `startup`)
  std::optional<std::string> role_label;  // the request's `label`

  friend bool operator==(const LaunchSeat&, const LaunchSeat&) = default;
};

// One resolved seat.
struct WorkspaceLaunchSlot {
  std::string display_name;               // the engine's display name
  std::optional<std::string> role_label;  // trimmed; none when empty
  std::optional<std::string> prompt;      // typed into an agent, run as a command in a shell
  std::optional<std::string> work_title;
  domain::AgentEngine engine = domain::AgentEngine::Terminal;
  std::uint8_t index = 0;

  friend bool operator==(const WorkspaceLaunchSlot&, const WorkspaceLaunchSlot&) = default;
};

// The display name of an engine as the engine catalog names it ("Claude
// Code", ..., "Terminal"); none for a value outside the catalog.
std::optional<std::string_view> engine_display_name(domain::AgentEngine engine);

// The whole plan, seats in order, or the first failure (all invalid
// requests): "The workspace launch plan is invalid." for no seat, more than
// six, or a task over 8,192 bytes or holding a control character other than
// tab and line feed; else the first seat's failure.
std::expected<std::vector<WorkspaceLaunchSlot>, domain::AppError> resolve_workspace_launch(
    std::span<const LaunchSeat> seats, std::string_view task);

// One seat at `index`, given the plan's trimmed task and work title.
std::expected<WorkspaceLaunchSlot, domain::AppError> resolve_launch_seat(const LaunchSeat& seat, std::size_t index,
                                                                         std::string_view shared_task,
                                                                         const std::optional<std::string>& work_title);

// The first line of `text` (a carriage return before its line feed dropped),
// trimmed and shortened; none when that line is blank.
std::optional<std::string> derive_work_title(std::string_view text);

// `text` when it has at most 80 characters; else its first 77 characters
// without trailing white space, followed by "…".
std::string shorten(std::string_view text);

// The byte position of the first occurrence of `marker` that ends the text
// or is followed by white space or ">"; none when there is no such one.
std::optional<std::size_t> find_marker(std::string_view text, std::string_view marker);

}  // namespace vz::agents
