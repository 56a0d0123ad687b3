/*
 * Changes the Agents' routine books for the builder's screens and for the Agents' own schedule
 * tool. A builder's call is packed into an Edit and goes through run_edit; a tool call goes
 * through execute_agent_tool, where ScheduleActions picks the change. Both hold routine_lock_ from
 * before the books are loaded until the write has finished, change a copy and hand the store the
 * loaded book beside the new one, so that a write based on an outdated book ends as a Conflict.
 * Failures travel back as RoutineApplicationError values, and a failed step ends the call before
 * the steps after it.
 */
#include "routines/routine_service.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_run_mode.hpp"
#include "domain/routine/cadence_parser.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "persistence/shell/bootstrap.hpp"
#include "routines/routine_failures.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::routines {

using domain::AppError;
using domain::RoutineApplicationError;
using domain::RoutineApplicationErrorKind;
using domain::RoutineBook;

namespace {

namespace call = agents::tool_call;

// One answer for an Agent that is gone, one that may not schedule and one whose engine cannot
// chat, so the tool's caller cannot tell these apart.
std::unexpected<RoutineApplicationError> scheduling_unavailable() {
  return failed_with(AppError::invalid_request("Agent scheduling is unavailable."));
}

// A written book, a book that changed under the caller (Conflict), or the
// store's failure.
RoutineResult<void> written_or_conflict(const persistence::DbResult<bool>& written) {
  // The store's own failure is tested first: only a result that holds a value can be asked whether
  // the book was written.
  if (!written) return failed_with(written.error());
  if (!*written) return std::unexpected(RoutineApplicationError::plain(RoutineApplicationErrorKind::Conflict));
  return {};
}

// Every Agent the store lists, with its book, in one blocking-pool body.
persistence::DbResult<std::vector<LoadedRoutineCollection::Entry>> read_books(const persistence::Database& database) {
  const auto profiles = VZ_TRY(persistence::list_agent_profiles(database));
  // Bounded before any book is read.
  if (profiles.size() > kMaxCollectionAgents) return std::unexpected(AppError::persisted_data_invalid());
  std::vector<LoadedRoutineCollection::Entry> books;
  books.reserve(profiles.size());
  for (const domain::AgentProfile& profile : profiles) {
    // One book that fails to load fails the whole list, so a damaged book of one Agent also stops
    // the edits of the others.
    books.emplace_back(profile.id, VZ_TRY(persistence::load_agent_routine_book(database, profile.id)));
  }
  return books;
}

// Fills only the fields of the form that was chosen and leaves the rest at their defaults: an At
// sets at and weekdays, while every and cron stay untouched. Nothing is checked here;
// RoutineCadence::parse does that. The last branch takes whatever is left to be a Cron, so a
// fourth form added to the variant needs its own branch, or std::get throws.
domain::RoutineCadenceInput cadence_input(const call::AgentScheduleCadence& cadence) {
  domain::RoutineCadenceInput input;
  if (const auto* every = std::get_if<call::Every>(&cadence)) {
    input.every = every->every;
  } else if (const auto* at = std::get_if<call::At>(&cadence)) {
    input.at = at->at;
    input.weekdays = at->weekdays;
  } else {
    input.cron = std::get<call::Cron>(cadence).cron;
  }
  return input;
}

// A routine id or a name; an id goes in its lower-case hyphenated form.
std::string reference_text(const call::AgentScheduleTarget& target) {
  if (const auto* id = std::get_if<core::Uuid>(&target)) return id->to_string();
  return std::get<std::string>(target);
}

// Turns an id or a name into the id of a routine in this book. Ids are looked up as well, not just
// passed through, so an unknown one fails here, before any change is tried.
RoutineResult<core::Uuid> resolve_reference(const RoutineBook& book, const core::Uuid& agent,
                                            const call::AgentScheduleTarget& target) {
  auto routine = book.match_for_agent(agent, reference_text(target));
  if (!routine) return routine_failure(routine.error());
  return routine->id;
}

// The summaries' keys in sorted order, as the tool answers them.
core::Json sorted_summary(const domain::RoutineSummary& summary) {
  // Only the top level is sorted; the values, nested ones included, are copied as they are.
  const core::Json ordered = domain::to_json(summary);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  core::Json sorted = core::Json::object();
  for (const std::string& key : keys) sorted[key] = ordered.at(key);
  return sorted;
}

}  // namespace

