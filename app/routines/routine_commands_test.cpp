// The routine commands as the window calls them: the program's dispatcher
// over the services the setup step builds, on a real main database file and
// a manual clock. Every refusal is checked to leave the stored routines as
// they were.

#include <gtest/gtest.h>

#include "account/account_module.hpp"
#include "account/session/entitled_command.hpp"
#include "account/session/signed_in_session.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/command_calls.hpp"
#include "app/test_support/signed_out.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/commands/chat_module.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/log.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "routines/commands/routines_module.hpp"
#include "routines/routine_service.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/worktrees/worktree_lanes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::routine_command_tests {
namespace {

constexpr std::int64_t kNow = 1'717'243'200'000;  // 2024-06-01 12:00:00 UTC

using testing::SignedOut;

// The error object of a routine command; whole objects are compared, so the code and the sentence
// both count.
core::Json failure(std::string_view code, std::string_view message) {
  return core::Json{{"code", std::string(code)}, {"message", std::string(message)}};
}

const core::Json kInvalid = failure("invalid_request", "The routine request is invalid.");
const core::Json kNewer = failure("unsupported_schema", "This state was written by a newer Velmora build.");
const core::Json kConflict = failure("routine_conflict", "These routines changed. Reload them before trying again.");
// Only the code of this one is compared in the table below; the sentence is not checked there.
const core::Json kUnreadable = failure("invalid_request", "The request could not be read.");

const std::string kNil = "00000000-0000-0000-0000-000000000000";

// The default of 3'600 seconds is an hour, long enough to be accepted. No workspace is named;
// tests that need one add the key themselves.
core::Json interval_draft(std::string name, double seconds = 3'600) {
  return core::Json{{"name", std::move(name)},
                    {"prompt", "Sum up the inbox."},
                    {"cadence", {{"kind", "interval"}, {"seconds", seconds}}}};
}

// Each test gets its own folder, database, state and dispatcher; only the manual clock is shared
// between tests. Nothing here moves that clock, so run times can be compared exactly.
class RoutineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    // No zone: interval routines work, clock times cannot be resolved.
    services_ = testing::publish_test_services(state_, std::move(*database), dir_.path(), [](AppModules& modules) {
      // Replaces the routine service before the modules are published. The persistence, chat
      // runtime and grant fence still come from the built modules, so the new service works on the
      // same data as the other commands.
      modules.routines->routines = std::make_shared<routines::RoutineService>(routines::RoutineServiceParts{
          .persistence = modules.persistence,
          .calendar = std::make_shared<domain::ZonedRoutineCalendar>(domain::ZonedRoutineCalendar::without_zone()),
          .clock = std::make_shared<domain::CoreRoutineClock>(*kClock),
          .chat_runtime = modules.chat->chat,
          .grant_fence = modules.terminals->manual_worktrees->grant_fence(),
      });
    });
    ASSERT_NE(services_, nullptr);
    // The sink holds `this` and appends to log_, so it must be removed before the fixture is
    // destroyed.
    core::set_log_sink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    // The sink goes first, so nothing logged while the runtime stops reaches log_.
    core::set_log_sink({});
    state_.stop_runtime();
  }

  // As the page reads it: a reply written as text is read back.
  shell::CommandReply call(std::string command, core::Json request, std::string label = "main") {
    // The dispatcher gets the arguments as text, with the request under the "request" key, as the
    // page sends them.
    core::Json arguments{{"request", std::move(request)}};
    shell::CommandReply reply =
        testing::call_command(dispatcher_, std::move(command), arguments.dump(), std::move(label));
    // A refusal is returned as it is, so tests can compare its error object directly. Only a
    // success goes through the bridge encoding, whose "ok" member holds the value.
    if (!reply) return reply;
    return core::Json::parse(shell::encode_bridge_reply(reply))["ok"];
  }
  // For calls that must succeed. A refusal is recorded as a test failure and gives null, so the
  // caller carries on; the error is read only in that case.
  core::Json ok(std::string command, core::Json request) {
    auto reply = call(std::move(command), std::move(request));
    EXPECT_TRUE(reply.has_value()) << reply.error().dump();
    return reply.value_or(core::Json());
  }
  // Creates an Agent through its own command and returns the id. The engine matters: "codex" may
  // own routines, while "gemini" is refused in the table below.
  std::string agent(std::string name, std::string engine = "codex") {
    return ok("create_agent", {{"supportedSchemaVersion", 1},
                               {"name", std::move(name)},
                               {"engine", std::move(engine)},
                               {"purpose", ""},
                               {"confirmedByBuilder", true}})["id"];
  }
  core::Json list() { return ok("list_routines", {{"supportedSchemaVersion", 1}}); }
  // Fetches the list anew on every call. Creating a routine changes its Agent's revision, so a
  // write needs the value read after the last one.
  std::string revision(const std::string& agent_id) {
    const core::Json listed = list();
    for (const core::Json& entry : listed["agentRevisions"]) {
      if (entry["agentId"] == agent_id) return entry["revision"];
    }
    // An Agent missing from the list fails the test, and the empty string returned does not pass
    // for a revision.
    ADD_FAILURE() << "no revision for " << agent_id;
    return {};
  }
  // Builds a request with the Agent's current revision, for creations that should succeed. The
  // refusal test has its own builder that takes the revision as given.
  core::Json create(const std::string& agent_id, core::Json draft) {
    return core::Json{{"supportedSchemaVersion", 1},
                      {"agentId", agent_id},
                      {"expectedRevision", revision(agent_id)},
                      {"draft", std::move(draft)}};
  }
  // Joins the payloads of all stored routines into one text, so that comparing two results shows
  // an added, removed or changed routine. group_concat gives NULL over no rows, which COALESCE
  // turns into an empty text.
  std::string rows() {
    auto guard = services_->persistence.database().lock();
    return persistence::testing::text_scalar(
        **guard, "SELECT COALESCE(group_concat(CAST(payload AS TEXT), char(10)), '') FROM agent_routines");
  }
  // Looks for the event anywhere in a line. The lines pile up from SetUp on and are not cleared,
  // so a true answer means it was logged at some point in this test.
  bool logged(std::string_view event) {
    for (const std::string& line : log_) {
      if (line.find(event) != std::string::npos) return true;
    }
    return false;
  }

  // Given to both the application state and the routine service, so they agree on the time.
  inline static const std::shared_ptr<core::ManualClock> kClock = std::make_shared<core::ManualClock>(kNow);
  vz::testing::TempDir dir_;
  AppState state_{AppStateOptions{.clock = kClock}};
  // Declared after state_, which it is built on, and so destroyed before it.
  commands::Dispatcher dispatcher_{state_};
  std::shared_ptr<AppModules> services_;
  std::vector<std::string> log_;
};

