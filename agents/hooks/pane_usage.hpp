#pragma once

// Agent panes as sources of plan usage: a pane registered here posts its
// Claude Code status line to the hook listener, and the reading it carries
// is kept for the pane (the terminal's output answers show it). At most 512
// panes. Thread-safe; every call is short and never waits.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "domain/agent/agent_engine.hpp"
#include "domain/usage/usage_meter.hpp"
#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

inline constexpr std::size_t kMaxUsagePanes = 512;

struct PaneUsageRegistration {
  domain::UsageAccountKey account;
  std::optional<std::filesystem::path> sessions_folder;  // Codex: its home's "sessions"
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  bool unavailable = false;  // no status line will come (the project has its own)
  std::optional<core::Json> reading;
};

// The windows of a Claude Code status line: {"windows":[{"window", "usedPercent"
// (0 to 100), "resetsAt"}]}; nothing when it carries no rate limits.
std::optional<core::Json> claude_status_line_reading(std::string_view body);

class PaneUsageMeter {
 public:
  struct Folders {
    std::optional<std::filesystem::path> claude_config;  // the user's own Claude Code folder
    std::filesystem::path codex_home;                    // the user's own Codex home
  };

  explicit PaneUsageMeter(Folders folders, std::size_t capacity = kMaxUsagePanes)
      : folders_(std::move(folders)), capacity_(capacity) {}

  const Folders& folders() const { return folders_; }

  // New or replaced (readings cleared); false when full or the engine reads
  // no panes.
  bool register_pane(core::Uuid session, PaneUsageRegistration registration);
  void forget(core::Uuid session);
  void mark_unavailable(core::Uuid session);
  std::optional<domain::AgentEngine> engine_of(core::Uuid session) const;
  // Reads a status-line body for the pane; false when nothing was read.
  bool apply_status_line(core::Uuid session, std::string_view body);
  std::optional<core::Json> reading(core::Uuid session) const;
  std::size_t size() const;

 private:
  Folders folders_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<core::Uuid, PaneUsageRegistration> panes_;
};

}  // namespace vz::agents