// One run of the edit flow: whether it takes the fence, its own checks under
// the lock, the domain operation and the legacy wait change it records.
struct RoutineService::Edit {
  core::Uuid agent;
  // The revision the caller last saw, compared with the book loaded under the lock.
  std::string expected_revision;
  // Create and update, which can pin a workspace: the fence, then a check
  // of `workspace`.
  bool pins_workspace = false;
  // None is valid and passes the check without a read.
  std::optional<core::Uuid> workspace{};
  // Create: the Agent must exist and its engine be able to chat.
  bool needs_chat_agent = false;
  // Called once, on a copy of the loaded book, after the revision check; a failure from it ends
  // the edit with nothing written.
  std::function<RoutineResult<void>(RoutineBook&)> apply{};
  // The routine whose wait document becomes the builder's; none: no change.
  std::optional<core::Uuid> builder_owned{};
};

RoutineService::RoutineService(RoutineServiceParts parts)
    : parts_(std::move(parts)), routine_lock_(std::make_shared<core::AsyncMutex>()) {}

RoutineService::~RoutineService() = default;

// Takes no lock itself: run_edit and execute_agent_tool call it with routine_lock_ held, so that
// the books they change stay in step with the ones they read.
boost::asio::awaitable<RoutineResult<LoadedRoutineCollection>> RoutineService::load_collection() const {
  auto reading = parts_.persistence.run(read_books);
  auto books = co_await std::move(reading);
  if (!books) co_return failed_with(std::move(books.error()));
  co_return LoadedRoutineCollection::from_books(std::move(*books));
}

// No workspace counts as known. Otherwise the id must be among the workspaces of a freshly loaded
// bootstrap, and one that is not found is reported as an invalid request, not as a store failure.
boost::asio::awaitable<RoutineResult<void>> RoutineService::require_known_workspace(
    std::optional<core::Uuid> workspace) const {
  if (!workspace) co_return RoutineResult<void>{};
  auto loading = parts_.persistence.load_bootstrap();
  auto bootstrap = co_await std::move(loading);
  if (!bootstrap) co_return failed_with(std::move(bootstrap.error()));
  for (const domain::WorkspaceSummary& known : bootstrap->workspaces) {
    if (known.id == *workspace) co_return RoutineResult<void>{};
  }
  co_return failed_with(AppError::invalid_request("The workspace does not exist."));
}

// Both books have the same type, so swapping them would still compile: the first is the book as it
// was loaded, the second the one to store in its place.
boost::asio::awaitable<RoutineResult<void>> RoutineService::commit(core::Uuid agent, RoutineBook expected,
                                                                   RoutineBook replacement) const {
  auto writing = persistence::replace_agent_routine_book_if_unchanged(parts_.persistence, agent, std::move(expected),
                                                                      std::move(replacement));
  auto written = co_await std::move(writing);
  co_return written_or_conflict(written);
}

