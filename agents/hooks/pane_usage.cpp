/*
 * Turns the rate limits in a Claude Code status line into a reading and keeps the latest one per
 * registered pane. Parsing touches no shared state, and one mutex covers the pane table. A pane
 * has to be registered before a status line can count for it.
 */
#include "agents/hooks/pane_usage.hpp"

#include <algorithm>

namespace vz::agents {
namespace {

// A window without a numeric used_percentage is skipped. The percentage is held to 0 to 100, so
// 104.5 becomes 100, and a reset time that is neither number nor string becomes null, so the key
// is present either way.
std::optional<core::Json> read_window(const std::string& name, const core::Json& window) {
  if (!window.is_object()) return std::nullopt;
  auto used = window.find("used_percentage");
  if (used == window.end() || !used->is_number()) return std::nullopt;
  core::Json reading = core::Json::object();
  reading["window"] = name;
  reading["usedPercent"] = std::clamp(used->get<double>(), 0.0, 100.0);
  auto resets = window.find("resets_at");
  reading["resetsAt"] = resets != window.end() && (resets->is_number() || resets->is_string()) ? *resets : core::Json();
  return reading;
}

}  // namespace

std::optional<core::Json> claude_status_line_reading(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto limits = parsed->find("rate_limits");
  if (limits == parsed->end() || !limits->is_object()) return std::nullopt;
  core::Json windows = core::Json::array();
  // An unreadable window is left out without losing the others.
  for (const auto& [name, window] : limits->items()) {
    if (auto reading = read_window(name, window)) windows.push_back(std::move(*reading));
  }
  if (windows.empty()) return std::nullopt;
  core::Json reading = core::Json::object();
  reading["windows"] = std::move(windows);
  return reading;
}

bool PaneUsageMeter::register_pane(core::Uuid session, PaneUsageRegistration registration) {
  if (registration.engine != domain::AgentEngine::ClaudeCode && registration.engine != domain::AgentEngine::Codex) {
    return false;
  }
  std::lock_guard lock(mutex_);
  // A full table still takes a pane it already holds, since replacing does not grow it.
  if (panes_.size() >= capacity_ && !panes_.contains(session)) return false;
  // Whatever the caller filled in is cleared, so a replaced pane starts without an old reading.
  registration.reading.reset();
  registration.unavailable = false;
  panes_.insert_or_assign(session, std::move(registration));
  return true;
}

void PaneUsageMeter::forget(core::Uuid session) {
  std::lock_guard lock(mutex_);
  panes_.erase(session);
}

void PaneUsageMeter::mark_unavailable(core::Uuid session) {
  std::lock_guard lock(mutex_);
  if (auto found = panes_.find(session); found != panes_.end()) found->second.unavailable = true;
}

std::optional<domain::AgentEngine> PaneUsageMeter::engine_of(core::Uuid session) const {
  std::lock_guard lock(mutex_);
  auto found = panes_.find(session);
  if (found == panes_.end()) return std::nullopt;
  return found->second.engine;
}

bool PaneUsageMeter::apply_status_line(core::Uuid session, std::string_view body) {
  // engine_of takes the mutex itself, so it must run before the lock below: the mutex is not
  // recursive. An unknown pane gives nullopt, which also differs from ClaudeCode.
  auto engine = engine_of(session);
  if (engine != domain::AgentEngine::ClaudeCode) return false;
  auto reading = claude_status_line_reading(body);
  if (!reading) return false;
  std::lock_guard lock(mutex_);
  // Parsing ran without the lock, so the pane may have been forgotten meanwhile and is looked up
  // again.
  auto found = panes_.find(session);
  if (found == panes_.end()) return false;
  found->second.reading = std::move(*reading);
  return true;
}

std::optional<core::Json> PaneUsageMeter::reading(core::Uuid session) const {
  std::lock_guard lock(mutex_);
  auto found = panes_.find(session);
  if (found == panes_.end()) return std::nullopt;
  // A registered pane without a reading looks the same as an unknown one.
  return found->second.reading;
}

std::size_t PaneUsageMeter::size() const {
  std::lock_guard lock(mutex_);
  return panes_.size();
}

}  // namespace vz::agents
