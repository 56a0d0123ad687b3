// The import service's automatic pair: the Mac app migration's plan and
// apply of the older application's profile, without a preview or a pick;
// and the planning step it shares with the preview.

#include <utility>

#include "import/profile_folder/legacy_import_planner.hpp"
#include "import/profile_folder/legacy_import_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/import/legacy_snapshot.hpp"

namespace vz::import {
namespace {

using Failure = AutomaticImportFailure;

// Only the clock error keeps its own meaning; any other planning error is reported as TargetFull.
Failure plan_failure(LegacyPlanError error) {
  return error == LegacyPlanError::ClockOutOfRange ? Failure::ClockOutOfRange : Failure::TargetFull;
}

// Folds the kinds of a failed build into the reasons the automatic import reports. A source that
// changed counts as unreadable, and the kinds that leave the switch by break concern this side, so
// they become TargetUnavailable.
Failure build_failure(const LegacyImportFailure& failure) {
  switch (failure.kind) {
    case LegacyImportFailureKind::TooLarge:
      return Failure::SourceTooLarge;
    case LegacyImportFailureKind::Invalid:
      return Failure::SourceInvalid;
    case LegacyImportFailureKind::Unavailable:
    case LegacyImportFailureKind::Changed:
      return Failure::SourceUnreadable;
    case LegacyImportFailureKind::RecoveryWrite:
    case LegacyImportFailureKind::Internal:
      break;
  }
  return Failure::TargetUnavailable;
}

}  // namespace

// Takes the snapshot by value and moves its id collections out, so a caller that no longer needs
// it can pass it without a copy. The receipts' fingerprints become the ones already applied.
LegacyImportTarget legacy_import_target(persistence::LegacyImportTargetSnapshot snapshot, std::int64_t now_unix_ms) {
  return LegacyImportTarget{.agent_ids = std::move(snapshot.agent_ids),
                            .place_ids = std::move(snapshot.place_ids),
                            .routine_ids = std::move(snapshot.routine_ids),
                            .chat_ids = std::move(snapshot.chat_ids),
                            .applied_fingerprints = std::move(snapshot.receipt_fingerprints),
                            .now_unix_ms = now_unix_ms};
}

boost::asio::awaitable<core::BlockingResult<PlannedSources>> plan_on_pool(core::BlockingPool& pool,
                                                                          OwnedSources sources,
                                                                          LegacyImportTarget target) {
  // The job owns its sources and target, so nothing on the pool refers back to the caller. It is
  // mutable because both are moved on from inside it.
  auto planning = core::run_blocking(pool, [sources = std::move(sources), target = std::move(target)]() mutable {
    // The plan is made while the sources are still in place, and only then are they moved into the
    // result; the reverse order would plan from emptied sources. They travel with the plan because
    // applying needs them again.
    auto plan = plan_legacy_import(sources.planner_sources(), std::move(target));
    return PlannedSources{std::move(sources), std::move(plan)};
  });
  co_return co_await std::move(planning);
}

boost::asio::awaitable<std::expected<AutomaticPlan, AutomaticImportFailure>> LegacyImportService::plan_automatic(
    core::BlockingPool& pool, const core::Clock& clock, OwnedSources sources) const {
  const std::int64_t now = clock.now_unix_ms();
  // Checked before the database is read. Both ends, 0 and kMaxLegacyClockUnixMs, are accepted.
  if (now < 0 || now > kMaxLegacyClockUnixMs) co_return std::unexpected(Failure::ClockOutOfRange);
  auto reading = persistence::legacy_import_target_snapshot(persistence_);
  auto snapshot = co_await std::move(reading);
  if (!snapshot) co_return std::unexpected(Failure::TargetUnavailable);
  auto planning = plan_on_pool(pool, std::move(sources), legacy_import_target(std::move(*snapshot), now));
  auto planned = co_await std::move(planning);
  // Two layers of result: the outer one fails when the pool did not complete the job, the inner
  // one when the planner refused.
  if (!planned) co_return std::unexpected(Failure::Interrupted);
  if (!planned->second) co_return std::unexpected(plan_failure(planned->second.error()));
  // The time used for planning goes along with the plan, so that applying works with the same
  // moment and does not read the clock again.
  co_return AutomaticPlan{std::move(planned->first), std::move(*planned->second), now};
}

boost::asio::awaitable<std::expected<persistence::LegacyImportApplied, AutomaticImportFailure>>
LegacyImportService::apply_automatic(core::BlockingPool& pool, AutomaticPlan planned) const {
  // The recovery folder is copied into the job, so the pool does not touch this object.
  // persistence_ is still used after the wait, so the service must outlive the coroutine.
  auto building = core::run_blocking(pool, [recovery = recovery_folder_, planned = std::move(planned)]() mutable {
    return automatic_legacy_application(recovery, std::move(planned.plan), planned.planned_at_unix_ms,
                                        std::move(planned.sources));
  });
  auto built = co_await std::move(building);
  // A job the pool did not complete is TargetUnavailable here, where plan_automatic reports
  // Interrupted; a failure of the build itself goes through build_failure.
  if (!built) co_return std::unexpected(Failure::TargetUnavailable);
  if (!*built) co_return std::unexpected(build_failure(built->error()));
  // The database write starts only once the application is fully built, so a failed build never
  // reaches it.
  auto writing = persistence::apply_legacy_import(persistence_, std::move(**built));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(Failure::TargetUnavailable);
  co_return *written;
}

}  // namespace vz::import