// Runs the checks from the outside in: fence, lock, Agent, workspace, revision, then the change
// itself. Two guards cover different gaps. The revision catches a caller whose screen is out of
// date; the store's comparison with the loaded book catches a write that came in between the load
// and this one. For example, a caller who sends revision A while the loaded book is at B is turned
// away before apply runs.
boost::asio::awaitable<RoutineResult<RoutineCollectionView>> RoutineService::run_edit(Edit edit) const {
  // Released in reverse order: the lock, then the fence.
  std::optional<terminals::WorktreeGrantFence::SharedHold> fence;
  if (edit.pins_workspace) {
    auto admitting = terminals::admit_grant_mutation(parts_.grant_fence);
    // The fence is awaited before the lock. Other code that needs both must keep this order, or
    // two flows could each hold one and wait for the other.
    fence.emplace(co_await std::move(admitting));
  }
  auto locking = routine_lock_->lock();
  core::AsyncMutex::Guard locked = co_await std::move(locking);

  if (edit.needs_chat_agent) {
    auto loading_profile = persistence::load_agent_profile(parts_.persistence, edit.agent);
    auto profile = co_await std::move(loading_profile);
    // Two levels of result: the outer one is a failed read, the inner one an Agent that does not
    // exist.
    if (!profile) co_return failed_with(std::move(profile.error()));
    if (!*profile) co_return agent_gone();
    if (!domain::is_chat_engine((*profile)->engine)) {
      co_return failed_with(AppError::invalid_request("Only a chat-capable agent can own a routine."));
    }
  }
  if (edit.pins_workspace) {
    auto checking = require_known_workspace(edit.workspace);
    auto known = co_await std::move(checking);
    if (!known) co_return std::unexpected(std::move(known.error()));
  }
  auto loading = load_collection();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // This points at the book held by loaded, so loaded must stay alive and unchanged until the
  // write has used it as the expected book.
  const RoutineBook* found = loaded->find(edit.agent);
  if (found == nullptr) co_return agent_gone();
  if (auto current = require_revision(*found, edit.expected_revision); !current) {
    co_return std::unexpected(std::move(current.error()));
  }
  // The change goes into a copy because the untouched original is still needed for the comparison.
  // Changing it in place would compare the store with a book that was never saved.
  RoutineBook changed = *found;
  if (auto applied = edit.apply(changed); !applied) co_return std::unexpected(std::move(applied.error()));

  RoutineResult<void> stored;
  // Update, switch and remove name a routine here, so the wait change goes to the store in the
  // same call as the book. Create names none and takes the plain commit.
  if (edit.builder_owned) {
    auto writing =
        persistence::replace_routines_with_intent(parts_.persistence, edit.agent, *found, changed,
                                                  persistence::legacy_routine_waits::BuilderOwned{*edit.builder_owned});
    auto written = co_await std::move(writing);
    stored = written_or_conflict(written);
  } else {
    auto committing = commit(edit.agent, *found, changed);
    stored = co_await std::move(committing);
  }
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The answer is built from the collection already in memory with the new book put in, not from a
  // second read. The write is done by now, so a failure here does not undo it.
  if (auto replaced = loaded->replace_book(edit.agent, std::move(changed)); !replaced) {
    co_return std::unexpected(std::move(replaced.error()));
  }
  co_return loaded->view(runs_available());
}

// The new routine gets a random id and the Builder as its author. With no builder_owned set, the
// wait documents are left alone.
boost::asio::awaitable<RoutineResult<RoutineCollectionView>> RoutineService::create(core::Uuid agent,
                                                                                    std::string expected_revision,
                                                                                    domain::RoutineDraft draft) const {
  // The workspace is copied out before the draft moves into apply below. Reversing the two would
  // read from a draft already moved from.
  Edit edit{.agent = agent,
            .expected_revision = std::move(expected_revision),
            .pins_workspace = true,
            .workspace = draft.workspace_id,
            .needs_chat_agent = true};
  // The function keeps this, so the service must outlive the edit that is awaited.
  edit.apply = [this, agent, draft = std::move(draft)](RoutineBook& book) -> RoutineResult<void> {
    auto created = book.create_for_agent(agent, core::Uuid::v4(), domain::RoutineAuthor::Builder, draft, *parts_.clock,
                                         *parts_.calendar);
    if (!created) return routine_failure(created.error());
    return {};
  };
  auto editing = run_edit(std::move(edit));
  co_return co_await std::move(editing);
}

