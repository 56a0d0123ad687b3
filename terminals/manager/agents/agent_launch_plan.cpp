/*
 * Turns what is stored about an agent pane into the arguments and folder of its next launch.
 * native_launch reads a stored record into a ResumeDecision, plan_agent_launch turns a decision
 * into arguments and a restore outcome, and append_plan_arguments merges those into the configured
 * ones. Folders are stored as components below a root: launch_directory and directory_components
 * produce them, contained_directory turns them back into a real folder. The functions share no
 * state.
 */
#include "terminals/manager/agents/agent_launch_plan.hpp"

#include <system_error>

#include "domain/agent/agent_resume.hpp"
#include "libs/core/text/unicode.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"

namespace vz::terminals {
namespace {

// The non-empty elements of a path ("/a/b/" gives "/", "a", "b").
std::vector<std::filesystem::path> path_elements(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> elements;
  for (const std::filesystem::path& element : path) {
    if (!element.empty()) elements.push_back(element);
  }
  return elements;
}

// The elements of `folder` past `root`, when `root`'s elements begin it.
std::optional<std::vector<std::filesystem::path>> elements_below(const std::filesystem::path& root,
                                                                 const std::filesystem::path& folder) {
  // Compared element by element, so /work/app does not begin /work/app2. Only the text counts
  // here: links and ".." are not resolved, which is left to the caller.
  const std::vector<std::filesystem::path> base = path_elements(root);
  std::vector<std::filesystem::path> full = path_elements(folder);
  if (base.empty() || full.size() < base.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (base[i] != full[i]) return std::nullopt;
  }
  // Equal paths give an empty list, which means the root itself and is not the same as no answer.
  return std::vector<std::filesystem::path>(full.begin() + static_cast<std::ptrdiff_t>(base.size()), full.end());
}

// Plain, valid, UTF-8 components only; none otherwise.
std::optional<std::vector<std::string>> stored_components(const std::vector<std::filesystem::path>& elements) {
  if (elements.size() > persistence::kMaxDirectoryComponents) return std::nullopt;
  std::vector<std::string> components;
  for (const std::filesystem::path& element : elements) {
    const std::string text = element.native();
    // One bad element refuses the whole path, as dropping it would name another folder. An element
    // with a root would replace everything before it when joined again.
    if (element.has_root_name() || element.has_root_directory() || text == "." || text == "..") return std::nullopt;
    if (!core::is_valid_utf8(text) || !persistence::valid_component(text)) return std::nullopt;
    components.push_back(text);
  }
  return components;
}

}  // namespace

AgentLaunchPlan plan_agent_launch(bool with_continuity, domain::AgentEngine engine,
                                  const std::optional<ResumeDecision>& decision) {
  AgentLaunchPlan plan;
  // Resuming needs both the arguments and the conversation; a decision with just one of them is
  // treated as a fresh start.
  if (decision && !decision->args.empty() && decision->conversation) {
    plan.args = decision->args;
    plan.conversation = decision->conversation;
    plan.restore =
        TerminalRestoreOutcome{.kind = decision->directory_missing ? TerminalRestoreOutcome::Kind::ResumedAtRoot
                                                                   : TerminalRestoreOutcome::Kind::Resumed};
    // Returns before a new session id is made, so a resumed launch does not carry a second
    // conversation.
    return plan;
  }
  if (decision) {
    plan.restore = TerminalRestoreOutcome{.kind = TerminalRestoreOutcome::Kind::StartedFresh,
                                          .reason = decision->reason.value_or(FreshStartReason::NoConversation)};
    plan.empty_conversation = decision->empty_conversation;
  }
  if (engine == domain::AgentEngine::ClaudeCode && with_continuity) {
    std::string id = core::Uuid::v4().to_string();
    // The same id goes into the arguments and the plan; it is copied here before the next line
    // moves it away.
    plan.args = {"--session-id", id};
    plan.session_id = std::move(id);
  }
  return plan;
}

// For example, {"--model", "x", "-r", "abc", "-c"} becomes {"--model", "x"}, while {"--resume",
// "--verbose"} keeps "--verbose".
void strip_claude_conversation_flags(std::vector<std::string>& arguments) {
  std::vector<std::string> kept;
  kept.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-r" || argument == "--resume") {
      // The value is optional: the next argument goes with it unless it is
      // an option itself.
      if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("-")) ++i;
      continue;
    }
    if (argument == "--session-id") {
      // If the flag comes last, this moves the index past the end and the loop simply stops.
      ++i;  // its value is required
      continue;
    }
    if (argument == "-c" || argument == "--continue" || argument.starts_with("--resume=") ||
        argument.starts_with("--continue=") || argument.starts_with("--session-id=")) {
      continue;
    }
    kept.push_back(argument);
  }
  arguments = std::move(kept);
}

