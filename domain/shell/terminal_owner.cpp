#include "domain/shell/terminal_owner.hpp"

#include <array>

#include "domain/value_json.hpp"

namespace vz::domain {
namespace {

constexpr std::array<std::string_view, 4> kKinds = {"workspace", "workspaceLaunch", "agent", "agentInstall"};

AgentEngine engine_member(core::JsonObjectReader& reader) {
  return reader
      .nested<AgentEngine>("engine", [](const core::Json& v, const std::string& p) { return read_agent_engine(v, p); })
      .value_or(AgentEngine::ClaudeCode);
}

}  // namespace

core::Json to_json(const TerminalOwner& owner) {
  return std::visit(
      [](const auto& variant) -> core::Json {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, TerminalOwner::Workspace>) {
          return core::Json{{"kind", "workspace"},
                            {"workspaceId", uuid_json(variant.workspace_id)},
                            {"profile", to_json(variant.profile)}};
        } else if constexpr (std::is_same_v<T, TerminalOwner::WorkspaceLaunch>) {
          return core::Json{{"kind", "workspaceLaunch"},
                            {"workspaceId", uuid_json(variant.workspace_id)},
                            {"paneId", uuid_json(variant.pane_id)},
                            {"engine", agent_engine_id(variant.engine)}};
        } else if constexpr (std::is_same_v<T, TerminalOwner::Agent>) {
          return core::Json{
              {"kind", "agent"}, {"agentId", uuid_json(variant.agent_id)}, {"paneId", uuid_json(variant.pane_id)}};
        } else {
          return core::Json{{"kind", "agentInstall"},
                            {"installId", uuid_json(variant.install_id)},
                            {"engine", agent_engine_id(variant.engine)}};
        }
      },
      owner.value);
}

std::expected<TerminalOwner, core::JsonError> read_terminal_owner(const core::Json& value, const std::string& path) {
  // Objects only: the tagged reader's positional form is not one of ours.
  if (!value.is_object()) return std::unexpected(core::JsonError{path, "expected an object"});
  auto index = read_tag(value, "kind", kKinds, path, "TerminalOwner");
  if (!index) return std::unexpected(index.error());
  core::JsonObjectReader reader(value, path);
  reader.member("kind");
  TerminalOwner owner;
  switch (*index) {
    case 0: {
      TerminalOwner::Workspace workspace{.workspace_id = uuid_member(reader, "workspaceId"), .profile = {}};
      if (auto profile = reader.nested<TerminalPreference>(
              "profile", [](const core::Json& v, const std::string& p) { return read_terminal_preference(v, p); })) {
        workspace.profile = std::move(*profile);
      }
      owner.value = std::move(workspace);
      break;
    }
    case 1:
      owner.value = TerminalOwner::WorkspaceLaunch{.workspace_id = uuid_member(reader, "workspaceId"),
                                                   .pane_id = uuid_member(reader, "paneId"),
                                                   .engine = engine_member(reader)};
      break;
    case 2:
      owner.value =
          TerminalOwner::Agent{.agent_id = uuid_member(reader, "agentId"), .pane_id = uuid_member(reader, "paneId")};
      break;
    default:
      owner.value =
          TerminalOwner::AgentInstall{.install_id = uuid_member(reader, "installId"), .engine = engine_member(reader)};
      break;
  }
  if (auto finished = reader.finish(core::UnknownMembers::Refuse); !finished) {
    return std::unexpected(finished.error());
  }
  return owner;
}

}  // namespace vz::domain