// The workspace is checked whenever the update names one, even if the routine already had it, so
// an update that keeps a deleted workspace is refused.
boost::asio::awaitable<RoutineResult<RoutineCollectionView>> RoutineService::update(
    core::Uuid agent, core::Uuid routine, std::string expected_revision, domain::RoutineUpdate update) const {
  // The Agent's profile is not read: the routines of an Agent whose engine
  // cannot chat may still be edited.
  Edit edit{.agent = agent,
            .expected_revision = std::move(expected_revision),
            .pins_workspace = true,
            .workspace = update.workspace_id,
            .builder_owned = routine};
  edit.apply = [this, agent, routine, update = std::move(update)](RoutineBook& book) -> RoutineResult<void> {
    auto updated = book.update_for_agent(agent, routine, update, *parts_.clock, *parts_.calendar);
    if (!updated) return routine_failure(updated.error());
    return {};
  };
  auto editing = run_edit(std::move(edit));
  co_return co_await std::move(editing);
}

boost::asio::awaitable<RoutineResult<RoutineCollectionView>> RoutineService::set_enabled(
    core::Uuid agent, core::Uuid routine, bool enabled, std::string expected_revision) const {
  // Neither the fence nor the workspace check is asked for, so a routine can still be paused or
  // resumed when its workspace no longer exists.
  Edit edit{.agent = agent, .expected_revision = std::move(expected_revision), .builder_owned = routine};
  // The same state is written all the same (the wait document becomes the
  // builder's); only a paused routine that is enabled again moves its next run.
  edit.apply = [this, agent, routine, enabled](RoutineBook& book) -> RoutineResult<void> {
    auto changed = book.set_enabled_for_agent(agent, routine, enabled, *parts_.clock, *parts_.calendar);
    if (!changed) return routine_failure(changed.error());
    return {};
  };
  auto editing = run_edit(std::move(edit));
  co_return co_await std::move(editing);
}

boost::asio::awaitable<RoutineResult<DeleteRoutineView>> RoutineService::remove(core::Uuid agent, core::Uuid routine,
                                                                                std::string expected_revision) const {
  Edit edit{.agent = agent, .expected_revision = std::move(expected_revision), .builder_owned = routine};
  edit.apply = [agent, routine](RoutineBook& book) -> RoutineResult<void> {
    auto removed = book.remove_for_agent(agent, routine);
    if (!removed) return routine_failure(removed.error());
    return {};
  };
  auto editing = run_edit(std::move(edit));
  auto view = co_await std::move(editing);
  if (!view) co_return std::unexpected(std::move(view.error()));
  // Reached only after the removal was written, hence the fixed true; an unknown routine or an
  // outdated revision has already returned as a failure.
  co_return DeleteRoutineView{.deleted = true, .snapshot = std::move(*view)};
}

namespace {

// The schedule tool's actions, one row each: what the action does to the
// Agent's book (a copy the caller commits). A list changes nothing.
class ScheduleActions {
 public:
  ScheduleActions(RoutineBook& book, core::Uuid agent, std::optional<core::Uuid> receipt,
                  const domain::RoutineClock& clock, const domain::RoutineCalendar& calendar)
      : book_(book), agent_(agent), receipt_(receipt), clock_(clock), calendar_(calendar) {}

  // Checks the cadence, then the draft, then the receipt, so a call with several faults reports
  // the first in that order. The receipt's id becomes the routine's id, where the builder's create
  // makes a random one. The draft carries no workspace, which is why the tool needs no fence.
  RoutineResult<void> operator()(const call::ScheduleCreate& create) const {
    auto cadence = domain::RoutineCadence::parse(cadence_input(create.cadence));
    if (!cadence) return routine_failure(cadence.error());
    auto draft = domain::RoutineDraft::create(create.name, create.prompt, *cadence, std::nullopt);
    if (!draft) return routine_failure(draft.error());
    if (!receipt_) return failed_with(AppError::invalid_request("Missing receipt."));
    return done(book_.create_for_agent(agent_, *receipt_, domain::RoutineAuthor::Agent, *draft, clock_, calendar_));
  }
  RoutineResult<void> operator()(const call::ScheduleList&) const { return {}; }
  RoutineResult<void> operator()(const call::ScheduleSetEnabled& toggle) const {
    return on_routine(toggle.routine, [&](const core::Uuid& id) {
      return book_.set_enabled_for_agent(agent_, id, toggle.enabled, clock_, calendar_);
    });
  }
  RoutineResult<void> operator()(const call::ScheduleRemove& remove) const {
    return on_routine(remove.routine, [&](const core::Uuid& id) { return book_.remove_for_agent(agent_, id); });
  }
  // Only records the request in the book; no turn is started by this call.
  RoutineResult<void> operator()(const call::ScheduleRun& run) const {
    return on_routine(run.routine,
                      [&](const core::Uuid& id) { return book_.request_immediate_run_for_agent(agent_, id, clock_); });
  }
  // Takes the tool calls that have no overload above, as an exact non-template match wins over
  // this one. A new schedule action without its own overload would still compile and be refused
  // here.
  template <typename Other>
  RoutineResult<void> operator()(const Other&) const {
    return failed_with(AppError::invalid_request("The schedule action is unavailable."));
  }