TEST_F(RoutineCommands, ListCreateUpdateAndPause) {
  const core::Json empty = list();
  // Compared as text, so the order of the keys is part of what is checked.
  EXPECT_EQ(empty.dump(), R"({"schemaVersion":1,"routines":[],"agentRevisions":[],)"
                          R"("runNowAvailability":{"available":true,"reason":""}})");

  const std::string ada = agent("Ada");
  const std::string bo = agent("Bo");
  // Read before Ada's routine is created, to show below that a write for one Agent leaves
  // another's revision alone.
  const std::string bo_revision = revision(bo);
  const core::Json created = ok("create_routine", create(ada, interval_draft("Digest")));
  EXPECT_TRUE(logged("routine.created"));
  ASSERT_EQ(created["routines"].size(), 1u);
  const core::Json routine = created["routines"][0];
  EXPECT_EQ(routine["agentId"], ada);
  // One interval after now: 3'600 seconds are 3'600'000 ms, giving 1'717'246'800'000, or 13:00
  // UTC.
  EXPECT_EQ(routine["nextRunAtUnixMs"], kNow + 3'600'000);
  for (const core::Json& entry : created["agentRevisions"]) {
    if (entry["agentId"] == bo) EXPECT_EQ(entry["revision"], bo_revision);
    // The reply already carries the revision that follows the write; a fresh list gives the same
    // one.
    if (entry["agentId"] == ada) EXPECT_EQ(entry["revision"], revision(ada));
  }
  // Listing is a read any surface may make.
  EXPECT_EQ(call("list_routines", {{"supportedSchemaVersion", 1}}, "browser-pane").value_or(core::Json()), list());

  const std::string id = routine["id"];
  core::Json update = interval_draft("Morning digest");
  // The revision is fetched again because the creation above changed it; the pause below does the
  // same after this update.
  const core::Json updated = ok("update_routine", {{"supportedSchemaVersion", 1},
                                                   {"agentId", ada},
                                                   {"routineId", id},
                                                   {"expectedRevision", revision(ada)},
                                                   {"update", update}});
  EXPECT_EQ(updated["routines"][0]["name"], "Morning digest");
  EXPECT_TRUE(logged("routine.updated"));
  const core::Json paused = ok("set_routine_enabled", {{"supportedSchemaVersion", 1},
                                                       {"agentId", ada},
                                                       {"routineId", id},
                                                       {"enabled", false},
                                                       {"expectedRevision", revision(ada)}});
  EXPECT_EQ(paused["routines"][0]["enabled"], false);
  EXPECT_TRUE(logged("routine.enabled_changed"));
}

