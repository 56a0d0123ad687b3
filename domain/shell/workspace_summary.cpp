/*
 * Turns the rail's rows and the usage meter's switches into JSON through constexpr codec records,
 * which tie JSON member names to struct fields. The to_json functions call write on the record of
 * their type, and read_usage_meter_preferences hands its input to read on the switches' record.
 * Members come out in the order a record lists them, so moving a field changes the JSON text that
 * the tests compare.
 */
#include "domain/shell/workspace_summary.hpp"

#include <nlohmann/json.hpp>

#include "domain/record_codecs.hpp"

namespace vz::domain {

namespace {

namespace codec = core::codec;

// This record is defined before kWorkspaceSummary because that one nests it. An empty agents list
// is still written, as [].
constexpr auto kSshView = codec::record<SshWorkspaceView>(
    "SshWorkspaceView", codec::field("host", &SshWorkspaceView::host),
    codec::field("folder", &SshWorkspaceView::folder), codec::field("agents", &SshWorkspaceView::agents));

// A local workspace is one without "ssh": no null, no marker.
constexpr auto kWorkspaceSummary = codec::record<WorkspaceSummary>(
    "WorkspaceSummary", codec::field("ssh", &WorkspaceSummary::ssh, codec::nested(kSshView)).omit_when_empty(),
    codec::field("id", &WorkspaceSummary::id), codec::field("displayName", &WorkspaceSummary::display_name),
    codec::field("createdAtUnixMs", &WorkspaceSummary::created_at_unix_ms),
    codec::field("lastOpenedAtUnixMs", &WorkspaceSummary::last_opened_at_unix_ms),
    codec::field("pinned", &WorkspaceSummary::pinned), codec::field("available", &WorkspaceSummary::available));

// The engine goes through its own codec and is written as text, such as "github-copilot". An
// absent avatar leaves no member behind, not a null.
constexpr auto kAgentSummary = codec::record<AgentSummary>(
    "AgentSummary", codec::field("id", &AgentSummary::id), codec::field("name", &AgentSummary::name),
    codec::field("engine", &AgentSummary::engine, codecs::kAgentEngine),
    codec::field("purpose", &AgentSummary::purpose),
    codec::field("avatar", &AgentSummary::avatar, codecs::kAgentAvatar).omit_when_empty(),
    codec::field("createdAtUnixMs", &AgentSummary::created_at_unix_ms));

// Missing means shown; null is not a boolean.
constexpr auto kUsageMeterPreferences = codec::record<UsageMeterPreferences>(
    "UsageMeterPreferences", {.positional = codec::Positional::Allowed, .positional_minimum = 0},
    codec::field("showPlanUsage", &UsageMeterPreferences::show_plan_usage).defaulted(),
    codec::field("showPaneContext", &UsageMeterPreferences::show_pane_context).defaulted());

}  // namespace

VZ_DESCRIBE(kWorkspaceSummary)

VZ_DESCRIBE(kAgentSummary)

core::Json to_json(const SshWorkspaceView& view) { return kSshView.write(view); }

core::Json to_json(const WorkspaceSummary& summary) { return kWorkspaceSummary.write(summary); }

core::Json to_json(const AgentSummary& summary) { return kAgentSummary.write(summary); }

core::Json to_json(const UsageMeterPreferences& preferences) { return kUsageMeterPreferences.write(preferences); }

std::expected<UsageMeterPreferences, core::JsonError> read_usage_meter_preferences(const core::Json& value,
                                                                                   const std::string& path) {
  // The reader takes no positional form without names: [] is both shown.
  if (value.is_array() && value.empty()) return UsageMeterPreferences{};
  // For [false] this gives plan usage false and pane context true. An unknown member, a null or a
  // third element makes the whole read fail.
  return kUsageMeterPreferences.read(value, path);
}

}  // namespace vz::domain
