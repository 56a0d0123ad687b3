/*
 * Checks that planning an import turns JSON rows into the expected places, Agents, routines and
 * chats, with a report that accounts for the rows left out. Source text comes either from files
 * written to a temporary folder and read back as views, or from strings built in the test. plan_of
 * runs the planner on it, expect_invariants checks the cross-references and sums, and describe
 * prints the records for comparison with golden text. Expected ids are computed with the same
 * fingerprint and allocate_id that the planner is held to, so sources must be final before either
 * is called. The last test feeds the planner the contents of a real database and records receipts
 * there.
 */
#include "import/profile_folder/legacy_import_planner.hpp"

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "persistence/import/legacy_import.hpp"
#include "persistence/import/legacy_snapshot.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::import {
namespace {

using Skip = LegacySkipReason;
using O = LegacySourceOutcome;
using vz::testing::error_of;

// The boundary for routines that are due: one whose next run falls exactly on this moment is
// switched off. Rows that should stay enabled use 2030, and changing this value moves routines
// across that line.
constexpr std::int64_t kNow = 1'735'689'600'000;  // 2025-01-01T00:00:00Z

// Both ids have version digit 4, so a derived id, which has version 5, can't be mistaken for a
// kept one.
constexpr std::string_view kAda = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kBo = "22222222-2222-4222-8222-222222222222";

core::Uuid uuid(std::string_view text) { return core::Uuid::parse(text).value(); }

// A numbered source id: 000000nn-0000-4000-8000-000000000000.
std::string id(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

// A profile folder the test writes, read back the way the import reads it:
// whole files, absent when not written.
class ProfileFolder {
 public:
  // Returns the folder itself so that writes can be chained. Writing a name again replaces what
  // the next sources() call reads for it.
  ProfileFolder& write(std::string_view name, std::string_view text) {
    dir_.write(name, text);
    return *this;
  }

  // The returned views point into texts_, so the folder must outlive them and any plan call that
  // uses them. A second call assigns the texts anew, which can leave earlier views dangling.
  LegacyImportSources sources() {
    for (std::string_view name : {"agents.json", "workspaces.json", "routines.json", "chats.json"}) {
      // Binary mode keeps the bytes as written. The reports compare byte counts and the
      // fingerprint is taken from the sources, so a translated line ending could change both.
      std::ifstream in(dir_ / name, std::ios::binary);
      // A file that wasn't written is passed over and ends up as an absent source, not as an empty
      // one.
      if (!in) continue;
      std::ostringstream text;
      text << in.rdbuf();
      texts_[std::string(name)] = text.str();
    }
    // Views are taken only after all the texts are stored. The order is positional: agents,
    // workspaces, routines, chats.
    return {text_of("agents.json"), text_of("workspaces.json"), text_of("routines.json"), text_of("chats.json")};
  }

 private:
  // Keeps absent and empty apart: no entry gives nullopt, while an empty file gives a view of
  // length zero.
  std::optional<std::string_view> text_of(const std::string& name) const {
    const auto found = texts_.find(name);
    if (found == texts_.end()) return std::nullopt;
    return std::string_view(found->second);
  }

  vz::testing::TempDir dir_;
  // Owns the bytes behind the views that sources() hands out.
  std::map<std::string, std::string> texts_;
};

// With no ids taken, a valid source id is kept as it is, so the golden text can show the same id
// before and after "as".
LegacyImportTarget empty_target() { return LegacyImportTarget{.now_unix_ms = kNow}; }

// A failed plan is recorded by EXPECT_TRUE and replaced by an empty one, so the test goes on to
// its own checks instead of reading a value that isn't there.
LegacyImportPlan plan_of(const LegacyImportSources& sources, LegacyImportTarget target = empty_target()) {
  auto plan = plan_legacy_import(sources, std::move(target));
  EXPECT_TRUE(plan.has_value());
  return plan.value_or(LegacyImportPlan{});
}

// An absent value prints as a bare dash. Strings are put in quotes, so a model named "-" would
// still look different from no model.
template <typename T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "-";
  // The branches are chosen at compile time because to_string() exists only for some of these
  // types; an ordinary if would have to compile all of them for each T.
  if constexpr (std::is_same_v<T, core::Uuid>) {
    return value->to_string();
  } else if constexpr (std::is_same_v<T, domain::ChatRunMode>) {
    return std::string(domain::chat_run_mode_name(*value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return '"' + *value + '"';
  } else {
    return std::to_string(*value);
  }
}

std::string ids_text(const std::vector<core::Uuid>& ids) {
  std::string out = "[";
  // The text starts as "[", so a length above 1 means an id has already been written and a space
  // is due. Two ids give "[a b]" and none gives "[]".
  for (const core::Uuid& one : ids) out += (out.size() > 1 ? " " : "") + one.to_string();
  return out + "]";
}

// Weekdays are printed without separators: "at 09:30 on [26]" means days 2 and 6, not day 26.
std::string cadence_text(const LegacyRoutineCadence& cadence) {
  if (const auto* interval = std::get_if<LegacyIntervalCadence>(&cadence)) {
    return fmt::format("every {}s", interval->seconds);
  }
  // Reached only when the cadence isn't an interval. std::get throws if the variant holds
  // something other than a clock cadence.
  const auto& clock = std::get<LegacyClockCadence>(cadence);
  std::string days;
  // std::to_string prints the number. Appending the std::uint8_t itself would add the character
  // with that code.
  for (std::uint8_t day : clock.weekdays) days += std::to_string(day);
  return fmt::format("at {:02}:{:02} on [{}]", clock.hour, clock.minute, days);
}

// Every record of a plan, one line each, for golden comparison.
std::string describe(const LegacyImportPlan& plan) {
  // Records come out in plan order: places, Agents, routines, chats. A golden comparison therefore
  // also checks the order within each list.
  std::string out;
  for (const auto& p : plan.places) {
    out += fmt::format("place {} {} \"{}\" {} {}\n", p.id.to_string(), p.path, p.name, p.added_at_unix_ms,
                       p.last_opened_at_unix_ms);
  }
  for (const auto& a : plan.agents) {
    std::string plugins;
    for (const auto& plugin : a.disabled_plugin_ids) plugins += (plugins.empty() ? "" : " ") + plugin;
    // The source id and the planned id are both printed, so a derived id shows up as two different
    // values. Text isn't escaped: a brief holding a line break spreads its record over two lines,
    // as Ada's does.
    out += fmt::format(
        "agent {} as {} \"{}\" brief=\"{}\" engine={} created={} mode={} plan={} model={} memory={} "
        "plugins=[{}] reflection={} scheduling={} messaging={} places={}\n",
        a.source_id.to_string(), a.id.to_string(), a.name, a.brief, legacy_engine_name(a.engine),
        a.created_at_unix_ms, optional_text(a.default_mode), a.default_plan, optional_text(a.default_model),
        optional_text(a.memory_budget), plugins, kLegacyReflectionModeNames[static_cast<int>(a.reflection_mode)],
        a.allow_agent_scheduling, a.allow_agent_messaging, ids_text(a.place_ids));
  }
  for (const auto& r : plan.routines) {
    // The author name is looked up by the enum's numeric value, so the name table has to stay in
    // the order of the enumerators. The reflection mode and the chat status are printed the same
    // way.
    out += fmt::format(
        "routine {} as {} of {} as {} \"{}\" prompt=\"{}\" {} enabled={} author={} created={} next={} last={} "
        "thread={} place={}\n",
        r.source_id.to_string(), r.id.to_string(), r.agent_source_id.to_string(), r.agent_id.to_string(), r.name,
        r.prompt, cadence_text(r.cadence), r.enabled, kLegacyRoutineAuthorNames[static_cast<int>(r.author)],
        r.created_at_unix_ms, r.next_run_at_unix_ms, optional_text(r.last_run_at_unix_ms),
        optional_text(r.last_run_thread_id), optional_text(r.place_id));
  }
  for (const auto& c : plan.chats) {
    // Owner and routine are each printed as a source id and a planned id, so a chat that still
    // pointed at a source id after its Agent was renumbered would show here.
    out += fmt::format(
        "chat {} as {} owner={} as {} routine={} as {} \"{}\" engine={} mode={} status={} plan={} items={} "
        "created={} updated={} places={}\n",
        c.source_id.to_string(), c.id.to_string(), optional_text(c.owner_source_id), optional_text(c.owner_agent_id),
        optional_text(c.routine_source_id), optional_text(c.routine_id), c.title, legacy_engine_name(c.engine),
        domain::chat_run_mode_name(c.mode), kLegacyChatStatusNames[static_cast<int>(c.status)], c.plan,
        c.item_count, c.created_at_unix_ms, c.updated_at_unix_ms, ids_text(c.place_ids));
  }
  return out;
}

// The invariants every plan keeps, checked on each plan a test makes.
void expect_invariants(const LegacyImportPlan& plan, const LegacyImportTarget& target) {
  // These sets fill up as the lists are walked. Places come first, then Agents, routines and
  // chats, because each later record may refer only to ids gathered before it.
  std::set<core::Uuid> places, agents, routines, chats;
  std::set<std::string> paths;
  for (const auto& p : plan.places) {
    EXPECT_FALSE(p.id.is_nil());
    // A false second from insert means the id occurs twice in the plan; the other half catches an
    // id the target already holds.
    EXPECT_TRUE(places.insert(p.id).second && !target.place_ids.contains(p.id));
    // One folder must give one place, however many rows name it, so paths have to be unique as
    // well as ids.
    EXPECT_TRUE(paths.insert(p.path).second) << p.path;
  }
  // An empty list passes, since all_of is true for no elements. The places set is captured by
  // reference and is complete by the time this is called.
  const auto known_places = [&](const std::vector<core::Uuid>& ids) {
    return std::ranges::all_of(ids, [&](const core::Uuid& one) { return places.contains(one); });
  };
  for (const auto& a : plan.agents) {
    EXPECT_TRUE(agents.insert(a.id).second && !target.agent_ids.contains(a.id));
    EXPECT_TRUE(known_places(a.place_ids));
  }
  for (const auto& r : plan.routines) {
    EXPECT_TRUE(routines.insert(r.id).second && !target.routine_ids.contains(r.id));
    // The planned id is checked, not the source id: a routine whose Agent was skipped must not be
    // in the plan at all.
    EXPECT_TRUE(agents.contains(r.agent_id));
    if (r.place_id) {
      EXPECT_TRUE(places.contains(*r.place_id));
    }
  }
  for (const auto& c : plan.chats) {
    EXPECT_TRUE(chats.insert(c.id).second && !target.chat_ids.contains(c.id));
    // The source id and the planned id are either both present or both absent. A lone source id
    // would mean a reference that was read but never resolved.
    EXPECT_EQ(c.owner_source_id.has_value(), c.owner_agent_id.has_value());
    EXPECT_EQ(c.routine_source_id.has_value(), c.routine_id.has_value());
    if (c.owner_agent_id) {
      EXPECT_TRUE(agents.contains(*c.owner_agent_id));
    }
    if (c.routine_id) {
      EXPECT_TRUE(routines.contains(*c.routine_id));
    }
    EXPECT_TRUE(known_places(c.place_ids));
    EXPECT_GE(c.updated_at_unix_ms, c.created_at_unix_ms);
  }
  const LegacyImportReport& report = plan.report;
  // Imported counts must equal the records planned, which catches a row counted as imported and
  // then dropped, or the reverse.
  EXPECT_EQ(report.agents.rows_imported, plan.agents.size());
  EXPECT_EQ(report.routines.rows_imported, plan.routines.size());
  EXPECT_EQ(report.chats.rows_imported, plan.chats.size());
  // A place comes either from a workspace row or from a path first named by another source, so the
  // two counts together give the number of places. In the good folder that is 2 + 1 = 3.
  EXPECT_EQ(report.workspaces.rows_imported + report.implicit_place_count, plan.places.size());
  for (const auto* source : {&report.agents, &report.workspaces, &report.routines, &report.chats}) {
    std::uint64_t skipped = 0;
    for (std::size_t i = 0; i < source->reasons.size(); ++i) {
      skipped += source->reasons[i].count;
      if (i > 0) {
        // Strictly increasing reasons mean the list is sorted and holds no reason twice, so
        // reports can be compared as plain values.
        EXPECT_LT(source->reasons[i - 1].reason, source->reasons[i].reason);
      }
    }
    // Rows seen are left out of this check on purpose: a source rejected whole reports zero rows
    // seen but one skipped, so imported plus skipped would not add up to them.
    EXPECT_EQ(source->rows_skipped, skipped);
  }
}

// -- The good folder ------------------------------------------------------------

constexpr std::string_view kGoodWorkspaces = R"({"schemaVersion": 2, "selectedID": 1, "workspaces": [
  {"location": {"kind": "local", "path": "/Users/ana/code/"}, "customName": "  Code  ",
   "addedAt": "2024-01-01T00:00:00Z", "lastOpenedAt": "2024-02-01T00:00:00Z"},
  {"path": "~/notes"}
]})";

