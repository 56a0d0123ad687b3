/*
 * Converts a terminal owner to and from tagged JSON and checks whether its values may be used. One
 * table, kOwner, drives both directions, so the writer and the reader share the same member names.
 * Reading and checking are separate steps: read_terminal_owner does not call
 * terminal_owner_is_valid, so a caller that wants both has to run the check on the result.
 */
#include "domain/shell/terminal_owner.hpp"

#include <array>

#include "domain/shell/shell_preferences.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::domain {
namespace {

namespace codec = core::codec;

// The tags pair by position with the records listed in kOwner, which follow the order of the
// alternatives in TerminalOwner::value. Moving an entry in one list alone would put a tag on the
// wrong variant.
constexpr std::array<std::string_view, 4> kKinds = {"workspace", "workspaceLaunch", "agent", "agentInstall"};

constexpr auto kOwnerProfile = codec::custom<TerminalPreference>(
    [](const core::Json& value, const std::string& path) { return read_terminal_preference(value, path); },
    [](const TerminalPreference& profile) { return to_json(profile); });

// The path handed on is that of the member itself, so an engine name that is not known, such as
// "claude", is reported at $.engine.
constexpr auto kOwnerEngine = codec::custom<AgentEngine>(
    [](const core::Json& value, const std::string& path) { return read_agent_engine(value, path); },
    [](AgentEngine engine) { return to_json(engine); });

// Objects only: every member of the kind is required and no other accepted.
constexpr auto kOwner = codec::internal(
    "TerminalOwner", &TerminalOwner::value, "kind", kKinds,
    codec::record<TerminalOwner::Workspace>("TerminalOwner",
                                            codec::field("workspaceId", &TerminalOwner::Workspace::workspace_id),
                                            codec::field("profile", &TerminalOwner::Workspace::profile, kOwnerProfile)),
    codec::record<TerminalOwner::WorkspaceLaunch>(
        "TerminalOwner", codec::field("workspaceId", &TerminalOwner::WorkspaceLaunch::workspace_id),
        codec::field("paneId", &TerminalOwner::WorkspaceLaunch::pane_id),
        codec::field("engine", &TerminalOwner::WorkspaceLaunch::engine, kOwnerEngine)),
    codec::record<TerminalOwner::Agent>("TerminalOwner", codec::field("agentId", &TerminalOwner::Agent::agent_id),
                                        codec::field("paneId", &TerminalOwner::Agent::pane_id)),
    codec::record<TerminalOwner::AgentInstall>(
        "TerminalOwner", codec::field("installId", &TerminalOwner::AgentInstall::install_id),
        codec::field("engine", &TerminalOwner::AgentInstall::engine, kOwnerEngine)));

}  // namespace

bool terminal_owner_is_valid(const TerminalOwner& owner) {
  // One overload for each alternative and no generic one, so a new alternative does not compile
  // until it has a rule here.
  struct Rules {
    bool operator()(const TerminalOwner::Workspace& o) const {
      return !o.workspace_id.is_nil() && terminal_preference_is_valid(o.profile);
    }
    // The engine is left unchecked on purpose of the rule: a launch pane may run
    // AgentEngine::Terminal, which an install run may not.
    bool operator()(const TerminalOwner::WorkspaceLaunch& o) const {
      return !o.workspace_id.is_nil() && !o.pane_id.is_nil();
    }
    bool operator()(const TerminalOwner::Agent& o) const { return !o.agent_id.is_nil() && !o.pane_id.is_nil(); }
    bool operator()(const TerminalOwner::AgentInstall& o) const {
      return !o.install_id.is_nil() && o.engine != AgentEngine::Terminal;
    }
  };
  return std::visit(Rules{}, owner.value);
}

core::Json to_json(const TerminalOwner& owner) { return kOwner.write(owner); }

std::expected<TerminalOwner, core::JsonError> read_terminal_owner(const core::Json& value, const std::string& path) {
  return kOwner.read(value, path);
}

}  // namespace vz::domain
