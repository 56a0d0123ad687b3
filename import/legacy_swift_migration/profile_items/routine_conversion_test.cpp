/*
 * Exercises the conversion of carried routines on a real store. Each test first calls `carry`,
 * which brings two Agents and the given rows in switched off, adopts one workspace and enters it
 * in the journal; then `convert` runs the conversion over the same document. Between the two, a
 * test can swap `routines_` to present another document to the converter. Results are read back
 * from the stored books and the tally.
 */
#include "import/legacy_swift_migration/profile_items/routine_conversion.hpp"

#include <fmt/format.h>

#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/profile_items/profile_data.hpp"
#include "import/legacy_swift_migration/profile_test_support.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;
using profile::Repair;
using profile::RoutineAccounts;

constexpr std::string_view kGem = "a0000000-0000-4000-8000-000000000001";
constexpr std::string_view kCla = "a0000000-0000-4000-8000-000000000002";
constexpr std::string_view kAccount = "acc00000-0000-4000-8000-000000000001";

// The number is padded to twelve digits, so 7 ends in 000000000007 and the text stays a
// well-formed identifier.
std::string routine_id(int n) { return fmt::format("b0000000-0000-4000-8000-{:012}", n); }

// One routine row: its id, owner and the members the converter reads.
std::string stored_routine_row(int n, std::string_view agent, std::string_view extra) {
  // `extra` lands just before the closing brace and must bring its own leading comma. The next run
  // in 2030 is well after the fixture's clock, so these rows are not rescheduled.
  return fmt::format(R"({{"id": "{}", "agentID": "{}", "name": "R{}", "prompt": "Go.",
      "cadence": {{"kind": "interval", "seconds": 3600}}, "nextRunAt": "2030-01-01T00:00:00Z"{}}})",
                     routine_id(n), agent, n, extra);
}

class Routines : public ProfileFixture {
 protected:
  // The profile carried first, as the `profileData` item does.
  void carry(const std::vector<std::string>& rows) {
    routines_ = "[" + fmt::format("{}", fmt::join(rows, ",")) + "]";
    OwnedSources sources;
    sources.agents = fmt::format(R"([{{"id": "{}", "name": "Gem", "engine": "gemini"}},
        {{"id": "{}", "name": "Cla", "engine": "claude"}}])", kGem, kCla);
    sources.routines = routines_;
    auto carried = run(profile::carry_profile_data(service_, context_, journal_, std::move(sources)));
    // A failed assertion leaves this helper but not the test that called it, so later checks may
    // fail as well.
    ASSERT_TRUE(carried.has_value());
    ASSERT_EQ(carried->skipped, 0u);
    const auto folder = project("code/app");
    auto adopted = run(persistence::adopt_workspace(*persistence_, core::Uuid::v4(), folder, home_));
    ASSERT_TRUE(adopted.has_value());
    workspace_ = adopted->summary.id;
    // Entered by hand, since `carry_profile_data` does not bring workspaces over.
    journal_.workspace_ids[workspace_key(folder.string())] = workspace_;
  }
  // The default of no rosters suits the Gemini Agent, whose engine needs no account; a Claude
  // routine would end as not carried.
  ItemOutcome convert(RoutineAccounts accounts = {}, Repair repair = Repair::Off) {
    return run(profile::carry_routines(service_, context_, journal_, routines_, std::move(accounts), repair));
  }
  // Looks through the books of all carried Agents, so a test need not say which one owns the
  // routine.
  domain::Routine routine(int n) {
    const core::Uuid here = journal_.routine_ids.at(uuid_of(routine_id(n)));
    for (const auto& [older, agent] : journal_.agent_ids) {
      const domain::RoutineBook book = persistence::load_agent_routine_book(database(), agent).value();
      for (const auto& routine : book.routines()) {
        if (routine.id == here) return routine;
      }
    }
    throw std::runtime_error("no routine " + std::to_string(n));
  }

  Journal journal_ = Journal::fresh();
  std::string routines_;
  core::Uuid workspace_;
};

TEST_F(Routines, CarryTheStateOfEachRoutine) {
  // One row for each outcome: 1 has a known workspace, 2 is paused and also awaits its builder, 3
  // just awaits it, 4 names an unknown workspace, 5 says nothing, and 6 is due at the clock's own
  // time.
  carry({stored_routine_row(1, kGem, R"(, "workspaceID": "~/code/app")"),
         stored_routine_row(2, kGem, R"(, "workspaceID": "~/code/app", "enabled": false, "awaitingBuilder": true)"),
         stored_routine_row(3, kGem, R"(, "awaitingBuilder": true)"),
         stored_routine_row(4, kGem, R"(, "workspaceID": "~/code/gone")"), stored_routine_row(5, kGem, ""),
         fmt::format(R"({{"id": "{}", "agentID": "{}", "name": "R6", "prompt": "Go.",
             "cadence": {{"kind": "interval", "seconds": 3600}}, "nextRunAt": "2023-11-14T22:13:20Z"}})",
                     routine_id(6), kGem)});
  ASSERT_EQ(clock_->now_unix_ms(), 1'700'000'000'000) << "R6 is due exactly now";
  // The older application's own document may say what its profile did not.
  const std::string plain = stored_routine_row(5, kGem, "");
  // Swapped after the carry, so the converter alone sees the text "false" in place of a boolean.
  routines_.replace(routines_.find(plain), plain.size(), stored_routine_row(5, kGem, R"(, "enabled": "false")"));
  auto tally = convert();
  ASSERT_TRUE(tally.has_value());
  // Rows 1, 2, 3, 5 and 6 count as migrated, the two held back on purpose included; row 4 is the
  // one skipped. Row 2 adds to the paused reason and not to the builder one.
  EXPECT_EQ(tally->migrated, 5u);
  EXPECT_EQ(tally->skipped, 1u);
  EXPECT_EQ(tally->reasons, (Reasons{{Reason::RoutinePausedInMacApp, 1}, {Reason::RoutineAwaitingBuilder, 1},
                                     {Reason::RoutineWorkspaceMissing, 1}, {Reason::RoutineRescheduled, 1}}));
  EXPECT_TRUE(routine(1).enabled);
  EXPECT_EQ(routine(1).workspace_id, workspace_);
  EXPECT_FALSE(routine(2).enabled);
  EXPECT_EQ(routine(2).workspace_id, workspace_) << "a paused routine still gets its workspace";
  EXPECT_FALSE(routine(3).enabled);
  EXPECT_FALSE(routine(4).enabled);
  EXPECT_TRUE(routine(5).enabled) << "only a JSON false pauses";
  EXPECT_TRUE(routine(6).enabled);
  EXPECT_GT(routine(6).next_run_at_unix_ms, clock_->now_unix_ms());

  const auto before = persistence::load_agent_routine_book(database(), journal_.agent_ids.at(uuid_of(kGem))).value();
  // The second pass finds 1, 5 and 6 enabled, 2 and 3 still held back and 4 still without its
  // workspace, so the book must come out the same.
  auto again = convert();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(persistence::load_agent_routine_book(database(), journal_.agent_ids.at(uuid_of(kGem))).value().routines(),
            before.routines());
}

