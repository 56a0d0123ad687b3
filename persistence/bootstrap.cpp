/*
 * Gathers the first screen's state in two steps. While the writer is held, one transaction loads
 * the shell preferences, merges the companion settings into them and collects the Agents and raw
 * workspace rows. Once the writer is free, the rows become workspace summaries. Problems in the
 * usage meter and theme documents turn into defaults on the way, while errors from the
 * preferences, Agent and workspace loaders end the load.
 */
#include "persistence/bootstrap.hpp"

#include <array>
#include <utility>

#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

// The first id of each list is the fallback in known_theme, so reordering changes the default, and
// removing an id sends anyone who saved it back to that default. The arrays have static storage,
// which keeps the views in ThemeChoice valid after the parsed document is gone.
constexpr std::array<std::string_view, 5> kDarkThemes = {"velmora-dark", "tokyo-night", "catppuccin-mocha", "nord",
                                                         "dracula"};
constexpr std::array<std::string_view, 4> kLightThemes = {"velmora-light", "catppuccin-latte", "solarized-light",
                                                          "github-light"};

struct StoredDocument {
  std::int64_t schema_version = 0;
  std::string json;
};

// A companion document, or none on any problem: these documents never fail
// the first screen.
std::optional<StoredDocument> read_document(Connection& connection, std::string_view key) {
  auto query = connection.prepare("SELECT schema_version, document_json FROM documents WHERE key = ?1");
  if (!query || !query->bind(1, key)) return std::nullopt;
  auto row = query->step();
  // A failed step and a missing row both end here, so callers cannot tell an absent document from
  // an unreadable one.
  if (!row || !*row) return std::nullopt;
  auto version = query->column_int64(0);
  auto json = query->column_text(1);
  if (!version || !json) return std::nullopt;
  return StoredDocument{*version, std::move(*json)};
}

// Strict: an object of at most the two switches, each a boolean.
std::optional<UsageMeterPreferences> decode_usage_meter(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  UsageMeterPreferences preferences;
  // A switch that is absent keeps its default, but one bad member discards the whole document. For
  // example, {"showPlanUsage":false,"x":true} gives nothing, and the caller then uses defaults for
  // both switches.
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_boolean()) return std::nullopt;
    if (key == "showPlanUsage") {
      preferences.show_plan_usage = value.get<bool>();
    } else if (key == "showPaneContext") {
      preferences.show_pane_context = value.get<bool>();
    } else {
      return std::nullopt;
    }
  }
  return preferences;
}

// Each theme falls back on its own: with "darkTheme":"nord" and an unknown light id, the result is
// "nord" and "velmora-light". The returned view points into `ids`, not into the document, which
// the caller destroys.
template <std::size_t N>
std::string_view known_theme(const core::Json& document, std::string_view key,
                             const std::array<std::string_view, N>& ids) {
  auto member = document.find(std::string(key));
  if (member == document.end()) return ids.front();
  auto index = core::read_enum_index(*member, ids, std::string(key));
  return index ? ids[*index] : ids.front();
}

}  // namespace

std::string_view quit_behavior_id(QuitBehavior behavior) { return domain::id(behavior); }

std::span<const std::string_view> dark_theme_ids() { return kDarkThemes; }
std::span<const std::string_view> light_theme_ids() { return kLightThemes; }

UsageMeterPreferences load_usage_meter_preferences(Connection& connection) {
  auto stored = read_document(connection, "usage-meter-preferences");
  // A document of any other schema version is ignored without parsing its text.
  if (!stored || stored->schema_version != 1) return {};
  return decode_usage_meter(stored->json).value_or(UsageMeterPreferences{});
}

ThemeChoice load_theme_choice(Connection& connection) {
  ThemeChoice defaults{kDarkThemes.front(), kLightThemes.front()};
  auto stored = read_document(connection, "theme-preferences");
  if (!stored || stored->schema_version != 1) return defaults;
  auto parsed = core::parse_json(stored->json);
  if (!parsed || !parsed->is_object()) return defaults;
  return ThemeChoice{known_theme(*parsed, "darkTheme", kDarkThemes),
                     known_theme(*parsed, "lightTheme", kLightThemes)};
}

core::Json BootstrapState::to_json() const {
  core::Json json = core::Json::object();
  json["schemaVersion"] = kSchemaVersion;
  json["preferences"] = preferences;
  // Starts from an explicit array, so an empty list is written as [] and not null.
  core::Json agent_list = core::Json::array();
  for (const AgentSummary& agent : agents) agent_list.push_back(domain::to_json(agent));
  json["agents"] = std::move(agent_list);
  core::Json workspace_list = core::Json::array();
  for (const WorkspaceSummary& workspace : workspaces) workspace_list.push_back(domain::to_json(workspace));
  json["workspaces"] = std::move(workspace_list);
  json["persistenceReadOnly"] = persistence_read_only;
  return json;
}

namespace {

// Carries the rows out of the transaction unconverted, because into_summaries checks folders and
// must not run under the writer. Until load_bootstrap converts them, state.workspaces is empty.
struct LockedPart {
  BootstrapState state;
  std::vector<ListedWorkspace> rows;
};

// Everything that needs the writer, in one transaction.
DbResult<LockedPart> load_under_writer(Connection& writer, const BootstrapSources& sources) {
  // Every early return below destroys the transaction uncommitted, which rolls back whatever a
  // loader wrote.
  auto transaction = Transaction::begin(writer, TransactionKind::Deferred);
  if (!transaction) return std::unexpected(transaction.error());

  auto shell = sources.shell_preferences(writer);
  if (!shell) return std::unexpected(shell.error());
  LockedPart part;
  part.state.preferences = std::move(shell->preferences);
  part.state.persistence_read_only = shell->read_only;

  UsageMeterPreferences usage = load_usage_meter_preferences(writer);
  ThemeChoice themes = load_theme_choice(writer);
  QuitBehavior quit = sources.quit_behavior(writer);
  core::Json& preferences = part.state.preferences;
  // The loader's contract is an object; anything else would make the
  // merge below throw while the writer is held.
  if (!preferences.is_object()) preferences = core::Json::object();
  // These assignments come after the shell preferences are in place, so they replace any members
  // of the same name stored there.
  preferences["usageMeter"] = domain::to_json(usage);
  preferences["darkTheme"] = themes.dark;
  preferences["lightTheme"] = themes.light;
  preferences["quitBehavior"] = quit_behavior_id(quit);

  auto agents = sources.agents(writer);
  if (!agents) return std::unexpected(agents.error());
  part.state.agents = std::move(*agents);

  auto rows = sources.workspace_rows(writer);
  if (!rows) return std::unexpected(rows.error());
  part.rows = std::move(*rows);

  // The commit matters although this is mostly reading: the preferences loader may have
  // quarantined a document, and that write would otherwise be lost.
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  return part;
}

}  // namespace

DbResult<BootstrapState> load_bootstrap(const Database& database, const BootstrapSources& sources) {
  // The lambda exists for its scope: the writer guard is destroyed when it returns, before the
  // rows are converted.
  DbResult<LockedPart> part = [&]() -> DbResult<LockedPart> {
    auto writer = database.lock();
    if (!writer) return std::unexpected(writer.error());
    return load_under_writer(**writer, sources);
  }();
  if (!part) return std::unexpected(part.error());
  // Folder checks after the writer is released: a slow or unreachable
  // folder must not hold up other writes.
  part->state.workspaces = into_summaries(std::move(part->rows));
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(part->state);
}

}  // namespace vz::persistence
