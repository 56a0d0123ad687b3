// Workspace launches: the seats' plan as pure functions, and the launch
// command over the setup step's services with real shells.

#include <set>

#include "account/account_module.hpp"
#include "account/session/authenticated_resources.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/commands/workspace_launch_plan.hpp"
#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

// --- the plan

struct SeatCase {
  // Printed with each failed expectation, since all cases share one loop.
  std::string name;
  domain::AgentEngine engine;
  // The seat's own text: a prompt for an agent, a command for a plain terminal. The task below is
  // shared by the whole launch.
  std::optional<std::string> startup;
  std::string task;
  // The expected results; nullopt means that the plan must leave the value out, not set it to an
  // empty string.
  std::optional<std::string> prompt;
  std::optional<std::string> title;
};

TEST(WorkspaceLaunchPlan, PromptsAndTitlesFollowTheSeatAndTheSharedTask) {
  // Ninety characters is past the title limit of eighty, so the title becomes 77 characters and an
  // ellipsis while the prompt keeps all ninety.
  const std::string long_line(90, 'w');
  // With both texts an agent's prompt is its own text, then " Task: ", then the shared task, but
  // its title comes from the first line of the shared task alone. Blank text counts as absent: "
  // " with an empty task gives neither prompt nor title.
  const std::vector<SeatCase> cases = {
      {"agent with both", domain::AgentEngine::Codex, "Review it", "Ship the fix\nsoon",
       "Review it Task: Ship the fix\nsoon", "Ship the fix"},
      {"agent with its own only", domain::AgentEngine::Codex, "  Write tests\nthen stop ", "", "Write tests\nthen stop",
       "Write tests"},
      {"agent with the shared only", domain::AgentEngine::Gemini, std::nullopt, " Ship ", "Ship", "Ship"},
      {"agent with neither", domain::AgentEngine::Amp, "  ", "", std::nullopt, std::nullopt},
      {"shell ignores the shared task", domain::AgentEngine::Terminal, "make test", "Ship the fix", "make test",
       "make test"},
      {"shell without its own", domain::AgentEngine::Terminal, std::nullopt, "Ship the fix", std::nullopt,
       std::nullopt},
      {"long title shortened", domain::AgentEngine::Terminal, long_line, "", long_line, std::string(77, 'w') + "…"},
  };
  for (const SeatCase& c : cases) {
    // One seat per case keeps the result at index 0. The label stays unset because the label rules
    // have their own test.
    auto slots = resolve_workspace_launch({LaunchWorkspaceSeatRequest{c.engine, c.startup, std::nullopt}}, c.task);
    ASSERT_TRUE(slots.has_value()) << c.name;
    EXPECT_EQ((*slots)[0].prompt, c.prompt) << c.name;
    EXPECT_EQ((*slots)[0].work_title, c.title) << c.name;
    EXPECT_EQ((*slots)[0].display_name, engine_display_name(c.engine)) << c.name;
  }
}

TEST(WorkspaceLaunchPlan, ShortenKeepsEightyCharactersAndTrimsBeforeTheEllipsis) {
  std::string eighty;
  // Each é takes two bytes in UTF-8, so a limit counted in bytes would cut this text at half its
  // allowed length.
  for (int i = 0; i < 80; ++i) eighty += "é";
  EXPECT_EQ(shorten(eighty), eighty) << "160 bytes, 80 characters";
  std::string shortened;
  for (int i = 0; i < 77; ++i) shortened += "é";
  // 81 characters is one too many: 77 are kept and the ellipsis is added, so a character is never
  // split between its bytes.
  EXPECT_EQ(shorten(eighty + "é"), shortened + "…");
  // The text has 88 characters. The first 77 are the 76 a's and one space; that space is trimmed,
  // so the ellipsis follows the last a directly.
  EXPECT_EQ(shorten(std::string(76, 'a') + "  " + std::string(10, 'b')), std::string(76, 'a') + "…");
  // Only the first line can give a title. Here it is blank, and the text on the second line is not
  // used in its place.
  EXPECT_EQ(derive_work_title(" \r\n second"), std::nullopt);
  EXPECT_EQ(engine_display_name(domain::AgentEngine::Muse), "Muse Code");
}