// Ada covers the full set of fields and Bo the defaults. Ada's first two places differ only by a
// trailing slash and become one, the ssh entry gives no place, and "/srv/extra" is in no workspace
// row, so it creates a place. The three plugin entries reduce to a single "github".
constexpr std::string_view kGoodAgents = R"([
  {"id": "11111111-1111-4111-8111-111111111111", "name": " Ada ", "brief": "Reviews\npull requests",
   "engine": "codex", "createdAt": "2024-01-02T00:00:00Z", "defaultMode": "readOnly", "defaultPlan": true,
   "defaultModel": "gpt-5", "memoryBudget": 4096, "disabledPluginIDs": [" github ", "github", ""],
   "reflectionMode": "auto", "allowAgentScheduling": false, "allowAgentMessaging": false,
   "places": ["/Users/ana/code", "/Users/ana/code/", "ssh:build-box:/srv", "/srv/extra"]},
  {"id": "22222222-2222-4222-8222-222222222222", "name": "Bo", "defaultWorkspaceID": "~/notes"}
])";

// The first routine is due in 2030 and stays enabled; its weekdays 6, 2 come out sorted as 2, 6.
// The second has no nextRunAt, so its creation time is used, which lies before kNow, and it is
// planned disabled. The interval 3600.0 is accepted as the whole number 3600.
constexpr std::string_view kGoodRoutines = R"([
  {"id": "33333333-3333-4333-8333-333333333333", "agentID": "11111111-1111-4111-8111-111111111111",
   "name": " Daily review ", "prompt": " Review the open pull requests. ",
   "cadence": {"kind": "clock", "hour": 9, "minute": 30, "weekdays": [6, 2]}, "author": "agent",
   "createdAt": "2024-01-03T00:00:00Z", "nextRunAt": "2030-01-01T09:30:00Z", "lastRunAt": "2024-01-04T09:30:00Z",
   "lastRunThreadID": "44444444-4444-4444-8444-444444444444", "workspaceID": "/Users/ana/code"},
  {"id": "55555555-5555-4555-8555-555555555555", "agentID": "22222222-2222-4222-8222-222222222222",
   "name": "Tidy", "prompt": "Tidy the notes.", "cadence": {"kind": "interval", "seconds": 3600.0},
   "createdAt": "2024-01-03T00:00:00Z"}
])";

