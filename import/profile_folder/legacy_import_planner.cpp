/*
 * Turns the four source texts into lists of places, Agents, routines and chats with newly
 * allocated ids, and a report of what was imported or skipped. plan_legacy_import checks the
 * target, takes the fingerprint of the sources and stops early when that fingerprint was applied
 * before. Otherwise one Planner takes the rows of each source in turn, and the tables filled by
 * accepted rows resolve the source ids that later rows name. The Planner owns its target, whose id
 * sets grow as ids are allocated, until finish moves the plan out.
 */
#include "import/profile_folder/legacy_import_planner.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_in_place.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

// Each row runs through the checks of its source in a fixed order and ends in
// exactly one of: a plan record appended and counted as imported, or one
// skip reason counted. A row that fails takes back the places it created
// (rollback_workspaces), so it leaves nothing behind; the one exception is a
// chat refused at its last step, whose source id stays accepted and whose
// allocated id stays taken.
//
// Sources are planned in the order workspaces, agents, routines, chats:
// Agents name places, routines name Agents and places, chats name all three.

namespace vz::import {

using core::codec::kInPlace;
using core::codec::in_place_members;
namespace {

using Skip = LegacySkipReason;

constexpr TextBound kChoiceBound{64, 64};
constexpr TextBound kPathBound{4'096, 4'096};

enum class Implicit : std::uint8_t { No, Yes };

// The 16 bytes of a source id, the name its derived ids are made from.
std::string id_name(const core::Uuid& id) {
  // Raw bytes, not the printed form: the string may hold zero bytes and must be passed on with its
  // length.
  return std::string(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size());
}

// Letter case counts: "  ssh:host" is such an entry, "SSH:host" is not. Callers leave these
// entries out instead of refusing the row.
bool is_ssh_entry(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  // Only the leading side matters; trimming the end as well changes nothing here.
  return trimmed.starts_with("ssh:") || trimmed.starts_with("ssh-workspace:");
}

// A source id that must be present: absent is invalid-id.
FieldResult<core::Uuid> required_id(const core::Json& row, std::string_view key) {
  // VZ_TRY yields the value or returns the error from this function. A malformed id thus keeps the
  // reason optional_uuid gave, and only absence is named here.
  auto id = VZ_TRY(optional_uuid(row, key));
  if (!id) return std::unexpected(Skip::InvalidId);
  return *id;
}

FieldResult<std::optional<std::string>> choice_text(const core::Json& row, std::string_view key) {
  return optional_string(row, key, kChoiceBound);
}

// The members of a row the planner looks at as they stand before a field
// parser reads them: whether they are there, or their whole value.
struct RowMembers {
  // Pointers into the row itself, null when the member is absent. They are valid only as long as
  // the row lives.
  const core::Json* location = nullptr;
  const core::Json* places = nullptr;
  const core::Json* cadence = nullptr;
  const core::Json* items = nullptr;
};
// Unknown members must be ignored, because the same row also carries the fields that the single
// parsers read one by one.
constexpr auto kRowMembers =
    core::codec::record<RowMembers>("RowMembers", {.unknown = core::UnknownMembers::Ignore},
                                    core::codec::field("location", &RowMembers::location, kInPlace).defaulted(),
                                    core::codec::field("places", &RowMembers::places, kInPlace).defaulted(),
                                    core::codec::field("cadence", &RowMembers::cadence, kInPlace).defaulted(),
                                    core::codec::field("items", &RowMembers::items, kInPlace).defaulted());

RowMembers row_members(const core::Json& row) { return in_place_members(kRowMembers, row); }

// A workspace location's kind; its other members are read by the kind.
struct LocationKind {
  std::optional<std::string> kind;
};
// The path beside the kind is ignored at this point; workspace_path reads it only once the kind
// turns out to be "local".
constexpr auto kLocationKind = core::codec::record<LocationKind>(
    "LocationKind", {.unknown = core::UnknownMembers::Ignore}, core::codec::field("kind", &LocationKind::kind));

// What a routine row needs to know of its Agent: the new id, and the number and names of the
// routines accepted so far. Count and names grow only when a routine is accepted, so a skipped one
// uses up neither.
struct PlannedAgentEntry {
  core::Uuid id;
  std::size_t routine_count = 0;
  std::set<std::string> routine_names;  // lower case
};

// Keeps the plan under construction and the tables that join the passes. finish comes last and is
// callable only on an rvalue, since it empties the plan.
class Planner {
 public:
  // The fingerprint goes into the report at once, because every id allocation reads it back from
  // there.
  Planner(std::string fingerprint, LegacyImportTarget target) : target_(std::move(target)) {
    plan_.report.fingerprint = std::move(fingerprint);
  }