TEST(WorkspaceLaunchPlan, LabelsAreTrimmedAndCheckedInCharacters) {
  // Plans a single shell seat that differs only in its label, with an empty shared task, and
  // returns the whole result so that refusals can be checked too.
  auto labelled = [](std::string label) {
    return resolve_workspace_launch({LaunchWorkspaceSeatRequest{domain::AgentEngine::Terminal, std::nullopt, label}},
                                    "");
  };
  EXPECT_EQ(labelled(std::string(32, 'x'))->front().role_label, std::string(32, 'x'));
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "é";
    return s;
  }();
  EXPECT_EQ(labelled(wide)->front().role_label, wide) << "64 bytes, 32 characters";
  // The 33rd character is refused, not cut off: labels are validated where titles are shortened.
  EXPECT_FALSE(labelled(wide + "é").has_value());
  EXPECT_FALSE(labelled("two\nlines").has_value());
  // A label of spaces trims to nothing and is treated as no label, so it is no error.
  EXPECT_EQ(labelled("  ")->front().role_label, std::nullopt);
  // A tab inside a label is kept, unlike the line break refused above.
  EXPECT_EQ(labelled("a\tb")->front().role_label, "a\tb");
}

struct LaunchRefusalCase {
  std::string name;
  // Edits a request that is valid before the call, so a refusal can be traced to this one change.
  std::function<void(LaunchWorkspaceTerminalsRequest&)> change;
  bool refused;
};

TEST(LaunchRequest, ValidateRefusesEveryBrokenRuleWithOneSentence) {
  // Builds a shell seat from its two optional texts. The cases that use it capture it by
  // reference, which holds because it outlives the loop below.
  const auto seat = [](std::optional<std::string> startup, std::optional<std::string> label) {
    return LaunchWorkspaceSeatRequest{domain::AgentEngine::Terminal, std::move(startup), std::move(label)};
  };
  // Limits are tested from both sides where they matter: six seats pass and seven fail, 8192
  // characters of task pass and 8193 fail. Tabs and line feeds are allowed in a task, while a
  // carriage return, an escape or a C1 control such as U+0085 is refused.
  const std::vector<LaunchRefusalCase> cases = {
      {"valid", [](auto&) {}, false},
      {"not confirmed", [](auto& r) { r.confirmed_by_builder = false; }, true},
      {"nil workspace", [](auto& r) { r.workspace_id = core::Uuid{}; }, true},
      {"nil request id", [](auto& r) { r.request_id = core::Uuid{}; }, true},
      {"no seats", [](auto& r) { r.seats.clear(); }, true},
      {"six seats", [&](auto& r) { r.seats.assign(6, seat(std::nullopt, std::nullopt)); }, false},
      {"seven seats", [&](auto& r) { r.seats.assign(7, seat(std::nullopt, std::nullopt)); }, true},
      {"columns 1", [](auto& r) { r.columns = 1; }, true},
      {"columns 2 rows 1",
       [](auto& r) {
         // Two columns by one row is accepted while one column is refused, so the lower bounds of
         // the two sizes differ.
         r.columns = 2;
         r.rows = 1;
       },
       false},
      {"rows 32768", [](auto& r) { r.rows = 32768; }, true},
      {"task at the limit", [](auto& r) { r.task = std::string(8192, 't'); }, false},
      {"task past the limit", [](auto& r) { r.task = std::string(8193, 't'); }, true},
      {"task with a carriage return", [](auto& r) { r.task = "a\rb"; }, true},
      {"task with tabs and lines", [](auto& r) { r.task = "a\tb\nc"; }, false},
      {"startup with an escape", [&](auto& r) { r.seats = {seat("a\x1b[2J", std::nullopt)}; }, true},
      {"startup with a C1 control", [&](auto& r) { r.seats = {seat("a\u0085b", std::nullopt)}; }, true},
      {"label of 33", [&](auto& r) { r.seats = {seat(std::nullopt, std::string(33, 'l'))}; }, true},
      {"empty label", [&](auto& r) { r.seats = {seat(std::nullopt, "")}; }, false},
  };
  for (const LaunchRefusalCase& c : cases) {
    // Built anew for each case, so one case's change cannot reach the next.
    LaunchWorkspaceTerminalsRequest request{.workspace_id = core::Uuid::v4(),
                                            .request_id = core::Uuid::v4(),
                                            .seats = {seat("make", "Builder")},
                                            .task = "",
                                            .columns = 80,
                                            .rows = 24,
                                            .confirmed_by_builder = true};
    c.change(request);
    // The result is empty for a valid request and holds the error otherwise, hence the comparison
    // of has_value() with the refused flag.
    const auto refusal = launch_request_refusal(request);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name;
    if (refusal) {
      // The sentence is the same for each broken rule, so it does not tell the caller which one
      // failed.
      EXPECT_EQ(refusal->message, "The workspace session launch request is invalid.") << c.name;
    }
  }
}