void append_plan_arguments(domain::AgentEngine engine, std::vector<std::string>& configured,
                           const AgentLaunchPlan& plan) {
  // An empty plan leaves the configured arguments as they are, conversation flags included.
  if (plan.args.empty()) return;
  // A configured "resume" in front already picks the Codex conversation, so the plan gives way to
  // it.
  if (engine == domain::AgentEngine::Codex && !configured.empty() && configured.front() == "resume") return;
  // Stripping comes before appending, otherwise the plan's own --session-id would be removed too.
  if (engine == domain::AgentEngine::ClaudeCode) strip_claude_conversation_flags(configured);
  configured.insert(configured.end(), plan.args.begin(), plan.args.end());
}

// Works on text alone. With root /w, /w/a/b gives {"a", "b"}; the root itself, a folder outside it
// and one that cannot be stored all give an empty list.
std::vector<std::string> launch_directory(const std::filesystem::path& root, const std::filesystem::path& folder) {
  const auto below = elements_below(root, folder);
  if (!below) return {};
  return stored_components(*below).value_or(std::vector<std::string>{});
}

// The folder is resolved but the root is compared as given, so the root must already be in
// canonical form to match. An empty list means the root; no value means refused.
std::optional<std::vector<std::string>> directory_components(const std::filesystem::path& root,
                                                             std::string_view folder) {
  // A relative folder would be resolved against the process's working directory, not the root.
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(std::filesystem::path(folder), error);
  if (error || !std::filesystem::is_directory(resolved, error) || error) return std::nullopt;
  const auto below = elements_below(root, resolved);
  if (!below) return std::nullopt;
  return stored_components(*below);
}

std::optional<std::filesystem::path> contained_directory(const std::filesystem::path& root,
                                                         const std::vector<std::string>& components) {
  if (components.empty()) return std::nullopt;
  std::error_code error;
  const std::filesystem::path resolved_root = std::filesystem::canonical(root, error);
  if (error) return std::nullopt;
  // Joined onto the resolved root, so that every component is looked up
  // inside the folder the root really is.
  std::filesystem::path joined = resolved_root;
  for (const std::string& component : components) {
    // The explicit length 3 keeps the NUL in the set of refused characters; without it the literal
    // would end before it.
    if (component.empty() || component == "." || component == ".." ||
        component.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    joined /= component;
  }
  // Containment is checked after links are followed: a component that links outside the root
  // resolves to a path that elements_below refuses, while a link that stays inside is accepted.
  const std::filesystem::path resolved = std::filesystem::canonical(joined, error);
  if (error || resolved == resolved_root) return std::nullopt;
  const auto below = elements_below(resolved_root, resolved);
  if (!below || below->empty()) return std::nullopt;
  if (!std::filesystem::is_directory(resolved, error) || error) return std::nullopt;
  return resolved;
}

ResumeDecision native_launch(const persistence::AgentPaneContinuity& record, const std::filesystem::path& root) {
  ResumeDecision decision;
  decision.directory = contained_directory(root, record.directory);
  // Missing means a folder was stored but can't be used now; an empty list means none was stored.
  // With a conversation this leads to ResumedAtRoot.
  decision.directory_missing = !decision.directory && !record.directory.empty();
  decision.origin = record.origin;
  decision.reopening = true;
  if (!record.conversation) {
    decision.reason = record.engine == domain::AgentEngine::Codex ? FreshStartReason::BeforeFirstReply
                                                                  : FreshStartReason::NoConversation;
    return decision;
  }
  std::optional<std::vector<std::string>> args = domain::resume_arguments(record.engine, record.conversation->id);
  if (!args) {
    decision.reason = FreshStartReason::ProviderNotResumable;
    return decision;
  }
  // Arguments and conversation are set together, which is what plan_agent_launch requires to
  // resume; the earlier returns leave both empty and give a reason.
  decision.args = std::move(*args);
  decision.conversation = record.conversation->id;
  return decision;
}

}  // namespace vz::terminals