  void plan_workspaces(const std::vector<core::Json>& rows);
  void plan_agents(const std::vector<core::Json>& rows);
  void plan_routines(const std::vector<core::Json>& rows);
  void plan_chats(const std::vector<core::Json>& rows);

  LegacyImportPlan finish() &&;

  // Public because plan_legacy_import hands them to the row loaders before the rows reach the plan
  // methods; loader and pass thus share one report.
  ReportBuilder agents_report, workspaces_report, routines_report, chats_report;

 private:
  FieldResult<core::Uuid> ensure_place(std::string_view path);
  FieldResult<void> parse_workspace(const core::Json& row, Implicit implicit);
  void rollback_workspaces(std::size_t places, std::uint64_t implicit_places);
  FieldResult<std::vector<core::Uuid>> places_of(const std::vector<std::string>& paths);
  FieldResult<std::string> workspace_path(const core::Json& row);

  FieldResult<LegacyPlannedAgent> parse_agent(const core::Json& row);
  FieldResult<LegacyPlannedRoutine> parse_routine(const core::Json& row);
  FieldResult<LegacyPlannedChat> parse_chat(const core::Json& row, std::set<core::Uuid>& accepted);

  // Runs `parse` on every row; a skipped row first takes back its places.
  template <typename Parse, typename Accept>
  void plan_rows(const std::vector<core::Json>& rows, ReportBuilder& report, Parse&& parse, Accept&& accept);

  const std::string& fingerprint() const { return plan_.report.fingerprint; }