 private:
  // Drops the changed routine and keeps only success or failure, since the tool answers with the
  // whole book.
  static RoutineResult<void> done(const std::expected<domain::Routine, domain::RoutineError>& changed) {
    if (!changed) return routine_failure(changed.error());
    return {};
  }
  template <typename Change>
  RoutineResult<void> on_routine(const call::AgentScheduleTarget& target, Change change) const {
    // A target that does not resolve returns from here, so change is called only with the id of a
    // routine found in the book.
    return done(change(VZ_TRY(resolve_reference(book_, agent_, target))));
  }

  // Being a reference, it lets the const call operators change the caller's copy, which must
  // outlive this object.
  RoutineBook& book_;
  core::Uuid agent_;
  std::optional<core::Uuid> receipt_;
  const domain::RoutineClock& clock_;
  const domain::RoutineCalendar& calendar_;
};

}  // namespace

// The tool sends no revision, so only the store's comparison in commit can report a Conflict. Both
// reads of the profile and the write happen under one hold of the lock.
boost::asio::awaitable<RoutineResult<core::Json>> RoutineService::execute_agent_tool(AgentScheduleCall request) const {
  auto locking = routine_lock_->lock();
  core::AsyncMutex::Guard locked = co_await std::move(locking);
  const core::Uuid agent = request.agent_id;

  auto loading_profile = persistence::load_agent_profile(parts_.persistence, agent);
  auto profile = co_await std::move(loading_profile);
  if (!profile) co_return failed_with(std::move(profile.error()));
  if (!*profile || !(*profile)->allow_agent_scheduling || !domain::is_chat_engine((*profile)->engine)) {
    co_return scheduling_unavailable();
  }

  auto loading = load_collection();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const RoutineBook* found = loaded->find(agent);
  if (found == nullptr) co_return agent_gone();
  RoutineBook changed = *found;

  const ScheduleActions actions(changed, agent, request.receipt_id, *parts_.clock, *parts_.calendar);
  if (auto applied = std::visit(actions, request.call); !applied) co_return std::unexpected(std::move(applied.error()));

  // A list has nothing to write and goes straight to the answer. Every other action passes the
  // second permission check first, and a refusal there discards the planned copy.
  if (!std::holds_alternative<call::ScheduleList>(request.call)) {
    // Awaited with the lock held, so a probe that waits for the routine lock would never finish.
    if (schedule_probe_) {
      auto probing = schedule_probe_();
      co_await std::move(probing);
    }
    // Scheduling may have been switched off while the change was planned.
    auto reloading = persistence::load_agent_profile(parts_.persistence, agent);
    auto again = co_await std::move(reloading);
    if (!again) co_return failed_with(std::move(again.error()));
    if (!*again || !(*again)->allow_agent_scheduling) co_return scheduling_unavailable();
    auto committing = commit(agent, *found, changed);
    auto committed = co_await std::move(committing);
    if (!committed) co_return std::unexpected(std::move(committed.error()));
  }

  // Read from the copy, which after a commit equals what was stored and for a list is the book as
  // loaded.
  auto summaries = changed.summaries_for_agent(agent);
  if (!summaries) co_return routine_failure(summaries.error());
  core::Json answer = core::Json::array();
  for (const domain::RoutineSummary& summary : *summaries) answer.push_back(sorted_summary(summary));
  co_return answer;
}

}  // namespace vz::routines