// The first chat is the thread that the first routine names as its last run. The second has no
// profileID, so its workspaceID is ignored and creates no place; its update time falls back to its
// creation time.
constexpr std::string_view kGoodChats = R"([
  {"id": "44444444-4444-4444-8444-444444444444", "profileID": "11111111-1111-4111-8111-111111111111",
   "provider": "codex", "mode": "fullAccess", "status": "waiting", "title": "Review #12", "items": [{}, {}, {}],
   "routineID": "33333333-3333-4333-8333-333333333333", "workspaceID": "/Users/ana/code",
   "createdAt": "2024-01-04T09:30:00Z", "updatedAt": "2024-01-04T10:00:00Z", "plan": true},
  {"id": "66666666-6666-4666-8666-666666666666", "workspaceID": "/ignored/without/an/owner",
   "createdAt": "2024-01-05T00:00:00Z"}
])";

// Returns the folder it was given, so the caller's object has to stay alive for as long as the
// sources are in use. The order of the writes doesn't matter, as reading goes by fixed names.
ProfileFolder& good_folder(ProfileFolder& folder) {
  return folder.write("workspaces.json", kGoodWorkspaces)
      .write("agents.json", kGoodAgents)
      .write("routines.json", kGoodRoutines)
      .write("chats.json", kGoodChats);
}

TEST(LegacyPlanner, PlansAGoodFolderRecordByRecord) {
  ProfileFolder folder;
  const LegacyImportSources sources = good_folder(folder).sources();
  const LegacyImportPlan plan = plan_of(sources);
  expect_invariants(plan, empty_target());
  // Place ids are derived from the fingerprint as well as the path, so they change with any edit
  // to the sources and can't be written into the golden text as literals.
  const std::string fp = legacy_import_fingerprint(sources);
  std::set<core::Uuid> none;
  // Workspace rows carry no id, hence the nullopt. The path must be in its cleaned form, without
  // the trailing slash. Each call gets its own empty set because allocate_id records what it hands
  // out, and a second call on the same set would move on to another id.
  const auto place = [&](std::string_view path) {
    std::set<core::Uuid> fresh;
    return allocate_id("workspace", path, std::nullopt, fp, fresh)->to_string();
  };
  const std::string code = place("/Users/ana/code"), notes = place("~/notes"), extra = place("/srv/extra");
  // Times are milliseconds since 1970: 2024-01-01T00:00:00Z becomes 1704067200000, and a missing
  // time becomes 0. Places from workspace rows come before "/srv/extra", which an Agent adds. A
  // place without a custom name takes the last part of its path, so "~/notes" is called "notes".
  EXPECT_EQ(describe(plan),
            "place " + code + " /Users/ana/code \"Code\" 1704067200000 1706745600000\n"
            "place " + notes + " ~/notes \"notes\" 0 0\n"
            "place " + extra + " /srv/extra \"extra\" 0 0\n"
            "agent 11111111-1111-4111-8111-111111111111 as 11111111-1111-4111-8111-111111111111 \"Ada\" "
            "brief=\"Reviews\npull requests\" engine=codex created=1704153600000 mode=readOnly plan=true "
            "model=\"gpt-5\" memory=4096 plugins=[github] reflection=auto scheduling=false messaging=false "
            "places=[" + code + " " + extra + "]\n"
            "agent 22222222-2222-4222-8222-222222222222 as 22222222-2222-4222-8222-222222222222 \"Bo\" brief=\"\" "
            "engine=claude created=0 mode=- plan=false model=- memory=- plugins=[] reflection=ask scheduling=true "
            "messaging=true places=[" + notes + "]\n"
            "routine 33333333-3333-4333-8333-333333333333 as 33333333-3333-4333-8333-333333333333 of "
            "11111111-1111-4111-8111-111111111111 as 11111111-1111-4111-8111-111111111111 \"Daily review\" "
            "prompt=\"Review the open pull requests.\" at 09:30 on [26] enabled=true author=agent "
            "created=1704240000000 next=1893490200000 last=1704360600000 thread=44444444-4444-4444-8444-444444444444 "
            "place=" + code + "\n"
            "routine 55555555-5555-4555-8555-555555555555 as 55555555-5555-4555-8555-555555555555 of "
            "22222222-2222-4222-8222-222222222222 as 22222222-2222-4222-8222-222222222222 \"Tidy\" "
            "prompt=\"Tidy the notes.\" every 3600s enabled=false author=builder created=1704240000000 "
            "next=1704240000000 last=- thread=- place=-\n"
            "chat 44444444-4444-4444-8444-444444444444 as 44444444-4444-4444-8444-444444444444 "
            "owner=11111111-1111-4111-8111-111111111111 as 11111111-1111-4111-8111-111111111111 "
            "routine=33333333-3333-4333-8333-333333333333 as 33333333-3333-4333-8333-333333333333 \"Review #12\" "
            "engine=codex mode=fullAccess status=waiting plan=true items=3 created=1704360600000 "
            "updated=1704362400000 places=[" + code + "]\n"
            "chat 66666666-6666-4666-8666-666666666666 as 66666666-6666-4666-8666-666666666666 owner=- as - "
            "routine=- as - \"New chat\" engine=claude mode=acceptEdits status=idle plan=false items=0 "
            "created=1704412800000 updated=1704412800000 places=[]\n");
  // For a source without a single skipped row, rows seen and rows imported are the same number, so
  // it is passed twice, followed by zero skipped and no reasons.
  const auto loaded = [](std::string_view text, std::uint64_t rows) {
    return LegacySourceReport{O::Loaded, text.size(), rows, rows, 0, {}};
  };
  // The values are positional and follow the report's own field order: Agents before workspaces,
  // then the counters, with the already-applied flag last. A field added in between would shift
  // the ones after it.
  LegacyImportReport expected{fp,
                              loaded(kGoodAgents, 2),
                              loaded(kGoodWorkspaces, 2),
                              loaded(kGoodRoutines, 2),
                              loaded(kGoodChats, 2),
                              1,  // /srv/extra
                              1,  // Tidy was due at its creation
                              1,
                              false};
  EXPECT_EQ(plan.report, expected);
}

