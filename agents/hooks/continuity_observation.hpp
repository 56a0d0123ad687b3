#pragma once

// What agent hook calls tell about an agent pane's conversation, and where
// the hook service hands it: the pane as it was launched (its context) and
// what one hook call reported (the provider session, the folder, a title).
// The pane continuity sink of the terminals implements the observer; the
// hook service holds it optionally and calls `observe` from the task
// runtime after its session table's lock is released.

#include <optional>
#include <string>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"

namespace vz::agents {

// One agent pane launch as the continuity records know it. Plain values:
// copies are deep.
struct ContinuityContext {
  std::string root;  // the workspace root folder
  // The launch folder as components below the root; none when the launch
  // named no folder of its own.
  std::optional<std::vector<std::string>> directory;
  core::Uuid pane;  // nil: every write for this context fails
  core::Uuid workspace;
  persistence::AgentPaneAccount account;
  persistence::AgentPaneOrigin origin = persistence::AgentPaneOrigin::Native;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;

  friend bool operator==(const ContinuityContext&, const ContinuityContext&) = default;
};

// What one hook call reported; the session id is already normalized for the
// pane's engine.
struct ContinuityObservation {
  std::optional<std::string> session;
  std::optional<std::string> cwd;
  std::optional<std::string> title;

  friend bool operator==(const ContinuityObservation&, const ContinuityObservation&) = default;
};

class ContinuityObserver {
 public:
  virtual ~ContinuityObserver() = default;
  // Takes one observation; never fails and never waits.
  virtual void observe(const ContinuityContext& context, const ContinuityObservation& observation) = 0;
};

}  // namespace vz::agents