TEST(LaunchRequest, SeatsReadWithOptionalTextsAndAsArrays) {
  // The three seats cover three spellings: an object with the optional keys left out, an array in
  // the order engine, startup, label, and an object with explicit nulls.
  auto read =
      read_launch_workspace_terminals_request(core::parse_json(R"({"workspaceId":"6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40",
      "requestId":"0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812","seats":[{"engine":"codex"},["terminal",null,"Shell"],
      {"engine":"gemini","startup":null,"label":null}],"task":"","columns":80,"rows":24,"confirmedByBuilder":true})")
                                                  .value());
  ASSERT_TRUE(read.has_value()) << read.error().message;
  ASSERT_EQ(read->seats.size(), 3u);
  // The null in second place reads as no startup text, and the third element lands in the label.
  EXPECT_EQ(read->seats[1], (LaunchWorkspaceSeatRequest{domain::AgentEngine::Terminal, std::nullopt, "Shell"}));
  EXPECT_EQ(read->seats[2].label, std::nullopt);
  // The bad seats are an unknown engine, a key the reader does not know, and a seat without its
  // required engine.
  for (const char* bad : {R"({"engine":"nope"})", R"({"engine":"codex","extra":1})", R"({"label":"x"})"}) {
    core::Json request = core::parse_json(R"({"workspaceId":"6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40",
      "requestId":"0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812","seats":[],"task":"","columns":80,"rows":24,
      "confirmedByBuilder":true})")
                             .value();
    // The list was empty before, so the bad seat is its only entry and the rest of the request is
    // the same as in the accepted one.
    request["seats"].push_back(core::parse_json(bad).value());
    EXPECT_FALSE(read_launch_workspace_terminals_request(request).has_value()) << bad;
  }
}

// --- the command

class WorkspaceLaunchCommand : public TerminalCommandsTest {
 protected:
  // Builds a complete, valid launch in the wire form. The tests that expect a refusal vary the
  // seats or edit one field of the result; request() nests these fields under the "request" key.
  core::Json launch_request(core::Uuid request_id, core::Json seats, std::string task = "") const {
    return request(core::Json{{"workspaceId", workspace_.to_string()},
                              {"requestId", request_id.to_string()},
                              {"seats", std::move(seats)},
                              {"task", std::move(task)},
                              {"columns", 80},
                              {"rows", 24},
                              {"confirmedByBuilder", true}});
  }

  // A missing label is sent as an explicit null, so the key is present either way.
  static core::Json shell_seat(std::string startup, std::optional<std::string> label = std::nullopt) {
    return core::Json{{"engine", "terminal"},
                      {"startup", std::move(startup)},
                      {"label", label ? core::Json(*label) : core::Json(nullptr)}};
  }

  // A launched pane belongs to its pane id and engine as well as the workspace. The pane id is
  // known only from the launch reply, so the owner has to be rebuilt from a slot before its output
  // is read or it is ended.
  static core::Json pane_owner(const core::Json& slot, core::Uuid workspace) {
    return core::Json{{"kind", "workspaceLaunch"},
                      {"workspaceId", workspace.to_string()},
                      {"paneId", slot["paneId"]},
                      {"engine", slot["engine"]}};
  }

  // A set makes the result independent of the order in which the manager lists its sessions.
  std::set<core::Uuid> live() const {
    auto ids = services_->terminals->terminal_manager->session_ids();
    return {ids.begin(), ids.end()};
  }
};

