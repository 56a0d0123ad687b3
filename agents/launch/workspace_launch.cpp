/*
 * Turns a launch request into slots: the plan is checked as a whole, then its seats are resolved
 * in order, and the first failure ends the work. resolve_workspace_launch trims the shared task
 * and derives its title once, then hands both to resolve_launch_seat, which decides by engine and
 * own task whether the seat uses them. Size and character limits apply to the text as received,
 * before trimming. Titles pass through shorten, so they are limited by characters and not by
 * bytes. find_marker is a separate text search that the launch path does not use.
 */
#include "agents/launch/workspace_launch.hpp"

#include <array>
#include <utility>

#include "domain/agent/engine_catalog.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::agents {
namespace {

using domain::AgentEngine;
using domain::AppError;

constexpr std::size_t kMaxSeatTaskBytes = 8192;
constexpr std::size_t kMaxRoleLabelChars = 32;
// Four bytes is the longest UTF-8 character, so 32 characters never need more than 128 bytes.
constexpr std::size_t kMaxRoleLabelBytes = 128;
// With the ellipsis added, a shortened text has at most 78 characters, within the limit of 80.
constexpr std::size_t kShortenedKeptChars = 77;

AppError plan_refusal() { return AppError::invalid_request("The workspace launch plan is invalid."); }
AppError seat_refusal() { return AppError::invalid_request("The workspace launch seat is invalid."); }

// Characters from U+0020 on, except U+007F to U+009F, plus tab and (where
// lines are allowed) line feed. A carriage return is refused.
bool launch_text_allowed(std::string_view text, bool lines) {
  // Malformed UTF-8 is refused before the walk below, which then sees whole characters.
  if (!core::is_valid_utf8(text)) return false;
  bool ok = true;
  core::for_each_scalar(text, [&](char32_t scalar) {
    if (scalar == U'\t' || (lines && scalar == U'\n')) return;
    if (core::is_control(scalar)) ok = false;
  });
  return ok;
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(core::trim_white_space(*text)) : std::string();
}

// Without a line feed, find gives npos and substr returns the whole text. The result is a view
// into the argument, so the argument must outlive it.
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string_view> engine_display_name(AgentEngine engine) {
  std::string_view name = domain::catalog_display_name(engine);
  if (name.empty()) return std::nullopt;
  return name;
}

std::expected<WorkspaceLaunchSlot, AppError> resolve_launch_seat(const LaunchSeat& seat, std::size_t index,
                                                                 std::string_view shared_task,
                                                                 const std::optional<std::string>& work_title) {
  if (seat.task && (seat.task->size() > kMaxSeatTaskBytes || !launch_text_allowed(*seat.task, true))) {
    return std::unexpected(seat_refusal());
  }
  if (seat.role_label &&
      (seat.role_label->size() > kMaxRoleLabelBytes || !launch_text_allowed(*seat.role_label, false) ||
       core::scalar_count(*seat.role_label) > kMaxRoleLabelChars)) {
    return std::unexpected(seat_refusal());
  }
  const auto display_name = engine_display_name(seat.engine);
  if (!display_name) return std::unexpected(AppError::invalid_request("The workspace launch engine is invalid."));
  // The slot keeps its index in one byte, where 256 would wrap to 0.
  if (index > 255) return std::unexpected(plan_refusal());

  WorkspaceLaunchSlot slot;
  slot.display_name = std::string(*display_name);
  slot.role_label = non_empty(trimmed(seat.role_label));
  slot.engine = seat.engine;
  slot.index = static_cast<std::uint8_t>(index);
  std::string own_task = trimmed(seat.task);
  const std::string shared(core::trim_white_space(shared_task));

  if (seat.engine == AgentEngine::Terminal) {
    // A shell runs its own task as a command; the shared task is for agents.
    if (!own_task.empty()) {
      // The title must be made before the move below, because first_line returns a view into
      // own_task.
      slot.work_title = shorten(core::trim_white_space(first_line(own_task)));
      slot.prompt = std::move(own_task);
    }
  } else if (!own_task.empty() && !shared.empty()) {
    // An own task of "review" and a shared task of "ship it" give the prompt "review Task: ship
    // it". The title is the shared one, so seats working on the same task carry the same title.
    slot.prompt = own_task + " Task: " + shared;
    slot.work_title = work_title;
  } else if (!own_task.empty()) {
    slot.work_title = derive_work_title(own_task);
    slot.prompt = std::move(own_task);
  } else if (!shared.empty()) {
    slot.prompt = shared;
    slot.work_title = work_title;
  }
  return slot;
}

std::expected<std::vector<WorkspaceLaunchSlot>, AppError> resolve_workspace_launch(std::span<const LaunchSeat> seats,
                                                                                   std::string_view task) {
  if (seats.empty() || seats.size() > kMaxWorkspaceLaunchSeats || task.size() > kMaxLaunchTaskBytes ||
      !launch_text_allowed(task, true)) {
    return std::unexpected(plan_refusal());
  }
  const std::string_view shared = core::trim_white_space(task);
  // The task is already trimmed, so its first line is blank only when the whole task is, and then
  // there is no title.
  const std::optional<std::string> title = derive_work_title(shared);
  std::vector<WorkspaceLaunchSlot> slots;
  slots.reserve(seats.size());
  for (std::size_t index = 0; index < seats.size(); ++index) {
    auto slot = VZ_TRY(resolve_launch_seat(seats[index], index, shared, title));
    slots.push_back(std::move(slot));
  }
  return slots;
}

std::optional<std::string> derive_work_title(std::string_view text) {
  const std::string_view line = core::trim_white_space(first_line(text));
  if (line.empty()) return std::nullopt;
  return shorten(line);
}

std::string shorten(std::string_view text) {
  if (core::scalar_count(text) <= kMaxWorkTitleChars) return std::string(text);
  std::string_view kept = core::clip_scalars(text, kShortenedKeptChars);
  // Trailing white space only: the start of the text stays as it was.
  while (!kept.empty()) {
    // Steps back over UTF-8 continuation bytes, which have the bit pattern 10xxxxxx, to the first
    // byte of the last character. White space of several bytes, such as U+3000, is therefore
    // removed whole.
    std::size_t start = kept.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) --start;
    const core::Utf8Step step = core::decode_utf8(kept, start);
    if (!step.well_formed || !core::is_white_space(step.scalar)) break;
    kept.remove_suffix(kept.size() - start);
  }
  return std::string(kept) + "\u2026";
}

std::optional<std::size_t> find_marker(std::string_view text, std::string_view marker) {
  // An empty marker would match at every position without moving the search forward.
  if (marker.empty()) return std::nullopt;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = text.find(marker, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = at + marker.size();
    if (after == text.size() || text[after] == '>') return at;
    const core::Utf8Step step = core::decode_utf8(text, after);
    if (step.well_formed && core::is_white_space(step.scalar)) return at;
    // The search goes on behind the rejected match. For the marker "<pasted_content", the text
    // "<pasted_contents and then <pasted_content here" matches at 0 but is followed by "s", so the
    // search resumes at 15 and finds the match at 26.
    from = after;
  }
  return std::nullopt;
}

}  // namespace vz::agents
