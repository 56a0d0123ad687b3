/*
 * Carries hook reports from memory into the database. A report is merged into the pending map; the
 * first one for a pane starts a task that sleeps, then drains. A drain takes the write lock and
 * runs one job per pane, which removes the entry and edits the record. A user's choice drains the
 * pane first and then takes the same lock, so it acts on a record that already holds the earlier
 * reports. The remaining edits go straight to the database, and failures there are logged or
 * returned to the caller.
 */
#include "terminals/manager/agents/continuity_sink.hpp"

#include <limits>

#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"
#include "terminals/manager/agents/agent_launch_plan.hpp"
#include "terminals/manager/agents/transcript_check.hpp"

namespace vz::terminals {
namespace {

namespace edits = persistence::continuity_edit;
using persistence::DbResult;

// Clamps a clock set before 1970: -5 becomes 0, later times pass unchanged.
std::int64_t not_negative(std::int64_t now) { return now < 0 ? 0 : now; }

persistence::AgentPaneObservation observation_of(const ContinuityContext& context, std::optional<std::string> session,
                                                 std::optional<std::vector<std::string>> observed_directory,
                                                 std::optional<std::string> title) {
  return {.workspace_id = context.workspace,
          .engine = context.engine,
          .account = context.account,
          .origin = context.origin,
          .launch_directory = context.directory,
          .session = std::move(session),
          .observed_directory = std::move(observed_directory),
          .title = std::move(title)};
}

}  // namespace

std::shared_ptr<ContinuitySink> ContinuitySink::create(ContinuitySinkOptions options) {
  return std::shared_ptr<ContinuitySink>(new ContinuitySink(std::move(options)));
}

ContinuitySink::ContinuitySink(ContinuitySinkOptions options)
    : clock_(options.clock),
      blocking_(options.blocking),
      persistence_(std::move(options.persistence)),
      claude_home_(std::move(options.claude_home)),
      codex_home_(std::move(options.codex_home)),
      settle_delay_(options.settle_delay),
      index_(std::make_shared<TranscriptIndex>()),
      tasks_(std::move(options.executor)) {}

ContinuitySink::~ContinuitySink() { tasks_.cancel_all(); }

void ContinuitySink::start_task(boost::asio::awaitable<void> task, std::string_view name) {
  tasks_.start(std::move(task), name);
}

void ContinuitySink::stop() { tasks_.cancel_all(); }

// -- Observations ----------------------------------------------------------------------

void ContinuitySink::observe(const ContinuityContext& context, const ContinuityObservation& observation) {
  bool scheduled = false;
  {
    std::lock_guard lock(pending_mutex_);
    // Later reports overwrite only the fields they carry. A session followed by a folder leaves an
    // entry with both, under the context of the latest report.
    auto [entry, inserted] = pending_.try_emplace(context.pane, Pending{context, {}, {}, {}});
    if (!inserted) entry->second.context = context;
    if (observation.session) entry->second.session = observation.session;
    if (observation.cwd) entry->second.cwd = observation.cwd;
    if (observation.title) entry->second.title = observation.title;
    // An entry already present means a settle task is already due for this pane. If a flush takes
    // the entry early, the next report starts a second task; whichever wakes first writes the
    // entry and the other finds nothing.
    scheduled = !inserted;
  }
  // The first call of a burst fixes when the burst is written.
  if (!scheduled) tasks_.start(settle_then_drain(context.pane), "agent_pane_continuity.settle");
}

boost::asio::awaitable<void> ContinuitySink::settle_then_drain(core::Uuid pane) {
  // Only a weak pointer is held during the sleep, so a waiting task does not keep the sink alive.
  // The strong pointer taken afterwards covers the whole drain, which uses the sink's members.
  std::weak_ptr<ContinuitySink> weak = weak_from_this();
  const core::Clock& clock = clock_;
  auto settling = clock.sleep_for(settle_delay_);
  co_await std::move(settling);
  std::shared_ptr<ContinuitySink> self = weak.lock();
  if (!self) co_return;
  auto draining = self->drain(pane);
  co_await std::move(draining);
}

// Finding, moving out and erasing happen under one lock, so an entry is handed to one caller only.
// A report that arrives afterwards starts a new entry.
std::optional<ContinuitySink::Pending> ContinuitySink::take_pending(const core::Uuid& pane) {
  std::lock_guard lock(pending_mutex_);
  auto found = pending_.find(pane);
  if (found == pending_.end()) return std::nullopt;
  Pending entry = std::move(found->second);
  pending_.erase(found);
  return entry;
}

std::size_t ContinuitySink::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

boost::asio::awaitable<void> ContinuitySink::drain(std::optional<core::Uuid> pane) {
  // Held across all the writes of this drain, so another drain or a choice waits until they are
  // done.
  auto locking = write_lock_.lock();
  core::AsyncMutex::Guard guard = co_await std::move(locking);
  std::vector<core::Uuid> panes;
  if (pane) {
    panes.push_back(*pane);
  } else {
    // The ids are copied so that this plain lock is released before the first suspension, and
    // `observe` can go on adding entries meanwhile. Panes added after the copy are left for
    // another drain.
    std::lock_guard lock(pending_mutex_);
    for (const auto& [id, entry] : pending_) panes.push_back(id);
  }
  for (const core::Uuid& id : panes) {
    auto applying = apply(id);
    co_await std::move(applying);
  }
}

boost::asio::awaitable<void> ContinuitySink::apply(core::Uuid pane) {
  // The entry leaves the buffer inside the job on the blocking pool, as its
  // write begins: a drain abandoned at a deadline before the job started
  // leaves it buffered for the next drain, and a job that started always
  // writes it. The folder check runs in the same job.
  auto job = [self = shared_from_this(), pane](const persistence::Database& database) -> DbResult<bool> {
    std::optional<Pending> entry = self->take_pending(pane);
    // Nothing buffered is a normal result, not an error: a flush or a choice may have taken the
    // entry before the settle task woke.
    if (!entry) return false;
    const std::int64_t now = not_negative(self->clock_.now_unix_ms());
    std::optional<std::vector<std::string>> components;
    if (entry->cwd) components = directory_components(entry->context.root, *entry->cwd);
    return persistence::edit_agent_pane_continuity(
        database, entry->context.pane,
        edits::Apply{observation_of(entry->context, entry->session, std::move(components), entry->title), now});
  };
  auto editing = persistence_.run(std::move(job));
  DbResult<bool> edited = co_await std::move(editing);
  // The entry has left the buffer by now, so a failed write is logged and not tried again.
  if (!edited) core::log_warn("agent_pane_continuity.write_failed");
}

boost::asio::awaitable<bool> ContinuitySink::flush(std::chrono::steady_clock::duration deadline) {
  // The result tells only whether the drain ended in time. A write that failed inside it is logged
  // by `apply` and still counts as finished.
  auto draining = core::with_timeout(clock_, deadline, drain(std::nullopt));
  co_return co_await std::move(draining);
}

// -- Choices and marks -----------------------------------------------------------------

boost::asio::awaitable<DbResult<bool>> ContinuitySink::choose(core::Uuid pane, core::Uuid workspace,
                                                              domain::AgentEngine engine,
                                                              persistence::PaneChoice choice,
                                                              std::optional<persistence::LegacyAgentPane> carried) {
  // The drain must end before the lock is taken below, because it takes the same lock itself.
  auto draining = drain(pane);
  co_await std::move(draining);
  auto locking = write_lock_.lock();
  core::AsyncMutex::Guard guard = co_await std::move(locking);
  // Read before the choice is moved into the step.
  const bool fresh = std::holds_alternative<persistence::PaneChoice::Fresh>(choice.value);
  edits::Choose step{.workspace_id = workspace,
                     .engine = engine,
                     .choice = std::move(choice),
                     .carried = std::move(carried),
                     .now = not_negative(clock_.now_unix_ms())};
  auto editing = persistence::edit_agent_pane_continuity(persistence_, pane, std::move(step));
  DbResult<bool> changed = co_await std::move(editing);
  guard.release();
  // The pane is noted only when the edit succeeded and changed the record, so a refused or failed
  // choice does not mark it as fresh.
  if (changed && *changed && fresh) note_chose_fresh(pane);
  co_return changed;
}

boost::asio::awaitable<void> ContinuitySink::mark_resume_failed(ContinuityContext context, std::string conversation) {
  // Read once, so the confirmation time and the edit time are equal.
  const std::int64_t now = not_negative(clock_.now_unix_ms());
  edits::MarkResumeFailed step{.workspace_id = context.workspace,
                               .engine = context.engine,
                               .origin = context.origin,
                               .account = context.account,
                               .conversation_id = std::move(conversation),
                               .confirmed_at_unix_ms = now,
                               .directory = context.directory,
                               .now = now};
  auto editing = persistence::edit_agent_pane_continuity(persistence_, context.pane, std::move(step));
  DbResult<bool> changed = co_await std::move(editing);
  if (!changed) {
    core::log_warn("agent_pane_continuity.write_failed");
    co_return;
  }
  // An unchanged record means this failure was already marked or the edit did not apply; returning
  // here keeps the listener from being told again.
  if (!*changed) co_return;
  core::log_info("agent_pane_continuity.resume_failed_early");
  tell_attention(context.pane);
}

void ContinuitySink::tell_attention(const core::Uuid& pane) {
  AttentionListener listener;
  {
    std::lock_guard lock(listener_mutex_);
    // Copied out so the call below runs without the lock; a listener that installs another one
    // would otherwise deadlock.
    listener = listener_;
  }
  if (listener) listener(pane);
}

boost::asio::awaitable<DbResult<bool>> ContinuitySink::assign(ContinuityContext context, std::string conversation,
                                                              std::vector<std::string> directory,
                                                              bool drop_unconfirmed) {
  edits::Assign step{.workspace_id = context.workspace,
                     .engine = context.engine,
                     .origin = context.origin,
                     .account = context.account,
                     .conversation_id = std::move(conversation),
                     .directory = std::move(directory),
                     .discard_unconfirmed = drop_unconfirmed,
                     .now = not_negative(clock_.now_unix_ms())};
  auto editing = persistence::edit_agent_pane_continuity(persistence_, context.pane, std::move(step));
  co_return co_await std::move(editing);
}

boost::asio::awaitable<void> ContinuitySink::reopened(ContinuityContext context) {
  edits::Reopened step{.workspace_id = context.workspace, .engine = context.engine};
  auto editing = persistence::edit_agent_pane_continuity(persistence_, context.pane, step);
  DbResult<bool> changed = co_await std::move(editing);
  if (!changed) core::log_warn("agent_pane_continuity.write_failed");
}

void ContinuitySink::note_chose_fresh(core::Uuid pane) {
  std::lock_guard lock(fresh_mutex_);
  chose_fresh_.insert(pane);
}

bool ContinuitySink::take_chose_fresh(core::Uuid pane) {
  std::lock_guard lock(fresh_mutex_);
  // Erasing reports 1 the first time and 0 after that, so one choice is consumed by one caller.
  return chose_fresh_.erase(pane) > 0;
}

bool ContinuitySink::note_named_agent_start(core::Uuid agent) {
  std::lock_guard lock(named_agents_mutex_);
  // The insertion succeeds only for an id not yet in the set, so of several concurrent starts
  // exactly one gets true.
  return named_agents_.insert(agent).second;
}

void ContinuitySink::set_attention_listener(AttentionListener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

boost::asio::awaitable<DbResult<std::vector<std::pair<core::Uuid, persistence::AgentPaneContinuity>>>>
ContinuitySink::list_agent_pane_continuity() const {
  auto listing = persistence::list_agent_pane_continuity(persistence_);
  co_return co_await std::move(listing);
}

}  // namespace vz::terminals