// The set-up builds one Agent for each limit, a revision that has gone stale and a workspace that
// has been removed. The table then sends one bad request at a time and compares the stored rows
// after each.
TEST_F(RoutineCommands, EveryRefusalOfTheTable) {
  const std::string ada = agent("Ada");
  const std::string gem = agent("Gem", "gemini");
  const std::string full = agent("Full");
  // Twenty routines bring this Agent to its limit, so the 21st in the table is refused.
  for (int i = 0; i < 20; ++i) ok("create_routine", create(full, interval_draft("Routine " + std::to_string(i))));
  const core::Json first = ok("create_routine", create(ada, interval_draft("Café Report")));
  std::string routine_id;
  // Searched by name instead of taking the first entry, since twenty routines of another Agent
  // exist by now.
  for (const core::Json& routine : first["routines"]) {
    if (routine["name"] == "Café Report") routine_id = routine["id"];
  }
  ASSERT_FALSE(routine_id.empty());
  // Valid when read, and made stale by the creation on the next line. The revision read after that
  // is the one the table treats as current.
  const std::string stale = revision(ada);
  ok("create_routine", create(ada, interval_draft("Other")));
  const std::string current = revision(ada);
  // The same characters in upper case, so the length stays right and only the case is wrong.
  std::string upper = current;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A workspace that was removed.
  std::filesystem::create_directories(dir_ / "home" / "gone");
  const core::Uuid removed = core::Uuid::v4();
  {
    // Adopting the workspace and then deleting its row leaves a well-formed id that no longer
    // belongs to any workspace, while its folder still exists.
    auto adopted = persistence::adopt_workspace(services_->persistence.database(), removed,
                                                std::filesystem::canonical(dir_ / "home" / "gone"),
                                                std::filesystem::canonical(dir_ / "home"), persistence::XdgHomes{});
    ASSERT_TRUE(adopted.has_value());
    // Released at the end of this block, before rows() asks for the same lock.
    auto guard = services_->persistence.database().lock();
    persistence::testing::exec(**guard, "DELETE FROM workspaces WHERE id = '" + removed.to_string() + "'");
  }
  // Taken once all seeding is done; a creation after this point would make every comparison in the
  // loop fail.
  const std::string before = rows();

  // Unlike create(), this takes the revision from the caller, so a case can send a stale or
  // malformed one.
  const auto create_with = [&](std::string agent_id, std::string revision, core::Json draft) {
    return core::Json{{"supportedSchemaVersion", 1},
                      {"agentId", std::move(agent_id)},
                      {"expectedRevision", std::move(revision)},
                      {"draft", std::move(draft)}};
  };
  // The request always names Ada; only the routine, the revision and the new content vary.
  const auto update_with = [&](std::string routine, std::string revision, core::Json update) {
    return core::Json{{"supportedSchemaVersion", 1},
                      {"agentId", ada},
                      {"routineId", std::move(routine)},
                      {"expectedRevision", std::move(revision)},
                      {"update", std::move(update)}};
  };
  const auto enable_with = [&](std::string agent_id, std::string routine, std::string revision) {
    return core::Json{{"supportedSchemaVersion", 1},
                      {"agentId", std::move(agent_id)},
                      {"routineId", std::move(routine)},
                      {"enabled", false},
                      {"expectedRevision", std::move(revision)}};
  };
  // Takes the request by value, so the change to one key stays within the case that asks for it.
  const auto with = [](core::Json request, const char* key, core::Json value) {
    request[key] = std::move(value);
    return request;
  };
  core::Json pinned = interval_draft("Pinned");
  pinned["workspaceId"] = removed.to_string();
  // Asks for nine o'clock with no weekdays given. The fixture's calendar has no zone, so the time
  // cannot be resolved.
  core::Json clock = interval_draft("At nine");
  clock["cadence"] = {{"kind", "clock"}, {"hour", 9}, {"minute", 0}, {"weekdays", nullptr}};

  // `label` is the calling surface, and an empty message in `answer` means that only the code is
  // compared. Some cases show more than their name: schema 2 with the revision "bad" is answered
  // as a newer schema, so the version is checked before the revision. The name " cafe REPORT "
  // counts as a duplicate of "Café Report", so outer spaces, case and accents make no difference.
  const struct {
    const char* what;
    const char* command;
    core::Json request;
    std::string label;
    core::Json answer;
  } cases[] = {
      {"an unknown key", "create_routine", with(create_with(ada, current, interval_draft("X")), "extra", 1), "main",
       kUnreadable},
      {"a malformed agent id", "create_routine", create_with("not-a-uuid", current, interval_draft("X")), "main",
       kUnreadable},
      {"another surface", "create_routine", create_with(ada, current, interval_draft("X")), "browser-pane",
       failure("invalid_request", "This request is not allowed from this surface.")},
      {"list in a newer schema", "list_routines", {{"supportedSchemaVersion", 2}}, "main", kNewer},
      {"list in schema 0", "list_routines", {{"supportedSchemaVersion", 0}}, "main", kNewer},
      {"create in a newer schema", "create_routine",
       with(create_with(ada, "bad", interval_draft("X")), "supportedSchemaVersion", 2), "main", kNewer},
      {"a revision of 63 characters", "create_routine", create_with(ada, current.substr(1), interval_draft("X")),
       "main", kInvalid},
      {"a revision of 65 characters", "create_routine", create_with(ada, current + "a", interval_draft("X")), "main",
       kInvalid},
      {"an upper-case revision", "create_routine", create_with(ada, upper, interval_draft("X")), "main", kInvalid},
      {"a nil Agent", "create_routine", create_with(kNil, current, interval_draft("X")), "main", kInvalid},
      {"a nil routine to update", "update_routine", update_with(kNil, current, interval_draft("X")), "main", kInvalid},
      {"a nil routine to pause", "set_routine_enabled", enable_with(ada, kNil, current), "main", kInvalid},
      {"an Agent that is gone", "create_routine",
       create_with(core::Uuid::v4().to_string(), current, interval_draft("X")), "main",
       failure("invalid_request", "The agent no longer exists.")},
      {"an Agent that cannot chat", "create_routine", create_with(gem, current, interval_draft("X")), "main",
       failure("invalid_request", "Only a chat-capable agent can own a routine.")},
      {"a removed workspace", "create_routine", create_with(ada, current, pinned), "main",
       failure("invalid_request", "The workspace does not exist.")},
      {"a stale revision", "create_routine", create_with(ada, stale, interval_draft("X")), "main", kConflict},
      {"a stale revision to pause", "set_routine_enabled", enable_with(ada, routine_id, stale), "main", kConflict},
      {"a duplicate name", "create_routine", create_with(ada, current, interval_draft(" cafe REPORT ")), "main",
       failure("routine_duplicate_name", "This agent already has a routine with that name.")},
      {"a 21st routine", "create_routine", create_with(full, revision(full), interval_draft("X")), "main",
       failure("routine_limit", "This agent already has 20 routines. Pause or remove one first.")},
      {"no such routine", "update_routine", update_with(core::Uuid::v4().to_string(), current, interval_draft("X")),
       "main", failure("routine_not_found", "That routine no longer exists.")},
      {"another Agent's routine", "set_routine_enabled", enable_with(full, routine_id, revision(full)), "main",
       failure("routine_not_found", "That routine no longer exists.")},
      {"a blank name", "create_routine", create_with(ada, current, interval_draft("  ")), "main",
       failure("invalid_request", "Routine names must be 1 to 160 visible characters.")},
      {"an interval too short", "create_routine", create_with(ada, current, interval_draft("Fast", 60)), "main",
       failure("invalid_request", "")},
      {"a clock time without a calendar", "create_routine", create_with(ada, current, clock), "main",
       failure("routine_calendar_unavailable", "Velmora could not resolve that time in the local calendar.")},
  };
  for (const auto& c : cases) {
    // Names the case in any failure below, since all cases share the same lines.
    SCOPED_TRACE(c.what);
    auto reply = call(c.command, c.request, c.label);
    // Stops the test when a request is accepted, because the lines below read the error, which a
    // success does not have.
    ASSERT_FALSE(reply.has_value()) << reply->dump();
    if (c.answer == kUnreadable || c.answer["message"] == "") {
      EXPECT_EQ(reply.error()["code"], c.answer["code"]);
    } else {
      EXPECT_EQ(reply.error(), c.answer);
    }
    // Compared after each case and not once at the end, so a stray write is reported with the
    // request that made it.
    EXPECT_EQ(rows(), before);
  }
  // No update or pause has succeeded in this test, so neither event may appear. The creation event
  // is not checked, as the seeding logged it.
  EXPECT_FALSE(logged("routine.updated"));
  EXPECT_FALSE(logged("routine.enabled_changed"));

  // The account module and the registered session each hold the sign-in service, so both are given
  // the signed-out one.
  services_->account->sign_in = std::make_shared<SignedOut>();
  state_.registered<account::SignedInSession>()->sign_in = services_->account->sign_in;
  // The refusals left the revision current, so this request is valid apart from the missing
  // sign-in, which alone explains the answer.
  EXPECT_EQ(call("create_routine", create_with(ada, current, interval_draft("X"))),
            std::unexpected(failure("auth_required", "Sign in to continue.")));
  EXPECT_EQ(rows(), before);
}

}  // namespace
}  // namespace vz::app::routine_command_tests