TEST(LegacyPlanner, TheSameSourcesGiveTheSamePlanToTheByte) {
  ProfileFolder folder;
  const LegacyImportSources sources = good_folder(folder).sources();
  // The same target is passed by copy to both runs, so neither can influence the other through the
  // sets.
  LegacyImportTarget target = empty_target();
  // Every source id is taken, so every id is derived.
  for (std::string_view taken : {kAda, kBo}) target.agent_ids.insert(uuid(taken));
  // Only the first routine and the first chat are taken here. Their second rows stay free, so a
  // single plan shows derived ids next to kept ones.
  target.routine_ids.insert(uuid("33333333-3333-4333-8333-333333333333"));
  target.chat_ids.insert(uuid("44444444-4444-4444-8444-444444444444"));
  const LegacyImportPlan first = plan_of(sources, target);
  const LegacyImportPlan second = plan_of(sources, target);
  expect_invariants(first, target);
  EXPECT_EQ(first, second);
  // Text and written JSON are compared as well as the values, since the promise is equality to the
  // byte and the report is stored in its written form.
  EXPECT_EQ(describe(first), describe(second));
  EXPECT_EQ(write_legacy_import_report(first.report), write_legacy_import_report(second.report));
  // An assertion that stops the test, because the lines below index into the list.
  ASSERT_EQ(first.agents.size(), 2u);
  EXPECT_NE(first.agents[0].id, uuid(kAda));
  // Version 5 marks an id computed from a name, which is what lets two runs agree. A random id
  // would be version 4.
  EXPECT_EQ(first.agents[0].id.version(), 5);
  // References follow the planned ids, not the source ones.
  EXPECT_EQ(first.routines[0].agent_id, first.agents[0].id);
  EXPECT_EQ(first.chats[0].owner_agent_id, first.agents[0].id);
  EXPECT_EQ(first.chats[0].routine_id, first.routines[0].id);
  // The source id stays in the record next to the planned one, so the origin of a chat can still
  // be told after its Agent was renumbered.
  EXPECT_EQ(first.chats[0].owner_source_id, uuid(kAda));
  // A free id is kept.
  EXPECT_EQ(first.routines[1].id, uuid("55555555-5555-4555-8555-555555555555"));
}

// -- The damaged folder ---------------------------------------------------------

constexpr std::string_view kDamagedWorkspaces = R"([
  {"location": {"kind": "ssh", "host": "build-box"}},
  {"location": {"kind": "legacy_ssh"}},
  {"location": {"kind": "cloud"}},
  {"location": {}},
  {"location": null, "path": "/srv/null-location"},
  {"location": {"kind": 5, "path": "/srv/number-kind"}},
  {"path": "/srv/site", "addedAt": "2024-02-01T00:00:00Z", "lastOpenedAt": "2024-01-01T00:00:00Z"},
  {"path": "/srv/site", "customName": "Site"},
  {"path": "/srv/site/"},
  "not a row",
  {"path": "relative/site"}
])";

// Twelve rows of which only "Kept" survives. "Lost" gives a usable path before a bad one, so its
// first place must be withdrawn again. "Again" repeats the id of "Kept" and loses, because the
// earlier row wins.
constexpr std::string_view kDamagedAgents = R"([
  42,
  {"name": "No id"},
  {"id": "00000000-0000-0000-0000-000000000000", "name": "Nil"},
  {"id": 7, "name": "Number"},
  {"id": "00000001-0000-4000-8000-000000000000", "name": "   "},
  {"id": "00000002-0000-4000-8000-000000000000", "name": "Caps", "engine": "Claude"},
  {"id": "00000003-0000-4000-8000-000000000000", "name": "Old", "createdAt": "1969-12-31T23:59:59Z"},
  {"id": "00000004-0000-4000-8000-000000000000", "name": "Zero", "memoryBudget": 0},
  {"id": "00000005-0000-4000-8000-000000000000", "name": "Lost", "places": ["/srv/new", "relative"]},
  {"id": "00000006-0000-4000-8000-000000000000", "name": "Null places", "places": null},
  {"id": "00000007-0000-4000-8000-000000000000", "name": "Kept", "places": ["/srv/site"]},
  {"id": "00000007-0000-4000-8000-000000000000", "name": "Again"}
])";

// "Orphan" names an Agent that is in the file but was itself skipped, which counts as a missing
// owner. 899 seconds is one below the shortest interval accepted here, 900. "Thread" names a last
// thread without a last run time. "Weekly" is valid and disabled, with both times missing.
constexpr std::string_view kDamagedRoutines = R"([
  {"id": "00000010-0000-4000-8000-000000000000", "agentID": "00000005-0000-4000-8000-000000000000",
   "name": "Orphan", "prompt": "p", "cadence": {"kind": "interval", "seconds": 900}},
  {"id": "00000011-0000-4000-8000-000000000000", "agentID": "00000007-0000-4000-8000-000000000000",
   "name": "Bad", "prompt": "p", "cadence": {"kind": "interval", "seconds": 899}},
  {"id": "00000012-0000-4000-8000-000000000000", "agentID": "00000007-0000-4000-8000-000000000000",
   "name": "Thread", "prompt": "p", "cadence": {"kind": "interval", "seconds": 900},
   "lastRunThreadID": "00000013-0000-4000-8000-000000000000", "nextRunAt": "2030-01-01T00:00:00Z"},
  {"id": "00000014-0000-4000-8000-000000000000", "agentID": "00000007-0000-4000-8000-000000000000",
   "name": "Weekly", "prompt": "p", "cadence": {"kind": "clock", "hour": 7, "minute": 0, "weekdays": [1]},
   "enabled": false}
])";

TEST(LegacyPlanner, PlansWhatADamagedFolderStillHolds) {
  ProfileFolder folder;
  // The chats text is broken JSON, so that source is rejected whole while the other three are
  // still planned row by row.
  folder.write("workspaces.json", kDamagedWorkspaces)
      .write("agents.json", kDamagedAgents)
      .write("routines.json", kDamagedRoutines)
      .write("chats.json", "[{]");
  const LegacyImportSources sources = folder.sources();
  const LegacyImportPlan plan = plan_of(sources);
  expect_invariants(plan, empty_target());
  std::set<core::Uuid> fresh;
  const std::string site =
      allocate_id("workspace", "/srv/site", std::nullopt, legacy_import_fingerprint(sources), fresh)->to_string();
  // Three good-looking rows name "/srv/site". The first is refused because it was last opened
  // before it was added, and it leaves the path free; the second becomes the place, which is why
  // the name is "Site"; the third, with a trailing slash, counts as a duplicate.
  EXPECT_EQ(describe(plan),
            "place " + site + " /srv/site \"Site\" 0 0\n"
            "agent 00000007-0000-4000-8000-000000000000 as 00000007-0000-4000-8000-000000000000 \"Kept\" brief=\"\" "
            "engine=claude created=0 mode=- plan=false model=- memory=- plugins=[] reflection=ask scheduling=true "
            "messaging=true places=[" + site + "]\n"
            "routine 00000014-0000-4000-8000-000000000000 as 00000014-0000-4000-8000-000000000000 of "
            "00000007-0000-4000-8000-000000000000 as 00000007-0000-4000-8000-000000000000 \"Weekly\" prompt=\"p\" "
            "at 07:00 on [1] enabled=false author=builder created=0 next=0 last=- thread=- place=-\n");
  // The reasons add up to the skipped rows: 4 + 1 + 1 + 1 + 1 + 2 = 10, and with the one imported
  // row that makes the 11 seen. Both ssh kinds are known but unsupported, while "cloud" is an
  // unknown value.
  EXPECT_EQ(plan.report.workspaces, (LegacySourceReport{O::Salvaged, kDamagedWorkspaces.size(), 11, 1, 10,
                                                        {{Skip::InvalidShape, 4},
                                                         {Skip::DuplicateSourceId, 1},
                                                         {Skip::UnknownEnum, 1},
                                                         {Skip::InvalidTimestamp, 1},
                                                         {Skip::UnsafePath, 1},
                                                         {Skip::UnsupportedLocation, 2}}}));
  // Here 5 + 2 + 1 + 1 + 1 + 1 = 11 skipped and one imported make 12. A row is counted under one
  // reason only, even if more than one thing could be said against it.
  EXPECT_EQ(plan.report.agents, (LegacySourceReport{O::Salvaged, kDamagedAgents.size(), 12, 1, 11,
                                                    {{Skip::InvalidShape, 5},
                                                     {Skip::InvalidId, 2},
                                                     {Skip::DuplicateSourceId, 1},
                                                     {Skip::UnknownEnum, 1},
                                                     {Skip::InvalidTimestamp, 1},
                                                     {Skip::UnsafePath, 1}}}));
  EXPECT_EQ(plan.report.routines,
            (LegacySourceReport{O::Salvaged, kDamagedRoutines.size(), 4, 1, 3,
                                {{Skip::InvalidShape, 1}, {Skip::InvalidTimestamp, 1}, {Skip::MissingOwner, 1}}}));
  // A rejected source reports its size, no rows seen or imported, and a single skip that stands
  // for the whole source, not for a row.
  EXPECT_EQ(plan.report.chats, (LegacySourceReport{O::Rejected, 3, 0, 0, 1, {{Skip::InvalidJson, 1}}}));
  // The Agent that named /srv/new was skipped, and its place with it; a
  // disabled routine is not counted as paused.
  EXPECT_EQ(plan.report.implicit_place_count, 0u);
  EXPECT_EQ(plan.report.overdue_routines_paused, 0u);
}

