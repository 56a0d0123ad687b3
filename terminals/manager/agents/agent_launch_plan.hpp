#pragma once

// How an agent pane's program is started with respect to its conversation:
// the decision built from the pane's continuity record (resume its
// conversation, or start fresh and why), the launch plan that turns the
// decision into program arguments, and the folder arithmetic between a
// workspace root and the pane's folder as stored path components.
//
// Pure functions except `native_launch`, `contained_directory` and
// `directory_components`, which look at the file system: call those where
// blocking is allowed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_engine.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "terminals/manager/terminal_start_result.hpp"

namespace vz::terminals {

// What the continuity layer decided for one launch of an agent pane.
struct ResumeDecision {
  std::vector<std::string> args;                   // reopen the conversation; empty: not resumable
  std::optional<std::filesystem::path> directory;  // the recorded folder, canonical, strictly inside the root
  std::optional<std::string> conversation;         // present exactly when `args` is not empty
  std::optional<std::filesystem::path> account_home;
  bool directory_missing = false;  // a folder was recorded but is not usable
  persistence::AgentPaneOrigin origin = persistence::AgentPaneOrigin::Native;
  bool reopening = false;  // built from the pane's stored record
  bool empty_conversation = false;
  std::optional<FreshStartReason> reason;  // none: resumable

  bool operator==(const ResumeDecision&) const = default;
};

struct AgentLaunchPlan {
  std::vector<std::string> args;            // appended to the agent's command line
  std::optional<std::string> session_id;    // a conversation id chosen now for a fresh Claude Code start
  std::optional<std::string> conversation;  // the conversation being resumed
  bool empty_conversation = false;
  std::optional<TerminalRestoreOutcome> restore;

  bool operator==(const AgentLaunchPlan&) const = default;
};

// `with_continuity`: the pane takes part in conversation continuity (Claude
// Code or Codex, a continuity service, a workspace). A resumable decision
// resumes; otherwise the start is fresh, and a fresh Claude Code pane under
// continuity gets "--session-id" with a new conversation id.
AgentLaunchPlan plan_agent_launch(bool with_continuity, domain::AgentEngine engine,
                                  const std::optional<ResumeDecision>& decision);

// Removes Claude Code's own conversation choices ("-r"/"--resume" with an
// optional value, "-c"/"--continue", "--session-id" with its value, and
// their "=" forms), so that the plan's choice is the only one.
void strip_claude_conversation_flags(std::vector<std::string>& arguments);

// The configured arguments with the plan's own appended, so that the plan's
// conversation choice is the only one: Claude Code loses its own choices
// (`strip_claude_conversation_flags`) when the plan has arguments; a Codex
// launch whose configured arguments already start with "resume" keeps them
// and takes none of the plan's.
void append_plan_arguments(domain::AgentEngine engine, std::vector<std::string>& configured,
                           const AgentLaunchPlan& plan);

// `folder` below `root` as components, compared by whole components without
// touching the disk; empty for the root itself and for anything that is not
// a plain folder below the root within the stored rules.
std::vector<std::string> launch_directory(const std::filesystem::path& root, const std::filesystem::path& folder);

// An absolute folder reported by an agent, resolved on disk, as components
// below `root`; none when it is not an existing folder inside the root.
std::optional<std::vector<std::string>> directory_components(const std::filesystem::path& root,
                                                             std::string_view folder);

// The stored components joined under the resolved `root`, when they name
// an existing folder strictly inside it (links resolved, so one that leads
// out of the root names nothing): its canonical path.
std::optional<std::filesystem::path> contained_directory(const std::filesystem::path& root,
                                                         const std::vector<std::string>& components);

// The decision for a pane with a stored continuity record.
ResumeDecision native_launch(const persistence::AgentPaneContinuity& record, const std::filesystem::path& root);

}  // namespace vz::terminals