TEST_F(WorkspaceLaunchCommand, OneToSixSeatsStartAndRunTheirCommands) {
  // One and six are the ends of the accepted range. Both launches stay running, which is why the
  // totals after the loop are 1 + 6 = 7.
  for (int count : {1, 6}) {
    core::Json seats = core::Json::array();
    // The shell has to work out $((40+2)). Finding "seat-0-42" therefore proves that the command
    // ran, since the echoed input holds only the unexpanded text.
    for (int i = 0; i < count; ++i) seats.push_back(shell_seat("echo seat-" + std::to_string(i) + "-$((40+2))"));
    auto launched = call("launch_workspace_terminals", launch_request(core::Uuid::v4(), seats, "shared task"));
    ASSERT_TRUE(launched.has_value()) << launched.error().dump();
    EXPECT_EQ((*launched)["attachedToExisting"], false);
    const core::Json& slots = (*launched)["slots"];
    ASSERT_EQ(slots.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const core::Json& slot = slots[static_cast<std::size_t>(i)];
      // Slots come back in the order of the seats requested, which lets the loop match each one to
      // its command.
      EXPECT_EQ(slot["index"], i);
      EXPECT_EQ(slot["displayName"], "Terminal");
      // The title is the command as sent, before the shell expands it, and the shared task does
      // not affect a shell seat.
      EXPECT_EQ(slot["workTitle"], "echo seat-" + std::to_string(i) + "-$((40+2))");
      const core::Uuid session = *core::Uuid::parse(slot["sessionId"].get<std::string>());
      const std::string needle = "seat-" + std::to_string(i) + "-42";
      // Waits for the output instead of reading once, because the shell runs on its own time after
      // the launch has replied.
      EXPECT_NE(read_until(session, pane_owner(slot, workspace_), needle).find(needle), std::string::npos);
    }
  }
  EXPECT_EQ(live().size(), 7u);
  // The account's record of terminals must agree with the manager: one entry for each running
  // session, across both launches.
  EXPECT_EQ(vz::testing::run_to_completion(services_->account->authenticated_resources->terminals()).size(), 7u);
}

TEST_F(WorkspaceLaunchCommand, ARepeatedRequestJoinsItsRunningLaunch) {
  // The request id is what identifies a launch, so it is kept and reused throughout the test.
  const core::Uuid id = core::Uuid::v4();
  const core::Json seats = core::Json::array({shell_seat("true", "One"), shell_seat("true", "Two")});
  auto first = call("launch_workspace_terminals", launch_request(id, seats));
  ASSERT_TRUE(first.has_value()) << first.error().dump();
  auto again = call("launch_workspace_terminals", launch_request(id, seats));
  ASSERT_TRUE(again.has_value()) << again.error().dump();
  EXPECT_EQ((*again)["attachedToExisting"], true);
  // Equal slots include equal session and pane ids, so the caller gets the same terminals back and
  // not lookalikes.
  EXPECT_EQ((*again)["slots"], (*first)["slots"]);
  EXPECT_EQ((*first)["slots"][1]["roleLabel"], "Two");
  EXPECT_EQ(live().size(), 2u) << "nothing more started";

  // The same id with different seats is a conflict. It is refused while the launch runs, neither
  // joined nor started beside it.
  const core::Json other_seats = core::Json::array({shell_seat("true", "One")});
  EXPECT_EQ(call("launch_workspace_terminals", launch_request(id, other_seats)),
            std::unexpected(error("invalid_request", "The terminal request is invalid.")));

  // One pane ended: the launch can no longer be joined.
  const core::Json& gone = (*first)["slots"][0];
  // Ending a pane takes the owner built from its slot, not the plain shell owner.
  ASSERT_TRUE(call("terminate_terminal",
                   request(core::Json{{"sessionId", gone["sessionId"]}, {"owner", pane_owner(gone, workspace_)}}))
                  .has_value());
  // With one of two panes left the launch is neither whole nor over, so the repeat is refused; it
  // does not return a partial set or refill the empty seat.
  EXPECT_EQ(call("launch_workspace_terminals", launch_request(id, seats)),
            std::unexpected(error("terminal_unavailable", "The requested terminal is not available on this system.")));
  // Both ended: the same id starts a new launch.
  const core::Json& other = (*first)["slots"][1];
  ASSERT_TRUE(call("terminate_terminal",
                   request(core::Json{{"sessionId", other["sessionId"]}, {"owner", pane_owner(other, workspace_)}}))
                  .has_value());
  auto fresh = call("launch_workspace_terminals", launch_request(id, seats));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().dump();
  EXPECT_EQ((*fresh)["attachedToExisting"], false);
  // A new session id shows that the ended session was not handed out again under the reused
  // request id.
  EXPECT_NE((*fresh)["slots"][0]["sessionId"], gone["sessionId"]);
}