TEST_F(Routines, WaitForAnAccountOnlyWhereOneIsChosen) {
  carry({stored_routine_row(1, kCla, "")});
  const core::Uuid account = uuid_of(kAccount);
  const core::Uuid profile = uuid_of(kCla);
  struct Case {
    const char* label;
    RoutineAccounts accounts;
    Reasons reasons;
    bool enabled;
  };
  // The order matters: the first two cases leave the routine off without a wait, so the next can
  // judge it afresh. The last one stores a wait, after which the routine is no longer looked at.
  const std::vector<Case> cases = {
      {"no roster", {}, {{Reason::RoutineAccountNotCarried, 1}}, false},
      {"a binding to an account not here",
       {.claude = profile::RosterChoices{.bindings = {{profile, account}}, .accounts = {}, .default_account = {}},
        .codex = {}},
       {{Reason::RoutineAccountNotCarried, 1}}, false},
      {"a binding to an account here",
       {.claude = profile::RosterChoices{.bindings = {{profile, account}}, .accounts = {account}, .default_account = {}},
        .codex = {}},
       {{Reason::RoutineAccountNeedsSignIn, 1}}, false},
  };
  for (const Case& c : cases) {
    auto tally = convert(c.accounts);
    ASSERT_TRUE(tally.has_value()) << c.label;
    EXPECT_EQ(tally->skipped, 1u) << c.label;
    EXPECT_EQ(tally->reasons, c.reasons) << c.label;
    EXPECT_EQ(routine(1).enabled, c.enabled) << c.label;
  }
  auto waits = persistence::legacy_routine_waits::waiting_legacy_routines(database()).value();
  // One wait after three conversions shows that the two not-carried cases stored none.
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].account_id, account);
  auto handled = convert(cases.back().accounts);
  ASSERT_TRUE(handled.has_value());
  EXPECT_EQ(handled->skipped + handled->migrated, 0u) << "a routine with a wait is left alone";
}

TEST_F(Routines, AnAgentWithoutABindingOrDefaultRunsWithoutAnAccount) {
  carry({stored_routine_row(1, kCla, "")});
  // The Claude roster is present but empty, which means no account is chosen; an absent roster
  // would mean the account was not carried.
  const RoutineAccounts present{.claude = profile::RosterChoices{}, .codex = {}};
  EXPECT_EQ(profile::routine_account(present, domain::AgentEngine::ClaudeCode, uuid_of(kCla)).kind,
            profile::RoutineAccountChoice::Kind::NoAccount);
  // The engine is looked at before the rosters, so Gemini gets NoAccount even though none are
  // given.
  EXPECT_EQ(profile::routine_account({}, domain::AgentEngine::Gemini, uuid_of(kCla)).kind,
            profile::RoutineAccountChoice::Kind::NoAccount);
  // The row names no workspace and no pause, and the roster has neither default nor binding, so
  // the repair pass passes it by and leaves it off. The normal pass below then enables it.
  auto repaired = convert(present, Repair::On);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->migrated, 1u) << "nothing held it back: the repair only counts it";
  EXPECT_FALSE(routine(1).enabled);
  auto tally = convert(present);
  ASSERT_TRUE(tally.has_value());
  EXPECT_EQ(tally->migrated, 1u);
  EXPECT_TRUE(routine(1).enabled);
}

TEST_F(Routines, ADocumentBeyondItsBoundsFailsTheItem) {
  carry({stored_routine_row(1, kGem, "")});
  std::string many = "[";
  // Builds 4,097 empty objects, one more than the limit; the comma is left out before the first.
  for (int i = 0; i < 4'097; ++i) many += i ? ",{}" : "{}";
  routines_ = many + "]";
  EXPECT_EQ(failure_of(convert()), Reason::SourceTooLarge);
  // An object around the list is refused, even though it holds an array.
  routines_ = R"({"routines": []})";
  EXPECT_EQ(failure_of(convert()), Reason::SourceInvalid);
  routines_ = "[" + stored_routine_row(1, kGem, "") + "]";
  // Inserts before the closing bracket: one real row and 4,095 sevens make 4,096. The sevens have
  // no identifier, so they take up places without failing the item.
  for (int i = 1; i < 4'096; ++i) routines_.insert(routines_.size() - 1, ",7");
  EXPECT_TRUE(convert().has_value()) << "4,096 rows are taken";
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