// -- The call's own failures and the already-applied short cut ------------------

std::set<core::Uuid> numbered_ids(std::size_t count) {
  // Distinct numbers give distinct ids, so the set has exactly count entries. That matters at the
  // bound, where one entry more or less decides the result.
  std::set<core::Uuid> ids;
  for (std::size_t n = 1; n <= count; ++n) ids.insert(uuid(id(static_cast<int>(n))));
  return ids;
}

TEST(LegacyPlanner, RefusesAClockOrTargetOutOfBoundsInThatOrder) {
  // Each case changes one fresh target. An expected value of nullopt means that planning must
  // succeed.
  struct Case {
    std::string_view what;
    std::function<void(LegacyImportTarget&)> change;
    std::optional<LegacyPlanError> expected;
  };
  // The limits are tested in pairs, on the bound and one step past it: the latest clock passes and
  // one millisecond more fails, 65,536 ids pass and 65,537 fail. Fingerprints are tested for their
  // length and for lower case.
  const Case cases[] = {
      {"the latest clock", [](auto& t) { t.now_unix_ms = kMaxLegacyClockUnixMs; }, std::nullopt},
      {"the epoch", [](auto& t) { t.now_unix_ms = 0; }, std::nullopt},
      {"a clock before 1970", [](auto& t) { t.now_unix_ms = -1; }, LegacyPlanError::ClockOutOfRange},
      {"a clock past 9999", [](auto& t) { t.now_unix_ms = kMaxLegacyClockUnixMs + 1; },
       LegacyPlanError::ClockOutOfRange},
      {"a bad clock and a full set",
       [](auto& t) {
         // Both faults at once: getting the clock error shows that the clock is checked before the
         // sets.
         t.now_unix_ms = -1;
         t.agent_ids = numbered_ids(kMaxLegacyTargetEntries + 1);
       },
       LegacyPlanError::ClockOutOfRange},
      {"65,536 chats", [](auto& t) { t.chat_ids = numbered_ids(kMaxLegacyTargetEntries); }, std::nullopt},
      {"65,537 places", [](auto& t) { t.place_ids = numbered_ids(kMaxLegacyTargetEntries + 1); },
       LegacyPlanError::TargetOutOfBounds},
      {"a fingerprint of 63 digits", [](auto& t) { t.applied_fingerprints = {std::string(63, 'a')}; },
       LegacyPlanError::TargetOutOfBounds},
      {"an upper-case fingerprint", [](auto& t) { t.applied_fingerprints = {std::string(64, 'A')}; },
       LegacyPlanError::TargetOutOfBounds},
      {"a fingerprint of 64 digits", [](auto& t) { t.applied_fingerprints = {std::string(64, 'a')}; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so a change made by one doesn't leak into the next.
    LegacyImportTarget target = empty_target();
    c.change(target);
    // An empty Agent list is about the smallest source there is, which leaves the target as the
    // only thing that can make the call fail.
    const auto plan = plan_legacy_import({.agents = "[]"}, std::move(target));
    if (c.expected) {
      EXPECT_EQ(error_of(plan), *c.expected) << c.what;
    } else {
      EXPECT_TRUE(plan.has_value()) << c.what;
    }
  }
  // The codes are pinned as literal text, so renaming one breaks this test and not just whatever
  // reads them.
  EXPECT_EQ(code(LegacyPlanError::ClockOutOfRange), "legacy_import_clock_out_of_range");
  EXPECT_EQ(code(LegacyPlanError::TargetOutOfBounds), "legacy_import_target_out_of_bounds");
  for (LegacyPlanError error : {LegacyPlanError::ClockOutOfRange, LegacyPlanError::TargetOutOfBounds}) {
    EXPECT_TRUE(message(error).text().ends_with("."));
  }
}

TEST(LegacyPlanner, SourcesAppliedBeforeGiveTheAlreadyAppliedReportUnread) {
  ProfileFolder folder;
  good_folder(folder);
  // Over its bound: it would be rejected if it were read.
  folder.write("routines.json", std::string(kMaxLegacySourceBytes + 1, ' '));
  const LegacyImportSources sources = folder.sources();
  LegacyImportTarget target = empty_target();
  // The fingerprint has to be taken after routines.json was overwritten, otherwise it would belong
  // to other sources and the short cut would not apply.
  target.applied_fingerprints = {legacy_import_fingerprint(sources)};
  const LegacyImportPlan plan = plan_of(sources, target);
  // Apart from the fingerprint and the flag, everything keeps its default. The source reports stay
  // at their defaults too, so the oversized routines file isn't even reported as rejected.
  LegacyImportPlan expected;
  expected.report.fingerprint = legacy_import_fingerprint(sources);
  expected.report.already_applied = true;
  EXPECT_EQ(plan, expected);
  EXPECT_TRUE(write_legacy_import_report(plan.report).find(R"("disposition":"alreadyApplied")") != std::string::npos);
}

// -- Byte bounds -------------------------------------------------------------------

// A row array of exactly `size` bytes: "[" and "]" around white space.
std::string padded_rows(std::size_t size) {
  // The size must be at least 2, one byte for each bracket. The result parses as an empty array at
  // any such length, so only the byte count can cause a rejection.
  std::string text(size, ' ');
  text.front() = '[';
  text.back() = ']';
  return text;
}

TEST(LegacyPlanner, RejectsASourceOverItsBoundAndAllWhenTogetherTooLarge) {
  // The texts are named variables because the sources only hold views; a temporary string would be
  // gone before the plan is made.
  const std::string at_bound = padded_rows(kMaxLegacySourceBytes);
  const std::string over_bound = padded_rows(kMaxLegacySourceBytes + 1);
  // The report still gives the full size of the text, although no rows were counted: one byte over
  // the bound is enough to reject the source.
  const LegacySourceReport over{O::Rejected, kMaxLegacySourceBytes + 1, 0, 0, 1, {{Skip::LimitExceeded, 1}}};

  const LegacyImportPlan bounded = plan_of({.agents = over_bound, .workspaces = at_bound, .chats = over_bound});
  EXPECT_EQ(bounded.report.agents, over);
  EXPECT_EQ(bounded.report.workspaces, (LegacySourceReport{O::Loaded, kMaxLegacySourceBytes, 0, 0, 0, {}}));
  // The chats source may be four times as large.
  EXPECT_EQ(bounded.report.chats.outcome, O::Loaded);

  // One byte short of the bound for all sources together. With the two bytes of "[]" the total is
  // one byte over, so the limit for the sum is tested and not that of a single source.
  const std::string huge = padded_rows(kMaxLegacySourcesBytes - 1);
  const LegacyImportPlan together = plan_of({.agents = "[]", .workspaces = "", .chats = huge});
  // Two bytes are far below the source's own bound, yet it is rejected: when the sum is too large,
  // no source with content is read.
  EXPECT_EQ(together.report.agents, (LegacySourceReport{O::Rejected, 2, 0, 0, 1, {{Skip::LimitExceeded, 1}}}));
  // An empty text is treated as nothing to import. Its report equals the default one, even while
  // the others are rejected.
  EXPECT_EQ(together.report.workspaces, LegacySourceReport{});
  EXPECT_EQ(together.report.chats,
            (LegacySourceReport{O::Rejected, kMaxLegacySourcesBytes - 1, 0, 0, 1, {{Skip::LimitExceeded, 1}}}));
}

// Rows are limited to 4,096 per source here. The text is built with one row too many and then
// shortened, so both halves of the test use the same rows.
TEST(LegacyPlanner, ASourceOfExactlyTheMostRowsIsLoaded) {
  std::string rows = "[";
  for (int n = 1; n <= 4'097; ++n) {
    if (n > 1) rows += ",";
    // Doubled braces are how fmt writes a single one, so a row reads {"id": "...", "name": "Agent
    // 1"}.
    rows += fmt::format(R"({{"id": "{}", "name": "Agent {}"}})", id(n), n);
  }
  rows += "]";
  // Cuts at the last ",{", which is where the last row begins, and closes the array again. This
  // leaves 4,096 rows.
  const std::string most = rows.substr(0, rows.rfind(",{")) + "]";
  const LegacyImportPlan loaded = plan_of({.agents = most});
  EXPECT_EQ(loaded.report.agents, (LegacySourceReport{O::Loaded, most.size(), 4'096, 4'096, 0, {}}));
  const LegacyImportPlan over = plan_of({.agents = rows});
  // One row too many rejects the source whole. The first 4,096 rows are not taken instead, and
  // none are reported as seen.
  EXPECT_EQ(over.report.agents, (LegacySourceReport{O::Rejected, rows.size(), 0, 0, 1, {{Skip::LimitExceeded, 1}}}));
  EXPECT_TRUE(over.agents.empty());
}

TEST(LegacyPlanner, ASourceOfTheWrongFormIsRejectedWhole) {
  // Agents must be a bare array, so an object around the list is refused even when the list is
  // empty. Workspaces may be wrapped in an object, but schema version 3 is refused where the good
  // folder's version 2 is accepted.
  const LegacyImportPlan plan = plan_of({.agents = R"({"agents": []})",
                                         .workspaces = R"({"schemaVersion": 3, "workspaces": []})"});
  EXPECT_EQ(plan.report.agents.reasons, (std::vector<LegacyReasonCount>{{Skip::InvalidShape, 1}}));
  EXPECT_EQ(plan.report.agents.outcome, O::Rejected);
  EXPECT_EQ(plan.report.workspaces.reasons, (std::vector<LegacyReasonCount>{{Skip::InvalidShape, 1}}));
  EXPECT_EQ(plan.report.workspaces.outcome, O::Rejected);
}

// -- Places ------------------------------------------------------------------------

TEST(LegacyPlanner, ImplicitPlacesAreSharedAndTakenBackWithTheirRow) {
  // "Lost" names two good paths before a relative one, so both must be withdrawn. "First" keeps
  // one place out of four entries: the remote ones are dropped without refusing the Agent, and the
  // trailing slash makes no second place. An empty defaultWorkspaceID is an unsafe path, not a
  // missing value.
  const std::string agents = fmt::format(R"([
    {{"id": "{}", "name": "Lost", "places": ["/srv/new", "~/also-new", "relative"]}},
    {{"id": "{}", "name": "First", "places": ["  ssh:box:/srv", "ssh-workspace:abc", "/srv/new", "/srv/new/"]}},
    {{"id": "{}", "name": "Second", "defaultWorkspaceID": "/srv/new"}},
    {{"id": "{}", "name": "Blank", "defaultWorkspaceID": ""}}
  ])", id(1), id(2), id(3), id(4));
  // The first three rows name the same new path and are all refused: for times in the wrong order,
  // for a plan that isn't a boolean, and for a repeated id. The last row has no owner, but its
  // places list still counts. The value "chat" as a workspace means no place.
  const std::string chats = fmt::format(R"([
    {{"id": "{}", "profileID": "{}", "places": ["/srv/chat-place"], "createdAt": "2024-01-02T00:00:00Z",
      "updatedAt": "2024-01-01T00:00:00Z"}},
    {{"id": "{}", "profileID": "{}", "places": ["/srv/chat-place"], "plan": "yes"}},
    {{"id": "{}", "profileID": "{}", "places": ["/srv/chat-place"]}},
    {{"id": "{}", "profileID": "{}", "workspaceID": "chat"}},
    {{"id": "{}", "profileID": "{}", "workspaceID": "/srv/new"}},
    {{"id": "{}", "places": ["/srv/chat-place"]}}
  ])", id(10), id(2), id(11), id(2), id(11), id(2), id(12), id(2), id(13), id(2), id(14));
  // The remote routine is planned without a place instead of being skipped; the local one creates
  // a place.
  const std::string routines = fmt::format(R"([
    {{"id": "{}", "agentID": "{}", "name": "Remote", "prompt": "p", "cadence": {{"kind": "interval", "seconds": 900}},
      "workspaceID": "ssh:box:/srv", "nextRunAt": "2030-01-01T00:00:00Z"}},
    {{"id": "{}", "agentID": "{}", "name": "Here", "prompt": "p", "cadence": {{"kind": "interval", "seconds": 900}},
      "workspaceID": "/srv/routine-place", "nextRunAt": "2030-01-01T00:00:00Z"}}
  ])", id(20), id(2), id(21), id(2));
  const LegacyImportPlan plan = plan_of({.agents = agents, .routines = routines, .chats = chats});
  expect_invariants(plan, empty_target());
  // The order shows how planning goes: places named by Agents first, then by routines, then by
  // chats. "/srv/chat-place" is there only because of the last chat, and "~/also-new" from the
  // refused Agent is gone.
  ASSERT_EQ(plan.places.size(), 3u);
  EXPECT_EQ(plan.places[0].path, "/srv/new");
  EXPECT_EQ(plan.places[1].path, "/srv/routine-place");
  EXPECT_EQ(plan.places[2].path, "/srv/chat-place");
  EXPECT_EQ(plan.report.implicit_place_count, 3u);
  // No workspaces source was given, so all three places are implicit ones.
  EXPECT_EQ(plan.report.workspaces.rows_imported, 0u);

  ASSERT_EQ(plan.agents.size(), 2u);
  // "/srv/new" was first named by the refused "Lost". That "First" and "Second" share one valid id
  // for it shows that withdrawing the place did not block the path.
  EXPECT_EQ(plan.agents[0].place_ids, std::vector{plan.places[0].id});
  EXPECT_EQ(plan.agents[1].place_ids, std::vector{plan.places[0].id});
  EXPECT_EQ(plan.report.agents.reasons, (std::vector<LegacyReasonCount>{{Skip::UnsafePath, 2}}));

  ASSERT_EQ(plan.routines.size(), 2u);
  EXPECT_EQ(plan.routines[0].place_id, std::nullopt);
  EXPECT_EQ(plan.routines[1].place_id, plan.places[1].id);

  // The chat refused at its last field keeps its id: the next row with the
  // same id is a repeat.
  ASSERT_EQ(plan.chats.size(), 3u);
  EXPECT_EQ(plan.chats[0].source_id, uuid(id(12)));
  EXPECT_TRUE(plan.chats[0].place_ids.empty());
  EXPECT_EQ(plan.chats[1].place_ids, std::vector{plan.places[0].id});
  EXPECT_EQ(plan.chats[2].place_ids, std::vector{plan.places[2].id});
  EXPECT_EQ(plan.report.chats.reasons,
            (std::vector<LegacyReasonCount>{
                {Skip::InvalidShape, 1}, {Skip::DuplicateSourceId, 1}, {Skip::InvalidTimestamp, 1}}));
}

