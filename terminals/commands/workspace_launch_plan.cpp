/*
 * Turns the seats of a launch request into slots, each with a prompt, titles and an index.
 * resolve_workspace_launch checks the seat count and shared task, trims the task and derives its
 * title once, then passes both to resolve_launch_seat for each seat. That call checks the seat's
 * texts, engine and index before it builds a slot. No state is kept between calls, and a slot owns
 * copies of its texts, so it can outlive the request.
 */
#include "terminals/commands/workspace_launch_plan.hpp"

#include <array>

#include "domain/agent/engine_catalog.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::terminals {
namespace {

// The largest value the slot's std::uint8_t index can hold.
constexpr std::size_t kMaxSlotIndex = 255;

domain::AppError seat_invalid() { return domain::AppError::invalid_request("The workspace launch seat is invalid."); }

// The view points into the optional's string, so it is valid only while the seat is; texts kept in
// a slot are copied.
std::string_view or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string_view engine_display_name(domain::AgentEngine engine) { return domain::catalog_display_name(engine); }

std::expected<WorkspaceLaunchSlot, domain::AppError> resolve_launch_seat(
    const LaunchWorkspaceSeatRequest& seat, std::size_t index, std::string_view shared_task,
    const std::optional<std::string>& shared_title) {
  if (seat.startup && !is_typed_text(*seat.startup, kMaxLaunchTextBytes, true)) return std::unexpected(seat_invalid());
  if (seat.label && !is_seat_label(*seat.label)) return std::unexpected(seat_invalid());
  if (engine_display_name(seat.engine).empty()) {
    return std::unexpected(domain::AppError::invalid_request("The workspace launch engine is invalid."));
  }
  // Must come before the narrowing cast below, where 256 would become index 0 and clash with the
  // first seat.
  if (index > kMaxSlotIndex) {
    return std::unexpected(domain::AppError::invalid_request("The workspace launch plan is invalid."));
  }
  const std::string_view own_task = core::trim_white_space(or_empty(seat.startup));
  WorkspaceLaunchSlot slot{.display_name = std::string(engine_display_name(seat.engine)),
                           .role_label = non_empty(core::trim_white_space(or_empty(seat.label))),
                           .prompt = std::nullopt,
                           .work_title = std::nullopt,
                           .engine = seat.engine,
                           .index = static_cast<std::uint8_t>(index)};
  if (seat.engine == domain::AgentEngine::Terminal) {
    // A shell runs its own command; the launch's shared task is for agents.
    slot.prompt = non_empty(own_task);
    if (slot.prompt) slot.work_title = derive_work_title(own_task);
  } else if (!own_task.empty() && !shared_task.empty()) {
    // "Review" with the shared task "fix login" gives "Review Task: fix login". The title stays
    // the shared one, so panes working on the same task carry the same title.
    slot.prompt = std::string(own_task) + " Task: " + std::string(shared_task);
    slot.work_title = shared_title;
  } else if (!own_task.empty()) {
    slot.prompt = std::string(own_task);
    slot.work_title = derive_work_title(own_task);
  } else if (!shared_task.empty()) {
    slot.prompt = std::string(shared_task);
    slot.work_title = shared_title;
  }
  return slot;
}

std::expected<std::vector<WorkspaceLaunchSlot>, domain::AppError> resolve_workspace_launch(
    const std::vector<LaunchWorkspaceSeatRequest>& seats, std::string_view task) {
  if (seats.empty() || seats.size() > kMaxLaunchSeats || !is_typed_text(task, kMaxLaunchTextBytes, true)) {
    return std::unexpected(domain::AppError::invalid_request("The workspace launch plan is invalid."));
  }
  const std::string_view shared_task = core::trim_white_space(task);
  // Derived from the trimmed task, so leading blank lines can't become the title.
  const std::optional<std::string> shared_title = derive_work_title(shared_task);
  std::vector<WorkspaceLaunchSlot> slots;
  for (std::size_t i = 0; i < seats.size(); ++i) {
    slots.push_back(VZ_TRY(resolve_launch_seat(seats[i], i, shared_task, shared_title)));
  }
  return slots;
}

}  // namespace vz::terminals