TEST_F(WorkspaceLaunchCommand, AFailedSeatRollsEverySeatBack) {
  // The third seat's agent program cannot start in this build.
  const core::Json seats = core::Json::array(
      {shell_seat("true"), shell_seat("true"), core::Json{{"engine", "claude-code"}}, shell_seat("true")});
  // The failing seat stands third, so two shells are already running when it fails. The caller
  // gets one error for the whole launch and no partial list of slots.
  EXPECT_EQ(call("launch_workspace_terminals", launch_request(core::Uuid::v4(), seats)),
            std::unexpected(error("terminal_unavailable", "The requested terminal is not available on this system.")));
  EXPECT_TRUE(live().empty()) << "the two started seats were ended";
  // The rollback has to clear the account's record as well as the manager's sessions, or ended
  // terminals would stay listed there.
  EXPECT_TRUE(vz::testing::run_to_completion(services_->account->authenticated_resources->terminals()).empty());
}

TEST_F(WorkspaceLaunchCommand, RefusalsComeBeforeAnythingStarts) {
  // One seat more than the limit of six, each valid by itself, so the count alone causes the
  // refusal.
  core::Json seven = core::Json::array();
  for (int i = 0; i < 7; ++i) seven.push_back(shell_seat("true"));
  EXPECT_EQ(call("launch_workspace_terminals", launch_request(core::Uuid::v4(), seven)),
            std::unexpected(error("invalid_request", "The workspace session launch request is invalid.")));
  core::Json unknown = launch_request(core::Uuid::v4(), core::Json::array({shell_seat("true")}));
  // A random id is well formed and passes the field checks, so the refusal comes from the lookup
  // of the workspace.
  unknown["request"]["workspaceId"] = core::Uuid::v4().to_string();
  EXPECT_EQ(call("launch_workspace_terminals", unknown),
            std::unexpected(error("invalid_request", "The workspace does not exist.")));
  // The last argument is the calling surface. The request itself is valid, so the refusal depends
  // only on where it came from.
  EXPECT_EQ(call("launch_workspace_terminals",
                 launch_request(core::Uuid::v4(), core::Json::array({shell_seat("true")})), "browser-pane"),
            std::unexpected(error("invalid_request", "This request is not allowed from this surface.")));
  // Checked once after all three refusals, so a session left by any of them would show.
  EXPECT_TRUE(live().empty());
}

// The launches of a program whose manager holds at most three terminals.
class LimitedWorkspaceLaunch : public WorkspaceLaunchCommand {
 protected:
  // Swaps in a start helper with a limit of 3 over the same manager. The limit sits in this
  // helper, so live() still reads the manager that the launches use.
  void adjust_services(AppModules& services) override {
    services.terminals->workspace_terminals =
        std::make_shared<WorkspaceTerminals>(*services.terminals->terminal_manager, 3);
  }
};

TEST_F(LimitedWorkspaceLaunch, ALaunchBeyondTheTerminalLimitStartsNothing) {
  // This launch takes two of the three places and leaves one free.
  ASSERT_TRUE(call("launch_workspace_terminals",
                   launch_request(core::Uuid::v4(), core::Json::array({shell_seat("true"), shell_seat("true")})))
                  .has_value());
  // Two running and two more would make four. The launch is refused whole, and the one free place
  // is not used for its first seat.
  EXPECT_EQ(call("launch_workspace_terminals",
                 launch_request(core::Uuid::v4(), core::Json::array({shell_seat("true"), shell_seat("true")}))),
            std::unexpected(error("terminal_unavailable", "The requested terminal is not available on this system.")));
  // The two are those of the first launch, which the refusal leaves running.
  EXPECT_EQ(live().size(), 2u);
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