TEST(LegacyPlanner, TheChatRefusedAtItsLastStepKeepsItsIdTaken) {
  // The first chat is well formed up to its plan, which is text where a boolean is needed, so it
  // is refused only after its id has been handled.
  const std::string chats = fmt::format(R"([
    {{"id": "{}", "plan": "yes"}},
    {{"id": "{}"}}
  ])", id(1), id(2));
  LegacyImportTarget target = empty_target();
  // The second chat's own id is taken; its first derived id would be free
  // had the refused chat not taken its id.
  target.chat_ids.insert(uuid(id(2)));
  const LegacyImportPlan plan = plan_of({.chats = chats}, target);
  ASSERT_EQ(plan.chats.size(), 1u);
  EXPECT_NE(plan.chats[0].id, uuid(id(1)));
  // The target holds this source id, so the chat can only be planned under a derived one.
  EXPECT_NE(plan.chats[0].id, uuid(id(2)));
}

// -- Agents and routines -----------------------------------------------------------

TEST(LegacyPlanner, AnAgentWhoseIdIsTakenGetsADerivedOne) {
  const std::string agents = fmt::format(R"([{{"id": "{}", "name": "Ada"}}])", kAda);
  LegacyImportTarget target = empty_target();
  target.agent_ids.insert(uuid(kAda));
  const LegacyImportSources sources{.agents = agents};
  const LegacyImportPlan plan = plan_of(sources, target);
  ASSERT_EQ(plan.agents.size(), 1u);
  // Starts as a copy of what the target holds. allocate_id adds each id it gives out, so this set
  // ends up holding the source id and the derived candidates.
  std::set<core::Uuid> taken = {uuid(kAda)};
  const core::Uuid ada = uuid(kAda);
  // The name an Agent id is derived from is the 16 raw bytes of its source id, not the
  // 36-character text. Using the text would give another id and fail the comparison.
  const std::string name(reinterpret_cast<const char*>(ada.bytes().data()), 16);
  EXPECT_EQ(plan.agents[0].id, allocate_id("agent", name, ada, legacy_import_fingerprint(sources), taken));
  EXPECT_EQ(plan.agents[0].source_id, ada);

  // Every candidate taken as well: the row is an id collision.
  for (std::size_t attempt = 1; attempt < kLegacyIdAttempts; ++attempt) {
    ASSERT_TRUE(allocate_id("agent", name, ada, legacy_import_fingerprint(sources), taken).has_value());
  }
  // The source id and the derived candidates are now taken, so the planner runs out of attempts
  // and skips the row instead of reusing an id.
  target.agent_ids = taken;
  const LegacyImportPlan collided = plan_of(sources, target);
  EXPECT_TRUE(collided.agents.empty());
  EXPECT_EQ(collided.report.agents.reasons, (std::vector<LegacyReasonCount>{{Skip::IdCollision, 1}}));
}

