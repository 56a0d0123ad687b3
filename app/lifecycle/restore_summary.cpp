/*
 * Turns the lifecycle record of the previous run into one summary of how that run ended, and
 * answers it as JSON. A request is checked for its schema version, then goes through the source to
 * the cell, which takes the record, derives the reason and the counts, and keeps the result.
 * Taking the record deletes it, so the load must happen once per process. An async lock covers the
 * whole load, while a plain mutex covers just the copying of the kept summary.
 */
#include "app/lifecycle/restore_summary.hpp"

#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/pty_host/client/host_discovery.hpp"

namespace vz::app {
namespace {

namespace codec = core::codec;
using persistence::app_lifecycle::AppLifecycleRecord;

constexpr auto kRestoreSummaryRequest = codec::record<RestoreSummaryRequest>(
    "RestoreSummaryRequest", codec::field("supportedSchemaVersion", &RestoreSummaryRequest::supported_schema_version));

constexpr domain::CommandError kNewerSchema{"unsupported_schema", "This state was written by a newer Velmora build."};

std::optional<std::string> machine_boot_id() { return pty::cached_boot_identity(); }

// These names go into the reply, so clients depend on them. The return after the switch covers a
// value outside the enum.
std::string_view kind_name(RestoreReasonKind kind) {
  switch (kind) {
    case RestoreReasonKind::Quit:
      return "quit";
    case RestoreReasonKind::Update:
      return "update";
    case RestoreReasonKind::Unclean:
      return "unclean";
    case RestoreReasonKind::Reboot:
      return "reboot";
  }
  return "unclean";
}

}  // namespace

// Versions go through the JSON writer, which quotes and escapes them.
std::string debug_text(const RestoreReason& reason) {
  switch (reason.kind) {
    case RestoreReasonKind::Quit:
      return "Quit";
    case RestoreReasonKind::Unclean:
      return "Unclean";
    case RestoreReasonKind::Reboot:
      return "Reboot";
    case RestoreReasonKind::Update:
      return "Update { from: " + core::Json(reason.from).dump() + ", to: " + core::Json(reason.to).dump() + " }";
  }
  return "Unclean";
}

RestoreReason restore_reason(const std::optional<AppLifecycleRecord>& record, std::string_view current_version,
                             const std::optional<std::string>& current_boot_id) {
  if (!record) return {};
  // Any difference counts, also an older version or a trailing space: "1.2.3 " against "1.2.3" is
  // an update.
  if (record->app_version != current_version) {
    return {.kind = RestoreReasonKind::Update, .from = record->app_version, .to = std::string(current_version)};
  }
  if (!record->clean || record->intent == domain::AppExitIntent::External) return {};
  // Compared with same_boot and not with ==, since two texts can name one boot: "boot-100" and
  // "boot-101" do, and give Quit.
  if (record->boot_id && current_boot_id && !pty::same_boot(*record->boot_id, *current_boot_id)) {
    return {.kind = RestoreReasonKind::Reboot};
  }
  return {.kind = RestoreReasonKind::Quit};
}

RestoreSummary summary_of(const std::optional<AppLifecycleRecord>& record, std::string_view current_version,
                          const std::optional<std::string>& current_boot_id) {
  RestoreSummary summary{.reason = restore_reason(record, current_version, current_boot_id)};
  if (record) {
    // A detach can set both values: with in_process_ended and 2 agents kept, sessions_ended is
    // true and the count is 2. The count is taken for a detach only, so an update record with 4
    // agents gives 0. Neither depends on the reason found above.
    summary.sessions_ended = record->intent == domain::AppExitIntent::EndSessions || record->in_process_ended;
    if (record->intent == domain::AppExitIntent::Detach) summary.agents_kept_running = record->agents_kept_running;
  }
  return summary;
}

std::optional<RestoreSummary> RestoreSummaryState::loaded() const {
  std::lock_guard lock(mutex_);
  return summary_;
}

// Looks, waits for the lock and looks again. A second load would find the record gone and report
// an unclean end. The guard is held until the summary is stored, so a waiter finds it.
boost::asio::awaitable<RestoreSummary> RestoreSummaryState::get_or_load(persistence::PersistenceService persistence,
                                                                        std::string current_version) {
  if (auto summary = loaded()) co_return *summary;
  auto locking = loading_.lock();
  auto guard = co_await std::move(locking);
  // A caller that waited for the first load finds its summary.
  if (auto summary = loaded()) co_return *summary;
  auto taking = persistence::app_lifecycle::take_app_lifecycle(persistence);
  auto taken = co_await std::move(taking);
  std::optional<AppLifecycleRecord> record;
  if (taken) {
    // Moves the record out but leaves taken holding a value, so the test for a first start below
    // still sees that the read worked.
    record = std::move(*taken);
  } else {
    core::log_warn("restore.lifecycle_unreadable");
  }
  const std::optional<std::string> boot_id = boot_id_ ? boot_id_() : machine_boot_id();
  RestoreSummary summary = summary_of(record, current_version, boot_id);
  // A failed read is no first start, even on a new database: it is unknown whether there was a
  // record.
  summary.first_start = taken && !record && persistence.database().made_by_this_open();
  {
    // Locked only for the assignment. A std::mutex must not be held over a co_await, as the
    // coroutine may resume on another thread.
    std::lock_guard lock(mutex_);
    summary_ = summary;
  }
  co_return summary;
}

// The coroutine reads the members through this, so the source must live until it ends.
boost::asio::awaitable<RestoreSummary> RestoreSummarySource::get() const {
  auto getting = cell->get_or_load(persistence, app_version);
  co_return co_await std::move(getting);
}

core::Json to_json(const RestoreSummary& summary) {
  core::Json reason{{"kind", kind_name(summary.reason.kind)}};
  if (summary.reason.kind == RestoreReasonKind::Update) {
    reason["from"] = summary.reason.from;
    reason["to"] = summary.reason.to;
  }
  // The order of the keys is part of the reply; tests compare the dumped text.
  core::Json reply{{"schemaVersion", summary.schema_version},
                   {"reason", std::move(reason)},
                   {"sessionsEnded", summary.sessions_ended},
                   {"agentsKeptRunning", summary.agents_kept_running},
                   {"interruptedTaskAttempts", nullptr}};
  if (summary.first_start) reply["firstStart"] = true;
  return reply;
}

// The version is checked before anything is loaded, so a refused request does not use up the
// record. The shared pointer is taken by value and keeps the source alive while the load is
// awaited.
boost::asio::awaitable<std::expected<core::Json, domain::CommandError>> get_restore_summary_body(
    std::shared_ptr<const RestoreSummarySource> source, RestoreSummaryRequest request) {
  if (request.supported_schema_version != 2) co_return std::unexpected(kNewerSchema);
  auto getting = source->get();
  co_return to_json(co_await std::move(getting));
}

}  // namespace vz::app

namespace vz::app {

VZ_DESCRIBE(kRestoreSummaryRequest)

}  // namespace vz::app
