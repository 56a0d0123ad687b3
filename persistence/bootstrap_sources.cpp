// The loaders the first-screen load uses by default.
//
// FIXME: the Agent store owns the readable-profile listing. Until it
// exists, the fields of each Agent profile that the rail shows are read
// here.

#include <string>
#include <utility>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/log.hpp"
#include "persistence/bootstrap.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence {

namespace {

constexpr std::size_t kMaxAgentProfileBytes = 524'288;

// The summary of a row that predates stored profiles: its plain columns.
std::optional<AgentSummary> legacy_summary(const core::Uuid& id, std::string name, const std::string& engine_json,
                                           std::string purpose, std::int64_t created) {
  auto engine_value = core::parse_json(engine_json);
  if (!engine_value) return std::nullopt;
  auto engine = domain::read_agent_engine(*engine_value);
  if (!engine) return std::nullopt;
  return AgentSummary{id, std::move(name), *engine, std::move(purpose), std::nullopt, created};
}

// The rail row of a stored profile, read as the Agent store reads it: the
// whole profile must decode and check, and carry the row's own id.
std::optional<AgentSummary> profile_summary(const core::Uuid& row_id, const std::string& profile_json) {
  auto parsed = core::parse_json(profile_json, {.max_bytes = kMaxAgentProfileBytes});
  if (!parsed) return std::nullopt;
  auto wire = domain::read_agent_profile_wire(*parsed);
  if (!wire || wire->id != row_id) return std::nullopt;
  auto profile = domain::AgentProfile::from_wire(std::move(*wire), std::nullopt);
  if (!profile) return std::nullopt;
  return domain::AgentProfile::summary(*profile);
}

DbResult<std::vector<AgentSummary>> list_agent_summaries(Connection& connection) {
  auto query = connection.prepare(
      "SELECT id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json "
      "FROM agents ORDER BY created_at_unix_ms, id");
  if (!query) return std::unexpected(query.error());
  std::vector<AgentSummary> agents;
  std::uint64_t skipped = 0;
  for (;;) {
    auto more = query->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto id_text = query->column_text(0);
    auto name = query->column_text(1);
    auto engine_json = query->column_text(2);
    auto purpose = query->column_text(3);
    auto created = query->column_int64(4);
    auto version = query->column_optional_int64(5);
    auto profile = query->column_optional_text(6);
    if (!id_text || !name || !engine_json || !purpose || !created || !version || !profile) {
      return std::unexpected(AppError::database("agents: a column holds an unexpected type"));
    }
    std::optional<AgentSummary> summary;
    auto id = core::Uuid::parse(*id_text);
    if (id && !*version && !*profile) {
      summary = legacy_summary(*id, std::move(*name), *engine_json, std::move(*purpose), *created);
    } else if (id && *version == 1 && *profile) {
      summary = profile_summary(*id, **profile);
    }
    if (summary) {
      agents.push_back(std::move(*summary));
    } else {
      ++skipped;
    }
  }
  if (skipped != 0) core::log_warn("agents.unreadable_profiles_skipped", {{"skipped", skipped}});
  return agents;
}

}  // namespace

BootstrapSources default_bootstrap_sources() {
  return BootstrapSources{
      .shell_preferences = load_shell_preferences_from_connection,
      .agents = list_agent_summaries,
      .workspace_rows = list_workspace_rows,
  };
}

}  // namespace vz::persistence