// The extra text goes in after the standard fields and must begin with a comma. It may repeat a
// key such as nextRunAt or prompt, in which case the later value takes effect, as the tests below
// rely on.
std::string routine_row(int n, std::string_view agent, std::string_view name, std::string_view extra = "") {
  return fmt::format(
      R"({{"id": "{}", "agentID": "{}", "name": "{}", "prompt": "Do it.", "cadence": {{"kind": "interval", "seconds": 3600}}, "nextRunAt": "2030-01-01T00:00:00Z"{}}})",
      id(n), agent, name, extra);
}

TEST(LegacyPlanner, RoutinesAreLimitedPerAgentAndNamedOncePerAgent) {
  const std::string agents =
      fmt::format(R"([{{"id": "{}", "name": "Ada"}}, {{"id": "{}", "name": "Bo"}}])", kAda, kBo);
  std::string routines = "[";
  // One more than the 20 routines an Agent may have, so "Routine 21" is the row that exceeds the
  // limit.
  for (int n = 1; n <= 21; ++n) routines += routine_row(n, kAda, fmt::format("Routine {}", n)) + ",";
  // Names are compared without case or surrounding space, so "daily" and "DAILY " repeat "Daily".
  // The comparison doesn't turn ß into ss, so "Straße" and "STRASSE" both stay. The last row
  // repeats an id, not a name.
  routines += routine_row(30, kBo, "Daily") + "," + routine_row(31, kBo, "daily") + "," +
              routine_row(32, kBo, "DAILY ") + "," + routine_row(33, id(99), "Orphan") + "," +
              routine_row(34, kBo, "Straße") + "," + routine_row(35, kBo, "STRASSE") + "," +
              routine_row(36, kBo, "Paused", R"(, "enabled": false, "nextRunAt": "2020-01-01T00:00:00Z")") + "," +
              routine_row(37, kBo, "Due", R"(, "nextRunAt": "2025-01-01T00:00:00Z")") + "," +
              routine_row(30, kBo, "Repeat") + "]";
  const LegacyImportPlan plan = plan_of({.agents = agents, .routines = routines});
  expect_invariants(plan, empty_target());
  std::vector<std::string> names;
  for (const auto& routine : plan.routines) names.push_back(routine.name);
  std::vector<std::string> expected;
  for (int n = 1; n <= 20; ++n) expected.push_back(fmt::format("Routine {}", n));
  for (std::string_view name : {"Daily", "Straße", "STRASSE", "Paused", "Due"}) expected.emplace_back(name);
  EXPECT_EQ(names, expected);
  // A repeated name is counted under the same reason as a repeated id: two names and one id make
  // 3.
  EXPECT_EQ(plan.report.routines.reasons,
            (std::vector<LegacyReasonCount>{
                {Skip::DuplicateSourceId, 3}, {Skip::LimitExceeded, 1}, {Skip::MissingOwner, 1}}));
  // Only the enabled routine already due at "now" is switched off and counted.
  EXPECT_EQ(plan.report.overdue_routines_paused, 1u);
  // The last routine is "Due", which was enabled in its row and switched off by the planner. The
  // one before it is "Paused", which was disabled in its row and so isn't counted as overdue.
  EXPECT_FALSE(plan.routines.back().enabled);
  EXPECT_FALSE(plan.routines[plan.routines.size() - 2].enabled);
  EXPECT_TRUE(plan.routines.front().enabled);
}