  LegacyImportPlan plan_;
  // Owned, not borrowed: its id sets are changed while planning, and ids of places taken back are
  // erased from them.
  LegacyImportTarget target_;
  // From normalized path to new place id. It must stay in step with plan_.places and
  // target_.place_ids: parse_workspace extends all three and rollback_workspaces shrinks all
  // three.
  std::unordered_map<std::string, core::Uuid> place_table_;
  std::set<core::Uuid> accepted_agents_;
  std::set<core::Uuid> accepted_routines_;
  // Keyed by the Agent's source id. Entries are added and updated but not removed, so a routine's
  // owner found while parsing is still there when the routine is accepted.
  std::unordered_map<core::Uuid, PlannedAgentEntry> agent_table_;
  // From a routine's source id to its new id; chats resolve their routineID here.
  std::unordered_map<core::Uuid, core::Uuid> routine_table_;
};

// -- Places -----------------------------------------------------------------------

FieldResult<core::Uuid> Planner::ensure_place(std::string_view path) {
  const std::string normalized = VZ_TRY(normalize_legacy_path(path));
  // The lookup uses the normalized path, so two spellings that normalize alike share one place.
  if (const auto found = place_table_.find(normalized); found != place_table_.end()) return found->second;
  // A row of nothing but a path goes through the same checks as one from the source. The place
  // gets its name from the path and 0 for both times.
  core::Json row = core::Json::object();
  row["path"] = normalized;
  VZ_TRY(parse_workspace(row, Implicit::Yes));
  // parse_workspace has just appended the place, so the last one is the one wanted.
  return plan_.places.back().id;
}

FieldResult<std::string> Planner::workspace_path(const core::Json& row) {
  const core::Json* location = row_members(row).location;
  // Without a location object the path stands in the row itself, and a blank one counts as a
  // malformed row.
  if (location == nullptr) {
    const auto path = VZ_TRY(optional_string(row, "path", kPathBound));
    if (!path || core::trim_white_space(*path).empty()) return std::unexpected(Skip::InvalidShape);
    return *path;
  }
  // No object, or one without a kind that is text.
  const auto kind = kLocationKind.read(*location);
  if (!kind || !kind->kind) return std::unexpected(Skip::InvalidShape);
  const std::string& name = *kind->kind;
  if (name == "local") return required_string(*location, "path", kPathBound);
  // Known remote kinds get a reason of their own, apart from a word that is not known at all.
  if (name == "ssh" || name == "legacy_ssh") return std::unexpected(Skip::UnsupportedLocation);
  return std::unexpected(Skip::UnknownEnum);
}

FieldResult<void> Planner::parse_workspace(const core::Json& row, Implicit implicit) {
  if (!row.is_object()) return std::unexpected(Skip::InvalidShape);
  const std::string raw_path = VZ_TRY(workspace_path(row));
  std::string path = VZ_TRY(normalize_legacy_path(raw_path));
  // A workspace is known by its normalized path, not by a source id. Of two rows with the same
  // path the first stays and the second is the duplicate.
  if (place_table_.contains(path)) return std::unexpected(Skip::DuplicateSourceId);
  const auto custom_name = VZ_TRY(optional_string(row, "customName", TextBound{512, 160}));
  std::string name(custom_name ? core::trim_white_space(*custom_name) : std::string_view());
  // A custom name that is missing or only white space falls back to the basename of the path.
  if (name.empty()) name = legacy_basename(path);
  // Checked after the fallback, because a basename has not been through the bound on customName.
  if (!bounded_visible(name, 160, 1'024, LineBreaks::Refused)) return std::unexpected(Skip::LimitExceeded);
  // A missing addedAt is 0 and a missing lastOpenedAt equals addedAt. With addedAt 500 alone both
  // are 500; a lastOpenedAt of 400 beside it is refused.
  const std::int64_t added = VZ_TRY(optional_timestamp(row, "addedAt")).value_or(0);
  const std::int64_t opened = VZ_TRY(optional_timestamp(row, "lastOpenedAt")).value_or(added);
  if (opened < added) return std::unexpected(Skip::InvalidTimestamp);
  // The last step that can refuse the row. Table, list and count change only below it, so a
  // refusal leaves them as they were.
  const core::Uuid id = VZ_TRY(allocate_id("workspace", path, std::nullopt, fingerprint(), target_.place_ids));
  // emplace copies the path and must come first, as the next statement moves it into the plan.
  place_table_.emplace(path, id);
  plan_.places.push_back({std::move(name), std::move(path), id, added, opened});
  if (implicit == Implicit::Yes) ++plan_.report.implicit_place_count;
  return {};
}

void Planner::rollback_workspaces(std::size_t places, std::uint64_t implicit_places) {
  // Places are only ever appended, so those of the failed row are the last ones. With 3 noted
  // before the row and 5 now, two are removed.
  while (plan_.places.size() > places) {
    const LegacyPlannedPlace& last = plan_.places.back();
    // `last` refers into the list, so the table and the id set are cleared before pop_back ends
    // its life.
    place_table_.erase(last.path);
    target_.place_ids.erase(last.id);
    plan_.places.pop_back();
  }
  plan_.report.implicit_place_count = implicit_places;
}

FieldResult<std::vector<core::Uuid>> Planner::places_of(const std::vector<std::string>& paths) {
  std::vector<core::Uuid> ids;
  for (const std::string& path : paths) {
    if (is_ssh_entry(path)) continue;
    // A failure here can leave places made for earlier paths of the same row; plan_rows takes them
    // back.
    const core::Uuid id = VZ_TRY(ensure_place(path));
    // Paths that lead to the same place give its id once, in the order of first mention.
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

void Planner::plan_workspaces(const std::vector<core::Json>& rows) {
  for (const core::Json& row : rows) {
    // No rollback is needed here: parse_workspace changes nothing in the plan until all its checks
    // have passed.
    if (auto placed = parse_workspace(row, Implicit::No); !placed) {
      workspaces_report.skip(placed.error());
      continue;
    }
    ++workspaces_report.rows_imported;
  }
}

template <typename Parse, typename Accept>
void Planner::plan_rows(const std::vector<core::Json>& rows, ReportBuilder& report, Parse&& parse, Accept&& accept) {
  for (const core::Json& row : rows) {
    // Noted before parsing, because ensure_place may append places while the row is still being
    // checked.
    const std::size_t places = plan_.places.size();
    const std::uint64_t implicit_places = plan_.report.implicit_place_count;
    using Result = decltype(parse(row));
    // A row that is no object does not reach a parser, so the parsers can read members without
    // testing for that.
    Result record = row.is_object() ? parse(row) : Result(std::unexpected(Skip::InvalidShape));
    if (!record) {
      rollback_workspaces(places, implicit_places);
      report.skip(record.error());
      continue;
    }
    // Runs only for a complete record. The Agent and routine tables are filled in these callbacks,
    // so a skipped row cannot be found by later rows.
    accept(std::move(*record));
    ++report.rows_imported;
  }
}

// -- Agents -----------------------------------------------------------------------

FieldResult<LegacyPlannedAgent> Planner::parse_agent(const core::Json& row) {
  LegacyPlannedAgent agent;
  agent.source_id = VZ_TRY(required_id(row, "id"));
  if (accepted_agents_.contains(agent.source_id)) return std::unexpected(Skip::DuplicateSourceId);
  const auto name = VZ_TRY(optional_string(row, "name", TextBound{1'024, 80}));
  if (!name || core::trim_white_space(*name).empty()) return std::unexpected(Skip::InvalidShape);
  agent.name = std::string(core::trim_white_space(*name));
  agent.brief = VZ_TRY(optional_string(row, "brief", TextBound{262'144, 4'000})).value_or("");
  // The inner VZ_TRY reads the text, the outer one interprets it. An absent engine is passed on as
  // none, for parse_engine to decide.
  agent.engine = VZ_TRY(parse_engine(VZ_TRY(choice_text(row, "engine"))));
  agent.created_at_unix_ms = VZ_TRY(optional_timestamp(row, "createdAt")).value_or(0);
  // An absent mode leaves the member as LegacyPlannedAgent initializes it; a present one that
  // parse_run_mode refuses costs the whole row.
  if (const auto mode = VZ_TRY(choice_text(row, "defaultMode"))) agent.default_mode = VZ_TRY(parse_run_mode(*mode));
  agent.default_plan = VZ_TRY(optional_bool(row, "defaultPlan")).value_or(false);
  agent.default_model = VZ_TRY(optional_string(row, "defaultModel", TextBound{1'024, 256}));
  agent.memory_budget = VZ_TRY(optional_usize(row, "memoryBudget"));
  // An empty optional is not equal to 0, so a missing budget passes and only a written 0 is
  // refused.
  if (agent.memory_budget == std::uint64_t{0}) return std::unexpected(Skip::InvalidShape);
  agent.disabled_plugin_ids = VZ_TRY(parse_string_array(row, "disabledPluginIDs", TextBound{64, 64}));
  if (const auto mode = VZ_TRY(choice_text(row, "reflectionMode"))) {
    agent.reflection_mode = VZ_TRY(parse_reflection(*mode));
  }
  // Absent permissions count as granted, whereas an absent defaultPlan above counts as off.
  agent.allow_agent_scheduling = VZ_TRY(optional_bool(row, "allowAgentScheduling")).value_or(true);
  agent.allow_agent_messaging = VZ_TRY(optional_bool(row, "allowAgentMessaging")).value_or(true);
  std::vector<std::string> paths;
  // `places` wins as soon as it is present: with an empty array the Agent gets no place, and
  // defaultWorkspaceID is not looked at.
  if (row_members(row).places != nullptr) {
    paths = VZ_TRY(parse_string_array(row, "places", kPathBound));
  } else if (auto single = VZ_TRY(optional_string(row, "defaultWorkspaceID", kPathBound))) {
    paths.push_back(std::move(*single));
  }
  agent.place_ids = VZ_TRY(places_of(paths));
  // Allocated last, so that a row refused earlier takes no Agent id; the rollback gives back only
  // place ids.
  agent.id = VZ_TRY(allocate_id("agent", id_name(agent.source_id), agent.source_id, fingerprint(), target_.agent_ids));
  return agent;
}

void Planner::plan_agents(const std::vector<core::Json>& rows) {
  plan_rows(
      rows, agents_report, [this](const core::Json& row) { return parse_agent(row); },
      [this](LegacyPlannedAgent agent) {
        accepted_agents_.insert(agent.source_id);
        // The entry must be made before the push below moves the Agent away.
        agent_table_.emplace(agent.source_id, PlannedAgentEntry{agent.id, 0, {}});
        plan_.agents.push_back(std::move(agent));
      });
}

// -- Routines ---------------------------------------------------------------------

FieldResult<LegacyPlannedRoutine> Planner::parse_routine(const core::Json& row) {
  LegacyPlannedRoutine routine;
  routine.source_id = VZ_TRY(required_id(row, "id"));
  if (accepted_routines_.contains(routine.source_id)) return std::unexpected(Skip::DuplicateSourceId);
  routine.agent_source_id = VZ_TRY(required_id(row, "agentID"));
  const auto owner = agent_table_.find(routine.agent_source_id);
  // The table holds only Agents accepted in this plan, so a routine whose Agent was skipped is
  // skipped too.
  if (owner == agent_table_.end()) return std::unexpected(Skip::MissingOwner);
  routine.agent_id = owner->second.id;
  const auto name = VZ_TRY(optional_string(row, "name", TextBound{1'024, 160}));
  if (!name || core::trim_white_space(*name).empty()) return std::unexpected(Skip::InvalidShape);
  routine.name = std::string(core::trim_white_space(*name));
  // The count is of routines already accepted and this one would add to it, so reaching the
  // maximum is enough to refuse.
  if (owner->second.routine_count >= kMaxLegacyRoutinesPerAgent) return std::unexpected(Skip::LimitExceeded);
  // Names are unique within one Agent regardless of letter case: after "Daily", a routine "daily"
  // is skipped even with a new source id.
  if (owner->second.routine_names.contains(core::to_lower_full(routine.name))) {
    return std::unexpected(Skip::DuplicateSourceId);
  }
  routine.prompt = std::string(core::trim_white_space(VZ_TRY(required_string(row, "prompt", {262'144, 64'000}))));
  // The pointer is null when the row has no cadence; parse_cadence decides what that means.
  routine.cadence = VZ_TRY(parse_cadence(row_members(row).cadence));
  routine.enabled = VZ_TRY(optional_bool(row, "enabled")).value_or(true);
  if (const auto author = VZ_TRY(choice_text(row, "author"))) routine.author = VZ_TRY(parse_author(*author));
  routine.created_at_unix_ms = VZ_TRY(optional_timestamp(row, "createdAt")).value_or(0);
  // Without nextRunAt the creation time is taken. A routine with neither has 0, which
  // plan_routines counts as due because check_target admits no negative clock.
  routine.next_run_at_unix_ms = VZ_TRY(optional_timestamp(row, "nextRunAt")).value_or(routine.created_at_unix_ms);
  routine.last_run_at_unix_ms = VZ_TRY(optional_timestamp(row, "lastRunAt"));
  routine.last_run_thread_id = VZ_TRY(optional_uuid(row, "lastRunThreadID"));
  // For a routine created at 1000, a next or last run at 900 is refused and one at 1000 passes. A
  // last thread without a last run time is refused as well.
  if (routine.next_run_at_unix_ms < routine.created_at_unix_ms ||
      (routine.last_run_at_unix_ms && *routine.last_run_at_unix_ms < routine.created_at_unix_ms) ||
      (routine.last_run_thread_id && !routine.last_run_at_unix_ms)) {
    return std::unexpected(Skip::InvalidTimestamp);
  }
  // An ssh entry leaves the place unset and the routine is still imported. Any other path may
  // create a place, which plan_rows takes back if the id allocation below fails.
  if (const auto place = VZ_TRY(optional_string(row, "workspaceID", kPathBound)); place && !is_ssh_entry(*place)) {
    routine.place_id = VZ_TRY(ensure_place(*place));
  }
  routine.id =
      VZ_TRY(allocate_id("routine", id_name(routine.source_id), routine.source_id, fingerprint(), target_.routine_ids));
  return routine;
}

void Planner::plan_routines(const std::vector<core::Json>& rows) {
  plan_rows(
      rows, routines_report, [this](const core::Json& row) { return parse_routine(row); },
      [this](LegacyPlannedRoutine routine) {
        // An enabled routine already due would run the moment it
        // arrives: it comes in switched off, and the report says so.
        if (routine.enabled && routine.next_run_at_unix_ms <= target_.now_unix_ms) {
          routine.enabled = false;
          ++plan_.report.overdue_routines_paused;
        }
        accepted_routines_.insert(routine.source_id);
        routine_table_.emplace(routine.source_id, routine.id);
        // at() finds the entry because parse_routine has already looked up the same owner.
        PlannedAgentEntry& owner = agent_table_.at(routine.agent_source_id);
        owner.routine_names.insert(core::to_lower_full(routine.name));
        ++owner.routine_count;
        plan_.routines.push_back(std::move(routine));
      });
}

// -- Chats ------------------------------------------------------------------------

FieldResult<LegacyPlannedChat> Planner::parse_chat(const core::Json& row, std::set<core::Uuid>& accepted) {
  LegacyPlannedChat chat;
  chat.source_id = VZ_TRY(required_id(row, "id"));
  if (accepted.contains(chat.source_id)) return std::unexpected(Skip::DuplicateSourceId);
  // A chat without a profileID is allowed and stays without an owner. One that names an Agent not
  // in the table is refused, not imported ownerless.
  if ((chat.owner_source_id = VZ_TRY(optional_uuid(row, "profileID")))) {
    const auto owner = agent_table_.find(*chat.owner_source_id);
    if (owner == agent_table_.end()) return std::unexpected(Skip::MissingOwner);
    chat.owner_agent_id = owner->second.id;
  }
  chat.engine = VZ_TRY(parse_engine(VZ_TRY(choice_text(row, "provider"))));
  if (const auto mode = VZ_TRY(choice_text(row, "mode"))) chat.mode = VZ_TRY(parse_run_mode(*mode));
  if (const auto status = VZ_TRY(choice_text(row, "status"))) chat.status = VZ_TRY(parse_chat_status(*status));
  if (auto title = VZ_TRY(optional_string(row, "title", TextBound{1'024, 160}))) chat.title = std::move(*title);
  // Only the number of items goes into the plan; the items themselves are not examined.
  if (const core::Json* items = row_members(row).items) {
    if (!items->is_array()) return std::unexpected(Skip::InvalidShape);
    if (items->size() > kMaxLegacyChatItems) return std::unexpected(Skip::LimitExceeded);
    chat.item_count = items->size();
  }
  // As with the owner, no routine is fine, but a routine that was skipped or does not exist
  // refuses the chat.
  if ((chat.routine_source_id = VZ_TRY(optional_uuid(row, "routineID")))) {
    const auto routine = routine_table_.find(*chat.routine_source_id);
    if (routine == routine_table_.end()) return std::unexpected(Skip::MissingRoutine);
    chat.routine_id = routine->second;
  }
  // `places` wins when present. The single workspaceID is read only for a chat with an owner, so
  // an ownerless chat without `places` gets no place.
  std::vector<std::string> paths;
  if (row_members(row).places != nullptr) {
    paths = VZ_TRY(parse_string_array(row, "places", kPathBound));
  } else if (chat.owner_source_id) {
    // "chat" is what the older application wrote for a chat of no folder.
    if (auto single = VZ_TRY(optional_string(row, "workspaceID", kPathBound)); single && *single != "chat") {
      paths.push_back(std::move(*single));
    }
  }
  chat.place_ids = VZ_TRY(places_of(paths));
  chat.created_at_unix_ms = VZ_TRY(optional_timestamp(row, "createdAt")).value_or(0);
  chat.updated_at_unix_ms = VZ_TRY(optional_timestamp(row, "updatedAt")).value_or(chat.created_at_unix_ms);
  // Equal times pass, so a chat without updatedAt cannot fail here.
  if (chat.updated_at_unix_ms < chat.created_at_unix_ms) return std::unexpected(Skip::InvalidTimestamp);
  chat.id = VZ_TRY(allocate_id("chat", id_name(chat.source_id), chat.source_id, fingerprint(), target_.chat_ids));
  // From here the id stays taken and the source id accepted, even when the
  // last field refuses the row.
  accepted.insert(chat.source_id);
  chat.plan = VZ_TRY(optional_bool(row, "plan")).value_or(false);
  return chat;
}

void Planner::plan_chats(const std::vector<core::Json>& rows) {
  // No later pass looks up chats, so this set need only last for the call. The lambda takes it by
  // reference so that all rows share it.
  std::set<core::Uuid> accepted;
  plan_rows(
      rows, chats_report, [&](const core::Json& row) { return parse_chat(row, accepted); },
      [this](LegacyPlannedChat chat) { plan_.chats.push_back(std::move(chat)); });
}

LegacyImportPlan Planner::finish() && {
  plan_.report.agents = agents_report.finish();
  plan_.report.workspaces = workspaces_report.finish();
  plan_.report.routines = routines_report.finish();
  plan_.report.chats = chats_report.finish();
  plan_.report.report_version = kLegacyImportReportVersion;
  // Tells this plan from the early return in plan_legacy_import, which sets the flag to true.
  plan_.report.already_applied = false;
  // plan_ is a member, so without the move the return would copy the whole plan.
  return std::move(plan_);
}

std::optional<LegacyPlanError> check_target(const LegacyImportTarget& target) {
  // Both ends are allowed: 0 and the maximum itself pass.
  if (target.now_unix_ms < 0 || target.now_unix_ms > kMaxLegacyClockUnixMs) return LegacyPlanError::ClockOutOfRange;
  const std::size_t sizes[] = {target.agent_ids.size(), target.place_ids.size(), target.routine_ids.size(),
                               target.chat_ids.size(), target.applied_fingerprints.size()};
  // The limit applies to each set on its own, not to their sum.
  if (std::ranges::any_of(sizes, [](std::size_t size) { return size > kMaxLegacyTargetEntries; })) {
    return LegacyPlanError::TargetOutOfBounds;
  }
  for (const std::string& fingerprint : target.applied_fingerprints) {
    // Fingerprints are looked up by exact text, so every entry must have the one form of 64
    // lower-case hex digits.
    if (!core::is_lower_hex(fingerprint, 64)) return LegacyPlanError::TargetOutOfBounds;
  }
  return std::nullopt;
}

TooLargeTogether sources_too_large(const LegacyImportSources& sources) {
  std::size_t total = 0;
  for (const auto* text : {&sources.agents, &sources.workspaces, &sources.routines, &sources.chats}) {
    // An absent source adds nothing. An overflow counts as too large, because the wrapped total
    // would look small to the comparison below.
    if (*text && __builtin_add_overflow(total, (*text)->size(), &total)) return TooLargeTogether::Yes;
  }
  return total > kMaxLegacySourcesBytes ? TooLargeTogether::Yes : TooLargeTogether::No;
}

}  // namespace

std::string_view code(LegacyPlanError error) {
  // No default case, so a compiler can warn about an enumerator left out here. The return after
  // the switch serves only values outside the enumeration.
  switch (error) {
    case LegacyPlanError::ClockOutOfRange:
      return "legacy_import_clock_out_of_range";
    case LegacyPlanError::TargetOutOfBounds:
      return "legacy_import_target_out_of_bounds";
  }
  return "legacy_import_target_out_of_bounds";
}

domain::StaticSentence message(LegacyPlanError error) {
  switch (error) {
    case LegacyPlanError::ClockOutOfRange:
      return "This computer's clock is outside the range an import can work with.";
    case LegacyPlanError::TargetOutOfBounds:
      return "Velmora holds more data than an import can be planned against.";
  }
  return "Velmora holds more data than an import can be planned against.";
}

std::expected<LegacyImportPlan, LegacyPlanError> plan_legacy_import(const LegacyImportSources& sources,
                                                                    LegacyImportTarget target) {
  // Comes first, so that the fingerprint lookup and the planner work on a target within its
  // limits.
  if (const auto refused = check_target(target)) return std::unexpected(*refused);
  std::string fingerprint = legacy_import_fingerprint(sources);
  if (target.applied_fingerprints.contains(fingerprint)) {
    // This plan carries only the fingerprint and the flag. Its lists stay empty and no source is
    // parsed.
    LegacyImportPlan plan;
    plan.report.fingerprint = std::move(fingerprint);
    plan.report.already_applied = true;
    return plan;
  }
  // Worked out once over all four sources and handed to each loader, beside the limit for the
  // single source.
  const TooLargeTogether together = sources_too_large(sources);
  // Fingerprint and target are moved from here on; only the planner's own copies may be used
  // below.
  Planner planner(std::move(fingerprint), std::move(target));
  // The loader runs before the plan method it feeds, so rows it reports come first in the report.
  planner.plan_workspaces(load_workspace_rows(sources.workspaces, together, planner.workspaces_report));
  planner.plan_agents(load_rows(sources.agents, kMaxLegacySourceBytes, together, planner.agents_report));
  planner.plan_routines(load_rows(sources.routines, kMaxLegacySourceBytes, together, planner.routines_report));
  planner.plan_chats(load_rows(sources.chats, kMaxLegacyChatsBytes, together, planner.chats_report));
  return std::move(planner).finish();
}

}  // namespace vz::import
