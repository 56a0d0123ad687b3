/*
 * Brings routines that were carried in switched off to the state they had in the older
 * application. `migrate_routines` reads the document and hands its bytes to `carry_routines`,
 * which indexes the rows, turns the journal's maps around and then takes one Agent after another.
 * For an Agent, a copy of its routine book is changed in memory and written back in one go,
 * together with the waits for accounts that must sign in. The run's facts are fixed before the
 * first Agent, while one tally collects the outcome of them all.
 */
#include "import/legacy_swift_migration/profile_items/routine_conversion.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "domain/routine/routine_book.hpp"
#include "import/legacy_swift_migration/profile_items/profile_data.hpp"
#include "import/legacy_swift_migration/profile_readers.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_in_place.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "platform/routines/native_routine_time.hpp"

namespace vz::import::legacy_swift_migration::profile {

using core::codec::kInPlace;
using core::codec::in_place_members;
using core::codec::text_in_place;
namespace {

using Reason = MigrationReason;
using Choice = RoutineAccountChoice;
namespace waits = persistence::legacy_routine_waits;

// What the converter knows for the whole run.
struct Run {
  // A later row with the same identifier replaces an earlier one.
  std::map<core::Uuid, core::Json> rows;           // older routine → its row
  // Filled once before the first Agent, so waits recorded during this run take effect from the
  // next run on.
  std::set<core::Uuid> handled;                    // routines with a wait document
  std::map<core::Uuid, core::Uuid> older_routine;  // routine here → older routine
  RoutineAccounts accounts;
  // One reading of the clock serves the whole run, so all routines are judged against the same
  // moment.
  std::int64_t now_unix_ms = 0;
  platform::NativeRoutineCalendar calendar = platform::NativeRoutineCalendar::native();
  Repair repair = Repair::Off;
};

// The members of an older routine row the conversion looks at, where they
// stand, each judged on its own: one of another type counts as absent.
struct RoutineRow {
  // These pointers reach into the row they were read from: they must not outlive it or be used
  // after it is moved.
  const core::Json* id = nullptr;
  const core::Json* workspace_id = nullptr;
  const core::Json* enabled = nullptr;
  const core::Json* awaiting_builder = nullptr;
};
// Each member is defaulted, so one that is absent leaves its pointer null instead of failing the
// row.
constexpr auto kRoutineRow = core::codec::record<RoutineRow>(
    "RoutineRow", {.unknown = core::UnknownMembers::Ignore},
    core::codec::field("id", &RoutineRow::id, kInPlace).defaulted(),
    core::codec::field("workspaceID", &RoutineRow::workspace_id, kInPlace).defaulted(),
    core::codec::field("enabled", &RoutineRow::enabled, kInPlace).defaulted(),
    core::codec::field("awaitingBuilder", &RoutineRow::awaiting_builder, kInPlace).defaulted());

RoutineRow routine_row(const core::Json& row) { return in_place_members(kRoutineRow, row); }

// Keeps three answers apart: true, false, and nothing for an absent or non-boolean member. The
// string "false" therefore gives nothing and does not pause a routine.
std::optional<bool> boolean_in(const core::Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::map<core::Uuid, core::Json> index_rows(std::vector<core::Json> rows) {
  std::map<core::Uuid, core::Json> index;
  for (core::Json& row : rows) {
    const std::string* id = text_in_place(routine_row(row).id);
    if (id == nullptr) continue;
    // The identifier is parsed into a value before the row moves, because `id` points into that
    // row.
    if (const auto uuid = core::Uuid::parse(*id)) index[*uuid] = std::move(row);
  }
  return index;
}

bool account_engine(domain::AgentEngine engine) {
  return engine == domain::AgentEngine::ClaudeCode || engine == domain::AgentEngine::Codex;
}

// Ask `account_engine` first: any engine other than ClaudeCode gets the Codex roster here. The
// result refers into `accounts` and lives no longer than it.
const std::optional<RosterChoices>& roster_of(const RoutineAccounts& accounts, domain::AgentEngine engine) {
  return engine == domain::AgentEngine::ClaudeCode ? accounts.claude : accounts.codex;
}

// The repair pass looks only at a routine something may have held back.
bool worth_repairing(const Run& run, const core::Json& row, bool workspace_missing, domain::AgentEngine engine,
                     const core::Uuid& profile) {
  const RoutineRow members = routine_row(row);
  // Comparing with `== false` matters, since an absent member must not match; `!boolean_in(...)`
  // would treat it as paused.
  if (boolean_in(members.enabled) == false || boolean_in(members.awaiting_builder) == true) return true;
  if (workspace_missing) return true;
  if (!account_engine(engine)) return false;
  const auto& roster = roster_of(run.accounts, engine);
  // This test is wider than `routine_account`: a default account is reason enough to look, even if
  // the profile's binding then says to use none. A roster with neither default nor binding gives
  // false.
  if (!roster || roster->default_account) return true;
  const auto bound = roster->bindings.find(profile);
  return bound != roster->bindings.end() && bound->second.has_value();
}

// One Agent's work on its book.
struct AgentWork {
  core::Uuid agent;
  core::Uuid profile;  // the older application's
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  // A working copy; the book as loaded is kept beside it for the check when writing.
  std::vector<domain::Routine> routines;
  std::vector<waits::LegacyRoutineWait> waits;
  // Set when a routine in the copy was altered. Waits do not set it, so `write_book` looks at
  // both.
  bool changed = false;
};

void count_routine(Tally& tally, bool migrated) {
  if (migrated) {
    tally.add_migrated();
  } else {
    tally.add_skipped();
  }
}

// Steps 10 to 12 for a routine nothing in the older application held back.
void enable_routine(const Run& run, AgentWork& work, domain::Routine& routine, Tally& tally) {
  // With an account, the routine stays off and a wait is queued, to be stored along with the book.
  // NoAccount is the one kind that goes on to be enabled.
  const Choice choice = routine_account(run.accounts, work.engine, work.profile);
  if (choice.kind == Choice::Kind::Account) {
    work.waits.push_back(
        {.routine_id = routine.id, .agent_id = work.agent, .provider = choice.provider, .account_id = choice.account});
    count_routine(tally, false);
    tally.note(Reason::RoutineAccountNeedsSignIn);
    return;
  }
  if (choice.kind == Choice::Kind::NotCarried) {
    count_routine(tally, false);
    tally.note(Reason::RoutineAccountNotCarried);
    return;
  }
  // Due exactly now counts as overdue: with both at 1,700,000,000,000 the run is moved on, while a
  // time one millisecond later is kept. The new time is found before `enabled` is set, so a
  // cadence without a next time leaves the routine off and unaltered.
  if (routine.next_run_at_unix_ms <= run.now_unix_ms) {
    auto next = domain::RoutineCadence::next_after(routine.cadence, run.now_unix_ms, run.calendar);
    if (!next) {
      count_routine(tally, false);
      tally.note(Reason::SourceInvalid);
      return;
    }
    routine.next_run_at_unix_ms = *next;
    tally.note(Reason::RoutineRescheduled);
  }
  routine.enabled = true;
  count_routine(tally, true);
  work.changed = true;
}

void convert_routine(const Run& run, const Journal& journal, const ProfileContext& context, AgentWork& work,
                     domain::Routine& routine, Tally& tally) {
  // A routine with a wait document belongs to the waiting process now, so it is neither touched
  // nor counted.
  if (run.handled.contains(routine.id)) return;
  const auto older = run.older_routine.find(routine.id);
  // Two lookups lead from the routine here to its older identifier and on to its row. If either
  // finds nothing, as for a routine the user made here, it is left alone uncounted.
  const auto row = older == run.older_routine.end() ? run.rows.end() : run.rows.find(older->second);
  if (row == run.rows.end()) return;
  const RoutineRow members = routine_row(row->second);
  std::optional<core::Uuid> workspace;
  bool missing = false;
  if (const std::string* reference = text_in_place(members.workspace_id)) {
    workspace = mapped_workspace_in(journal.workspace_ids, *reference, context.home);
    // Missing means the row names a workspace that has no counterpart here; a row that names none
    // is not missing one.
    missing = !workspace;
  }
  if (run.repair == Repair::On && !worth_repairing(run, row->second, missing, work.engine, work.profile)) {
    count_routine(tally, true);
    return;
  }
  // A workspace the routine already has is kept. This step comes before the checks for being held
  // back, so a paused routine gets its workspace too.
  if (workspace && !routine.workspace_id) {
    routine.workspace_id = *workspace;
    work.changed = true;
  }
  // A routine already on needs nothing more, which lets the conversion run again without altering
  // it.
  if (routine.enabled) return count_routine(tally, true);
  // Staying off is the right outcome here, so it counts as migrated. Pause is tested first: a row
  // that is both paused and awaiting its builder is noted as paused alone.
  if (boolean_in(members.enabled) == false) {
    count_routine(tally, true);
    return tally.note(Reason::RoutinePausedInMacApp);
  }
  if (boolean_in(members.awaiting_builder) == true) {
    count_routine(tally, true);
    return tally.note(Reason::RoutineAwaitingBuilder);
  }
  // Tested after the two states above, so a paused routine whose workspace is missing still counts
  // as migrated.
  if (missing) {
    count_routine(tally, false);
    return tally.note(Reason::RoutineWorkspaceMissing);
  }
  enable_routine(run, work, routine, tally);
}

boost::asio::awaitable<void> write_book(persistence::PersistenceService persistence, AgentWork work,
                                        domain::RoutineBook loaded, Tally& tally) {
  // Without this exit, a repeated run would rewrite books in which nothing changed.
  if (!work.changed && work.waits.empty()) co_return;
  auto book = domain::RoutineBook::from_routines(1, std::move(work.routines));
  if (!book) {
    count_routine(tally, false);
    tally.note(Reason::SourceInvalid);
    co_return;
  }
  waits::ImportWaits intent{.engine = work.engine, .waits = std::move(work.waits)};
  // The book as loaded goes along so the store can tell whether the user changed it in the
  // meantime.
  auto replacing = persistence::replace_routines_with_intent(std::move(persistence), work.agent, std::move(loaded),
                                                             std::move(*book), std::move(intent));
  const auto replaced = co_await std::move(replacing);
  // Two levels of result: an error means the store failed, while a plain false means the stored
  // book was kept because it no longer matched.
  if (!replaced) {
    count_routine(tally, false);
    tally.note(Reason::TargetUnavailable);
  } else if (!*replaced) {
    tally.note(Reason::RustDataExists);
  }
}

// The run, journal and tally are borrowed across suspensions, so the caller must keep them alive
// until this finishes. A failure is tallied and not returned, which lets the next Agent go ahead.
boost::asio::awaitable<void> carry_agent(std::shared_ptr<const ProfileContext> context, const Run& run,
                                         const Journal& journal, core::Uuid agent, core::Uuid profile, Tally& tally) {
  auto loading = persistence::load_agent_profile(context->persistence, agent);
  const auto loaded = co_await std::move(loading);
  if (!loaded) {
    count_routine(tally, false);
    co_return tally.note(Reason::TargetUnavailable);
  }
  // The journal can name an Agent that no longer exists here; there is no book to convert then.
  if (!*loaded) co_return;
  auto reading = persistence::load_agent_routine_book(context->persistence, agent);
  const auto book = co_await std::move(reading);
  if (!book) {
    count_routine(tally, false);
    co_return tally.note(Reason::TargetUnavailable);
  }
  AgentWork work{.agent = agent,
                 .profile = profile,
                 .engine = (*loaded)->engine,
                 .routines = book->routines(),
                 .waits = {},
                 .changed = false};
  for (domain::Routine& routine : work.routines) convert_routine(run, journal, *context, work, routine, tally);
  auto writing = write_book(context->persistence, std::move(work), *book, tally);
  co_await std::move(writing);
}

}  // namespace

// A binding for the profile wins over the default account, even a binding that says to use none.
// With default A and a binding to B, the candidate is B; without a binding it is A. The candidate
// must then be among the roster's accounts, or the choice is NotCarried.
RoutineAccountChoice routine_account(const RoutineAccounts& accounts, domain::AgentEngine engine,
                                     const core::Uuid& profile) {
  if (!account_engine(engine)) return {};
  const auto& roster = roster_of(accounts, engine);
  // No roster at all is unlike an empty one: nothing is known about the account, so the routine
  // must not run without it.
  if (!roster) return {.kind = Choice::Kind::NotCarried, .provider = {}, .account = {}};
  std::optional<core::Uuid> candidate = roster->default_account;
  if (const auto bound = roster->bindings.find(profile); bound != roster->bindings.end()) {
    if (!bound->second) return {};
    candidate = bound->second;
  }
  if (!candidate) return {};
  if (!roster->accounts.contains(*candidate)) return {.kind = Choice::Kind::NotCarried, .provider = {}, .account = {}};
  const auto provider =
      engine == domain::AgentEngine::ClaudeCode ? waits::WaitProvider::Claude : waits::WaitProvider::Codex;
  return {.kind = Choice::Kind::Account, .provider = provider, .account = *candidate};
}

boost::asio::awaitable<ItemOutcome> carry_routines(std::shared_ptr<LegacySwiftMigration> service,
                                                   std::shared_ptr<const ProfileContext> context,
                                                   const Journal& journal, std::string routines,
                                                   RoutineAccounts accounts, Repair repair) {
  auto rows = array_rows(routines);
  if (!rows) co_return std::unexpected(rows.error());
  Run run{.rows = index_rows(std::move(*rows)),
          .handled = {},
          .older_routine = {},
          .accounts = std::move(accounts),
          .now_unix_ms = std::max<std::int64_t>(0, service->clock().now_unix_ms()),
          .calendar = platform::NativeRoutineCalendar::native(),
          .repair = repair};
  auto listing = waits::handled_legacy_routines(context->persistence);
  auto handled = co_await std::move(listing);
  if (!handled) co_return std::unexpected(Reason::TargetUnavailable);
  run.handled = std::move(*handled);
  // The journal maps older to here, but the books hold identifiers from here, so both maps are
  // turned around.
  for (const auto& [older, here] : journal.routine_ids) run.older_routine[here] = older;
  std::map<core::Uuid, core::Uuid> agents;
  for (const auto& [older, here] : journal.agent_ids) agents[here] = older;
  Tally tally;
  // Keyed by the Agent here, the map yields each Agent once, hence one write per book. Agents are
  // awaited in turn, so the shared tally has no concurrent writers.
  for (const auto& [agent, profile] : agents) {
    auto carrying = carry_agent(context, run, journal, agent, profile, tally);
    co_await std::move(carrying);
  }
  // Resuming comes after the last book is written, so that waits recorded in this run are already
  // stored.
  if (context->resume_waiting_routines) {
    auto resuming = context->resume_waiting_routines();
    co_await std::move(resuming);
  }
  co_return tally;
}

boost::asio::awaitable<ItemOutcome> migrate_routines(std::shared_ptr<LegacySwiftMigration> service,
                                                     std::shared_ptr<const ProfileContext> context, Journal& journal,
                                                     Repair repair) {
  auto locating = located_profile(service, context);
  auto located = co_await std::move(locating);
  if (!located) co_return std::unexpected(located.error());
  // A profile without a location and one without a routine document get the same answer.
  if (!*located || !(*located)->sources.routines) co_return Tally::with_status(ItemStatus::NotPresent);
  // Without a provider of accounts both rosters stay empty, and routines of ClaudeCode and Codex
  // Agents end as NotCarried. This must be asked before `context` is moved away below.
  RoutineAccounts accounts = context->routine_accounts ? context->routine_accounts() : RoutineAccounts{};
  auto carrying = carry_routines(std::move(service), std::move(context), journal,
                                 std::move(*(*located)->sources.routines), std::move(accounts), repair);
  co_return co_await std::move(carrying);
}

}  // namespace vz::import::legacy_swift_migration::profile