TEST(LegacyPlanner, RoutineTimesMustAgree) {
  const std::string agents = fmt::format(R"([{{"id": "{}", "name": "Ada"}}])", kAda);
  // Each entry is appended to an otherwise valid row, so it is the only possible cause of the
  // result. Neither the next nor the last run may lie before the creation, and a last thread needs
  // a last run time and an id that isn't nil. "Agent" fails because enum values are matched with
  // their case.
  const std::pair<std::string_view, std::optional<Skip>> cases[] = {
      {R"(, "createdAt": "2024-01-02T00:00:00Z", "nextRunAt": "2024-01-01T00:00:00Z")", Skip::InvalidTimestamp},
      {R"(, "createdAt": "2024-01-02T00:00:00Z", "lastRunAt": "2024-01-01T00:00:00Z")", Skip::InvalidTimestamp},
      {R"(, "lastRunThreadID": "44444444-4444-4444-8444-444444444444")", Skip::InvalidTimestamp},
      {R"(, "lastRunThreadID": "00000000-0000-0000-0000-000000000000", "lastRunAt": "2024-01-01T00:00:00Z")",
       Skip::InvalidId},
      {R"(, "lastRunThreadID": "44444444-4444-4444-8444-444444444444", "lastRunAt": "2024-01-01T00:00:00Z")",
       std::nullopt},
      {R"(, "author": "Agent")", Skip::UnknownEnum},
      {R"(, "prompt": "  ")", Skip::InvalidShape},
      {R"(, "enabled": "no")", Skip::InvalidShape},
  };
  for (const auto& [extra, reason] : cases) {
    const std::string routines = "[" + routine_row(1, kAda, "R", extra) + "]";
    const LegacyImportPlan plan = plan_of({.agents = agents, .routines = routines});
    if (reason) {
      // Exactly one reason with a count of 1: a row with two faults must not be counted twice.
      EXPECT_EQ(plan.report.routines.reasons, (std::vector<LegacyReasonCount>{{*reason, 1}})) << extra;
    } else {
      EXPECT_EQ(plan.routines.size(), 1u) << extra;
    }
  }
}

// -- Chats -------------------------------------------------------------------------

TEST(LegacyPlanner, ChatsNameOnlyPlannedAgentsAndRoutines) {
  const std::string agents = fmt::format(R"([{{"id": "{}", "name": "Ada"}}])", kAda);
  // The second routine is refused for its unknown cadence kind. It exists in the file but not in
  // the plan, which is what the second chat needs.
  const std::string routines = "[" + routine_row(1, kAda, "Good") + "," +
                               routine_row(2, kAda, "Bad", R"(, "cadence": {"kind": "cron"})") + "]";
  const std::string many_items = "[" + std::string(10'000 * 3 - 1, ' ') + "]";
  std::string ten_thousand = "[";
  // Writes 10,001 items, one above kMaxLegacyChatItems. The first goes in without a comma.
  for (int n = 0; n < 10'001; ++n) ten_thousand += n == 0 ? "0" : ",0";
  ten_thousand += "]";
  // Only the first chat is planned. The others fail, in order, for a refused routine, an unknown
  // owner, an owner id that is a number, null items, too many items, an unknown status and an
  // unknown mode.
  const std::string chats = fmt::format(R"([
    {{"id": "{}", "routineID": "{}"}},
    {{"id": "{}", "routineID": "{}"}},
    {{"id": "{}", "profileID": "{}"}},
    {{"id": "{}", "profileID": 5}},
    {{"id": "{}", "items": null}},
    {{"id": "{}", "items": {}}},
    {{"id": "{}", "status": "done"}},
    {{"id": "{}", "mode": "yolo"}}
  ])", id(10), id(1), id(11), id(2), id(12), id(99), id(13), id(14), id(15), ten_thousand, id(16), id(17));
  const LegacyImportPlan plan = plan_of({.agents = agents, .routines = routines, .chats = chats});
  expect_invariants(plan, empty_target());
  ASSERT_EQ(plan.chats.size(), 1u);
  EXPECT_EQ(plan.chats[0].routine_id, plan.routines[0].id);
  // The chat's routine belongs to Ada, but the chat names no owner itself, and none is filled in
  // from the routine.
  EXPECT_EQ(plan.chats[0].owner_source_id, std::nullopt);
  EXPECT_EQ(plan.report.chats.reasons, (std::vector<LegacyReasonCount>{{Skip::InvalidShape, 2},
                                                                       {Skip::UnknownEnum, 2},
                                                                       {Skip::LimitExceeded, 1},
                                                                       {Skip::MissingOwner, 1},
                                                                       {Skip::MissingRoutine, 1}}));
}

// -- Against a real database ---------------------------------------------------------

LegacyImportTarget target_from(const persistence::LegacyImportTargetSnapshot& snapshot) {
  // The values are positional, so they must follow the order of the target's fields. The clock is
  // fixed to kNow to keep the plan independent of the day the test runs.
  return {snapshot.agent_ids, snapshot.place_ids,         snapshot.routine_ids,
          snapshot.chat_ids,  snapshot.receipt_fingerprints, kNow};
}

TEST(LegacyPlanner, PlansAroundWhatAMainDatabaseHoldsAndKnowsItsOwnReceipt) {
  vz::testing::TempDir dir;
  // Declared before the service and after the directory. Locals are destroyed in reverse order, so
  // the service goes first, while its pool and its folder still exist.
  core::BlockingPool pool{1};
  auto service = persistence::PersistenceService::open(dir / "velmora-zenth.sqlite3", pool);
  ASSERT_TRUE(service.has_value());
  ProfileFolder folder;
  const LegacyImportSources sources = good_folder(folder).sources();
  const std::string fingerprint = legacy_import_fingerprint(sources);

  // An earlier import recorded a place under the id the code folder would get.
  std::set<core::Uuid> fresh;
  // Computed with the same inputs the planner uses, on an empty set, so this is the id the place
  // would get if nothing were taken.
  const core::Uuid first_choice = allocate_id("workspace", "/Users/ana/code", std::nullopt, fingerprint, fresh).value();
  persistence::LegacyImportApplication earlier;
  // Sixty-four lower-case hex digits, because this receipt comes back in the snapshot and a
  // fingerprint of another form would make the planner refuse the whole target.
  earlier.fingerprint = std::string(64, 'b');
  earlier.report_json = "{}";
  // The label alone is enough to occupy the id: the snapshot lists it among the place ids,
  // although no plan of these sources has been applied.
  earlier.place_labels.push_back({first_choice, "Code"});
  ASSERT_TRUE(persistence::apply_legacy_import(service->database(), std::move(earlier)).has_value());

  auto snapshot = persistence::legacy_import_target_snapshot(service->database());
  ASSERT_TRUE(snapshot.has_value());
  const LegacyImportTarget target = target_from(*snapshot);
  const LegacyImportPlan plan = plan_of(sources, target);
  expect_invariants(plan, target);
  ASSERT_FALSE(plan.places.empty());
  EXPECT_EQ(plan.places[0].path, "/Users/ana/code");
  // The taken id forces the next candidate. The earlier receipt has another fingerprint, so these
  // sources still count as new.
  EXPECT_NE(plan.places[0].id, first_choice);
  EXPECT_FALSE(plan.report.already_applied);

  // Once a receipt of these sources is in the database, planning them again
  // says so and plans nothing.
  persistence::LegacyImportApplication applied;
  applied.fingerprint = fingerprint;
  applied.report_json = write_legacy_import_report(plan.report);
  ASSERT_TRUE(persistence::apply_legacy_import(service->database(), std::move(applied)).has_value());
  // The snapshot is taken again because the earlier one was read before this receipt existed and
  // would lead to a full plan.
  const LegacyImportPlan again =
      plan_of(sources, target_from(persistence::legacy_import_target_snapshot(service->database()).value()));
  EXPECT_TRUE(again.report.already_applied);
  EXPECT_TRUE(again.places.empty() && again.agents.empty() && again.routines.empty() && again.chats.empty());
}

}  // namespace
}  // namespace vz::import
