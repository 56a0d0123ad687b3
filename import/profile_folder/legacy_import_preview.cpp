// The preview and the apply of a profile-folder import: the service's
// flows over its pending-preview slot. Every file and database step runs on
// the blocking pool; these coroutines only await. Effects of the session
// bracket the database reads, the recovery copies and the write, never the
// planning, so that a sign-out waits only for those.

#include <utility>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "domain/shell/auth_command_error.hpp"
#include "import/profile_folder/legacy_import_planner.hpp"
#include "import/profile_folder/legacy_import_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/text/encoding.hpp"
#include "persistence/import/legacy_snapshot.hpp"

namespace vz::import {
namespace {

// Turns a chosen folder into a stored preview, and later turns that stored preview into one
// database write. The preview flow passes the prepared sources through small steps (target, plan,
// recovery copies, places), and the first step that fails ends it with an error reply. Its last
// act is to fill the slot with the plan, owner, source root, digest and time. The apply flow needs
// that slot filled, reads the sources again from the root, and writes what this second reading
// yields. Both flows hold the slot's mutex from start to end, so they never interleave.
PreviewReply preview_failed() { return std::unexpected(domain::CommandFailure(kLegacyImportFailed)); }

// Why the file layer refused a source, after its name.
std::string_view refusal_words(SourceRefusal reason) {
  switch (reason) {
    case SourceRefusal::Unreadable:
      return "could not be read.";
    case SourceRefusal::Link:
      return "is a symbolic link, which the import does not follow.";
    case SourceRefusal::NotAFile:
      return "is not a regular file (a folder, pipe, socket or device).";
    case SourceRefusal::OtherOwner:
      return "belongs to another user.";
    case SourceRefusal::MoreLinks:
      return "has another hard link; the import reads only a file with one name.";
    case SourceRefusal::TooLarge:
      return "is larger than the import reads.";
    case SourceRefusal::Changed:
      return "changed while it was being read.";
  }
  // Reached only for a value outside the enumerators above; without it such a value would run off
  // the end of a function that must return.
  return "could not be read.";
}

// The import's sentence, and beside it the source file that was refused
// and why. Both parts are fixed texts: the file is one of the seven names.
PreviewReply preview_failed(const LegacyImportFailure& failure) {
  // A failure that names no source gets the general sentence alone.
  if (!failure.refused) return preview_failed();
  std::string sentence(kLegacyImportFailed.message);
  // The refusal words begin in lower case and end with a full stop because they follow the file
  // name: TooLarge gives the general sentence, a space, the file name, then "is larger than the
  // import reads."
  sentence.append(" ").append(failure.refused->file).append(" ").append(refusal_words(failure.refused->reason));
  return std::unexpected(domain::CommandFailure::with_text(kLegacyImportFailed.code, std::move(sentence)));
}

template <typename T>
using Step = std::expected<T, domain::CommandFailure>;

// The target the plan must not collide with, read under one effect.
boost::asio::awaitable<Step<LegacyImportTarget>> read_target(persistence::PersistenceService persistence,
                                                             account::EntitledCommand& entitled,
                                                             account::AuthenticatedResources& resources,
                                                             std::int64_t now_unix_ms) {
  auto beginning = entitled.begin_effect(resources);
  auto effect = co_await std::move(beginning);
  // A refusal by the session keeps its own error instead of becoming the import's general failure,
  // and the preview passes it on unchanged.
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  auto reading = persistence::legacy_import_target_snapshot(std::move(persistence));
  auto snapshot = co_await std::move(reading);
  // Released before the result is looked at, since turning the snapshot into a target needs no
  // database.
  effect->release();
  if (!snapshot) co_return std::unexpected(domain::CommandFailure(kLegacyImportFailed));
  co_return legacy_import_target(std::move(*snapshot), now_unix_ms);
}

// The sources travel with the plan because later steps still need them: the recovery copies are
// made from them, and the trial build reads their chats.
struct Planned {
  OwnedSources sources;
  LegacyImportPlan plan;
};

boost::asio::awaitable<Step<Planned>> plan_sources(core::BlockingPool& pool, OwnedSources sources,
                                                   LegacyImportTarget target) {
  auto planning = plan_on_pool(pool, std::move(sources), std::move(target));
  auto planned = co_await std::move(planning);
  // Two layers can fail: the planning run may give no result, or it may give the sources back
  // without a plan. Both must be checked before the pair is taken apart.
  if (!planned || !planned->second) co_return std::unexpected(domain::CommandFailure(kLegacyImportFailed));
  co_return Planned{std::move(planned->first), std::move(*planned->second)};
}

// The recovery copies and, for an import applied before, its place labels,
// under one effect.
boost::asio::awaitable<Step<std::vector<persistence::LegacyImportPlaceLabel>>> keep_sources(
    const LegacyImportService& service, account::EntitledCommand& entitled, LegacyImportContext context,
    const Planned& planned) {
  auto beginning = entitled.begin_effect(context.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  const std::string fingerprint = planned.plan.report.fingerprint;
  // The job borrows the service and the plan by reference, so the caller must keep both alive
  // until this coroutine ends; the preview does so by holding the plan in a local across its
  // await.
  auto keeping = core::run_blocking(context.pool, [&service, &planned, fingerprint] {
    return persist_recovery_sources(service.recovery_folder(), fingerprint, planned.sources);
  });
  auto kept = co_await std::move(keeping);
  if (!kept || !*kept) co_return std::unexpected(domain::CommandFailure(kLegacyImportFailed));
  std::vector<persistence::LegacyImportPlaceLabel> labels;
  // For a new import the label list stays empty, and preview_places then takes its places from the
  // plan instead.
  if (planned.plan.report.already_applied) {
    auto reading = persistence::legacy_import_place_labels(service.persistence(), fingerprint);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(domain::CommandFailure(kLegacyImportFailed));
    labels = std::move(*read);
  }
  co_return labels;
}

// The places the window is shown: the recorded labels of an import applied
// before, else the plan's first 100 (its chat archive proven to build).
boost::asio::awaitable<Step<std::vector<LegacyImportPreviewPlace>>> preview_places(
    core::BlockingPool& pool, const Planned& planned, std::vector<persistence::LegacyImportPlaceLabel> labels,
    std::int64_t now_unix_ms) {
  std::vector<LegacyImportPreviewPlace> places;
  if (planned.plan.report.already_applied) {
    for (const auto& label : labels) places.push_back({label.import_id, safe_place_hint(label.display_name)});
    co_return places;
  }
  // With a snapshot among the sources, the chats must have loaded whole: 10 rows seen, 10 imported
  // and 0 skipped passes, while 10 seen and 9 imported fails the preview. The test for chats also
  // guards the dereference in the job below.
  if (planned.sources.snapshot) {
    const LegacySourceReport& chats = planned.plan.report.chats;
    if (chats.outcome != LegacySourceOutcome::Loaded || chats.rows_skipped != 0 ||
        chats.rows_imported != chats.rows_seen || !planned.sources.chats) {
      co_return std::unexpected(domain::CommandFailure(kLegacyImportFailed));
    }
    // A trial build whose result is thrown away. It makes a plan that cannot be built fail here,
    // before the user gets a preview id to apply.
    auto building = core::run_blocking(pool, [&planned, now_unix_ms] {
      return application_from_plan(planned.plan, now_unix_ms, *planned.sources.chats).has_value();
    });
    auto built = co_await std::move(building);
    if (!built || !*built) co_return std::unexpected(domain::CommandFailure(kLegacyImportFailed));
  }
  for (const LegacyPlannedPlace& place : planned.plan.places) {
    // Limits only what is shown. Of 130 planned places the window gets 100, while the plan kept
    // for the apply still holds all 130.
    if (places.size() == kMaxPreviewPlaces) break;
    places.push_back({place.id, safe_place_hint(place.path)});
  }
  co_return places;
}

// The Agents the window is told the import adds.
std::vector<LegacyImportPreviewAgent> preview_agents(const LegacyImportPlan& plan) {
  std::vector<LegacyImportPreviewAgent> agents;
  // An import applied before adds nothing new, so the list is empty whatever the plan holds.
  if (plan.report.already_applied) return agents;
  for (const LegacyPlannedAgent& agent : plan.agents) {
    if (agents.size() == kMaxPreviewAgents) break;
    agents.push_back({agent.id, agent.name});
  }
  return agents;
}

}  // namespace

boost::asio::awaitable<PreviewReply> LegacyImportService::preview_selected_directory(
    std::filesystem::path folder, account::EntitledCommand& entitled, LegacyImportContext context) const {
  auto locking = slot_->mutex.lock();
  core::AsyncMutex::Guard slot = co_await std::move(locking);
  // Cleared before anything can fail, so after a failed preview no older one is left to apply.
  slot_->pending.reset();
  const std::optional<std::string> owner = entitled.user_id();
  if (!owner || owner->empty()) co_return preview_failed();
  auto preparing = core::run_blocking(context.pool, [folder = std::move(folder)] { return prepare_legacy_sources(folder); });
  auto prepared = co_await std::move(preparing);
  // The first test is for the pool run itself; the second is for the sources, and only that one
  // can name a refused file.
  if (!prepared) co_return preview_failed();
  if (!*prepared) co_return preview_failed(prepared->error());
  // Read once and used for the target, the trial build and the stored creation time, which the
  // apply hands to its verification, so every stage works from the same moment.
  const std::int64_t now = context.clock.now_unix_ms();
  if (now < 0) co_return preview_failed();
  auto targeting = read_target(persistence_, entitled, context.resources, now);
  auto target = co_await std::move(targeting);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Only the sources are moved out of the prepared result; its root and digest are still needed
  // when the slot is filled.
  auto planning = plan_sources(context.pool, std::move((*prepared)->sources), std::move(*target));
  auto planned = co_await std::move(planning);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  auto keeping = keep_sources(*this, entitled, context, *planned);
  auto labels = co_await std::move(keeping);
  if (!labels) co_return std::unexpected(std::move(labels.error()));
  auto placing = preview_places(context.pool, *planned, std::move(*labels), now);
  auto places = co_await std::move(placing);
  if (!places) co_return std::unexpected(std::move(places.error()));

  const bool applied = planned->plan.report.already_applied;
  // Built before the plan is moved into the slot, because the report and the agents are read from
  // it. The fresh random id means an id from an earlier preview no longer matches.
  LegacyImportPreview preview{core::Uuid::v4(), planned->plan.report, std::move(*places), applied,
                              preview_agents(planned->plan)};
  // This fingerprint is the digest of the prepared sources, used to verify them at apply. The one
  // in the plan's report is a separate field, which goes with the recovery copies and the label
  // lookup.
  slot_->pending = PendingPreview{.owner = *owner,
                                  .preview = preview,
                                  .plan = std::move(planned->plan),
                                  .source_root = std::move((*prepared)->canonical_root),
                                  .fingerprint = (*prepared)->digest,
                                  .created_at_unix_ms = now};
  co_return preview;
}

boost::asio::awaitable<PreviewReply> LegacyImportService::apply_preview(core::Uuid preview_id,
                                                                        account::EntitledCommand& entitled,
                                                                        std::string identity,
                                                                        LegacyImportContext context) const {
  auto locking = slot_->mutex.lock();
  core::AsyncMutex::Guard slot = co_await std::move(locking);
  std::optional<PendingPreview>& pending = slot_->pending;
  // An empty slot, a stale id and another user's preview all get the same reply, and the slot is
  // left as it was.
  if (!pending || pending->preview.preview_id != preview_id || pending->owner != identity) co_return preview_failed();
  // Makes a repeated apply harmless: the stored preview is returned with no second write. This
  // also covers a preview that found its import already applied.
  if (pending->preview.applied) co_return pending->preview;

  // The job gets copies, so the pending preview stays whole if verification fails and the same id
  // can be tried again. It is mutable so that it can move its own copy of the plan.
  auto verifying = core::run_blocking(
      context.pool, [root = pending->source_root, plan = pending->plan, digest = pending->fingerprint,
                     created = pending->created_at_unix_ms]() mutable {
        return reverify_legacy_import(root, std::move(plan), digest, created);
      });
  auto verified = co_await std::move(verifying);
  if (!verified || !*verified) co_return preview_failed();

  auto beginning = entitled.begin_effect(context.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  const std::string fingerprint = pending->preview.report.fingerprint;
  // The copies come before the write, so a failure to keep them ends the apply with the database
  // untouched.
  auto keeping = core::run_blocking(context.pool, [this, &verified, fingerprint] {
    return persist_recovery_sources(recovery_folder_, fingerprint, (*verified)->sources);
  });
  auto kept = co_await std::move(keeping);
  if (!kept || !*kept) co_return preview_failed();
  auto writing = persistence::apply_legacy_import(persistence_, std::move((*verified)->application));
  auto written = co_await std::move(writing);
  // A full disk is the user's to mend, and the sentence says how.
  if (!written && written.error().disk_full()) co_return std::unexpected(domain::CommandFailure(domain::kDiskFull));
  if (!written) co_return preview_failed();
  // Set only once the write has succeeded; after a failed write the flag stays false and the same
  // preview can be applied again.
  pending->preview.applied = true;
  effect->release();
  co_return pending->preview;
}

}  // namespace vz::import
