#include "terminals/assist/assist_fsm.hpp"

#include "libs/core/text/unicode.hpp"

namespace vz::terminals {

std::string_view name(GhostSource source) {
  switch (source) {
    case GhostSource::Cwd:
      return "cwd";
    case GhostSource::Project:
      return "project";
    case GhostSource::Global:
      return "global";
  }
  return "global";
}

namespace {

// `typed` is a beginning of `tail` and shorter than it.
bool proper_beginning(std::string_view typed, std::string_view tail) {
  return typed.size() < tail.size() && tail.starts_with(typed);
}

// The length of the last UTF-8 character of a non-empty text.
std::size_t last_character_length(std::string_view text) {
  std::size_t length = 1;
  while (length < text.size() && length < 4 &&
         (static_cast<unsigned char>(text[text.size() - length]) & 0xC0) == 0x80) {
    ++length;
  }
  return length;
}

}  // namespace

bool AssistFsm::runs_along_ghost() const {
  if (!ghost_ || !buffer_.starts_with(ghost_->prefix)) return false;
  return proper_beginning(std::string_view(buffer_).substr(ghost_->prefix.size()), ghost_->tail);
}

void AssistFsm::drop_ghost(std::vector<AssistEvent>& events) {
  if (ghost_) events.push_back({AssistEvent::GhostCleared{}});
  ghost_.reset();
}

void AssistFsm::lose_track(std::vector<AssistEvent>& events) {
  if (!buffer_.empty()) ++abandoned_;
  buffer_.clear();
  state_ = AssistState::Untracked;
  drop_ghost(events);
}

void AssistFsm::type_character(std::string_view character, std::vector<AssistEvent>& events) {
  const bool was_consistent = runs_along_ghost();
  buffer_.append(character);
  if (!was_consistent) return;
  const std::string_view typed = std::string_view(buffer_).substr(ghost_->prefix.size());
  if (ghost_->tail.starts_with(typed)) {
    // Typed out to its end: nothing is left to show.
    if (typed.size() == ghost_->tail.size()) drop_ghost(events);
    return;
  }
  std::string command = std::move(ghost_->command);
  ghost_.reset();
  events.push_back({AssistEvent::GhostDismissed{std::move(command)}});
}

std::vector<AssistEvent> AssistFsm::ingest_user_input(std::string_view text) {
  std::vector<AssistEvent> events;
  if (text.empty() || state_ != AssistState::AtPrompt) return events;
  if (text.front() == '\x1b') {
    lose_track(events);
    return events;
  }
  bool changed = false;
  for (std::size_t offset = 0; offset < text.size();) {
    const core::Utf8Step step = core::decode_utf8(text, offset);
    const std::string_view character = text.substr(offset, step.length);
    offset += step.length;
    const char32_t c = step.scalar;
    if (c == 0x03) {
      if (!buffer_.empty()) ++abandoned_;
      buffer_.clear();
      drop_ghost(events);
      changed = true;
    } else if (c == 0x08 || c == 0x7F) {
      if (buffer_.empty()) continue;
      buffer_.resize(buffer_.size() - last_character_length(buffer_));
      changed = true;
      if (ghost_ && !buffer_.starts_with(ghost_->prefix)) drop_ghost(events);
    } else if (c == '\n' || c == '\r') {
      if (!buffer_.empty()) {
        submitted_ = std::move(buffer_);
        buffer_.clear();
        state_ = AssistState::Running;
        drop_ghost(events);
      }
    } else if (c < 0x20 || buffer_.size() + character.size() > kMaxTypedLineBytes) {
      lose_track(events);
      return events;
    } else {
      type_character(character, events);
      changed = true;
    }
  }
  if (changed && state_ == AssistState::AtPrompt) events.push_back({AssistEvent::InputChanged{}});
  return events;
}

std::vector<AssistEvent> AssistFsm::ingest_osc(const pty::OscAssistEvent& report) {
  std::vector<AssistEvent> events;
  if (std::holds_alternative<pty::PromptStart>(report)) {
    submitted_.reset();
    state_ = AssistState::AtPrompt;
    buffer_.clear();
    drop_ghost(events);
  } else if (std::holds_alternative<pty::CommandStart>(report)) {
    std::string text = submitted_ ? std::move(*submitted_) : std::move(buffer_);
    submitted_.reset();
    buffer_.clear();
    if (!text.empty()) events.push_back({AssistEvent::CommandStarted{std::move(text)}});
    state_ = AssistState::Running;
    drop_ghost(events);
  } else if (const auto* finished = std::get_if<pty::CommandFinished>(&report)) {
    buffer_.clear();
    state_ = AssistState::Running;
    drop_ghost(events);
    events.push_back({AssistEvent::CommandFinished{finished->exit_code}});
  }
  return events;
}

bool AssistFsm::set_ghost(Ghost ghost) {
  if (ghost.tail.empty() || state_ != AssistState::AtPrompt || !buffer_.starts_with(ghost.prefix)) return false;
  ghost_ = std::move(ghost);
  return true;
}

std::optional<std::string> sanitize_ghost_tail(std::string_view tail) {
  if (tail.size() > kMaxGhostTailBytes) return std::nullopt;
  std::string kept;
  for (std::size_t offset = 0; offset < tail.size();) {
    const core::Utf8Step step = core::decode_utf8(tail, offset);
    if (!core::is_control(step.scalar)) kept.append(tail.substr(offset, step.length));
    offset += step.length;
  }
  if (core::trim_white_space(kept).empty()) return std::nullopt;
  return kept;
}

}  // namespace vz::terminals
