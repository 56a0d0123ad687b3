#include "domain/shell/workspace_summary.hpp"

#include <nlohmann/json.hpp>

#include "domain/value_json.hpp"

namespace vz::domain {

core::Json to_json(const SshWorkspaceView& view) {
  core::Json out = core::Json::object();
  out["host"] = view.host;
  out["folder"] = view.folder;
  out["agents"] = view.agents;
  return out;
}

core::Json to_json(const WorkspaceSummary& summary) {
  core::Json out = core::Json::object();
  // A local workspace is one without "ssh": no null, no marker.
  if (summary.ssh) out["ssh"] = to_json(*summary.ssh);
  out["id"] = uuid_json(summary.id);
  out["displayName"] = summary.display_name;
  out["createdAtUnixMs"] = summary.created_at_unix_ms;
  out["lastOpenedAtUnixMs"] = summary.last_opened_at_unix_ms;
  out["pinned"] = summary.pinned;
  out["available"] = summary.available;
  return out;
}

core::Json to_json(const AgentSummary& summary) {
  core::Json out = core::Json::object();
  out["id"] = uuid_json(summary.id);
  out["name"] = summary.name;
  out["engine"] = to_json(summary.engine);
  out["purpose"] = summary.purpose;
  if (summary.avatar) out["avatar"] = to_json(*summary.avatar);
  out["createdAtUnixMs"] = summary.created_at_unix_ms;
  return out;
}

core::Json to_json(const UsageMeterPreferences& preferences) {
  core::Json out = core::Json::object();
  out["showPlanUsage"] = preferences.show_plan_usage;
  out["showPaneContext"] = preferences.show_pane_context;
  return out;
}

std::expected<UsageMeterPreferences, core::JsonError> read_usage_meter_preferences(const core::Json& value,
                                                                                   const std::string& path) {
  static constexpr std::string_view kNames[] = {"showPlanUsage", "showPaneContext"};
  // The reader takes no positional form without names: [] is both shown.
  if (value.is_array() && value.empty()) return UsageMeterPreferences{};
  core::JsonObjectReader reader(value, path, "UsageMeterPreferences", positional_names(value, kNames, 0));
  UsageMeterPreferences preferences;
  // Missing means shown; null is not a boolean.
  if (reader.has("showPlanUsage")) preferences.show_plan_usage = reader.boolean("showPlanUsage");
  if (reader.has("showPaneContext")) preferences.show_pane_context = reader.boolean("showPaneContext");
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return preferences;
}

}  // namespace vz::domain
