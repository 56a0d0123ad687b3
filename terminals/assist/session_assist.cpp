#include "terminals/assist/session_assist.hpp"

#include <filesystem>

namespace vz::terminals {

core::Json to_json(const GhostView& view) {
  core::Json json = core::Json::object();
  json["tail"] = view.tail;
  json["source"] = std::string(name(view.source));
  return json;
}

SessionAssist::SessionAssist(std::string_view shell_program, std::optional<std::string> token)
    : shell_(std::filesystem::path(shell_program).filename().string()), scanner_(std::move(token)) {
  if (shell_.empty()) shell_ = "shell";
}

void SessionAssist::fold(std::vector<AssistEvent> events, AssistFollowUps& follow_ups) const {
  for (AssistEvent& event : events) {
    if (auto* started = std::get_if<AssistEvent::CommandStarted>(&event.value)) {
      follow_ups.started = std::move(started->text);
      follow_ups.finished_first = follow_ups.finished.has_value();
    } else if (auto* finished = std::get_if<AssistEvent::CommandFinished>(&event.value)) {
      follow_ups.finished = finished->exit_code;
      follow_ups.finished_first = false;
    } else if (auto* dismissed = std::get_if<AssistEvent::GhostDismissed>(&event.value)) {
      follow_ups.dismissed = std::move(dismissed->command);
    }
  }
}

AssistFollowUps SessionAssist::ingest_input(std::string_view text) {
  std::vector<AssistEvent> events = fsm_.ingest_user_input(text);
  bool changed = false;
  for (const AssistEvent& event : events) changed |= std::holds_alternative<AssistEvent::InputChanged>(event.value);
  AssistFollowUps follow_ups;
  fold(std::move(events), follow_ups);
  const std::string& buffer = fsm_.buffer();
  if (changed && fsm_.state() == AssistState::AtPrompt && !buffer.empty() && buffer.size() <= kMaxLookupPrefixBytes &&
      !(fsm_.ghost() && buffer == fsm_.ghost()->prefix) && !fsm_.runs_along_ghost()) {
    follow_ups.lookup = LookupRequest{.prefix = buffer, .cwd = cwd_, .generation = ++generation_};
  }
  return follow_ups;
}

AssistFollowUps SessionAssist::ingest_output(core::ByteView bytes) {
  AssistFollowUps follow_ups;
  for (const pty::OscAssistEvent& report : scanner_.scan(bytes)) {
    if (const auto* folder = std::get_if<pty::WorkingDirectory>(&report)) cwd_ = folder->folder;
    fold(fsm_.ingest_osc(report), follow_ups);
  }
  return follow_ups;
}

bool SessionAssist::install_ghost(std::uint64_t generation, std::string_view prefix, std::string_view command,
                                  GhostSource source) {
  if (generation != generation_ || fsm_.state() != AssistState::AtPrompt) return false;
  if (!fsm_.buffer().starts_with(prefix) || !command.starts_with(prefix)) return false;
  std::optional<std::string> tail = sanitize_ghost_tail(command.substr(prefix.size()));
  if (!tail) return false;
  return fsm_.set_ghost(Ghost{
      .prefix = std::string(prefix), .tail = std::move(*tail), .command = std::string(command), .source = source});
}

std::optional<GhostView> SessionAssist::snapshot() const {
  const std::optional<Ghost>& ghost = fsm_.ghost();
  const std::string& buffer = fsm_.buffer();
  if (!ghost || !buffer.starts_with(ghost->prefix)) return std::nullopt;
  const std::string_view typed = std::string_view(buffer).substr(ghost->prefix.size());
  if (!ghost->tail.starts_with(typed) || typed.size() >= ghost->tail.size()) return std::nullopt;
  return GhostView{.tail = ghost->tail.substr(typed.size()), .source = ghost->source};
}

}  // namespace vz::terminals
