// The item `archivedChats`, and the arm that reads the chat items' sources.

#include <algorithm>
#include <utility>

#include "import/legacy_swift_migration/chat_items/chats_item.hpp"
#include "import/legacy_swift_migration/chat_items/thread_grid_item.hpp"
#include "import/legacy_swift_migration/profile_readers.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/json/json_in_place.hpp"
#include "persistence/import/document_adoption.hpp"

namespace vz::import::legacy_swift_migration::chats {

using core::codec::kInPlace;
using core::codec::in_place_members;
namespace {

using Reason = MigrationReason;

// State that the rows of one run share. `pacer` holds a reference to the caller's journal, so the
// journal must outlive the run.
struct ArchivedRun {
  std::shared_ptr<const ChatItemContext> context;
  std::shared_ptr<const ChatConversionContext> conversion;
  CheckpointPacer pacer;
  Tally tally;
  // Read once per run and clamped to zero or more, so that the age limit and the cap on future
  // times use the same instant for each row.
  std::int64_t now_unix_ms = 0;
};

// An archived row's thread where it stands; its time is read on its own.
struct ArchivedThread {
  // Points into the row itself, so it is valid only while that row lives. Null when the row has no
  // `thread` member.
  const core::Json* thread = nullptr;
};
// Unknown members are ignored because `archivedAt` sits beside `thread` in the same object.
constexpr auto kArchivedThread =
    core::codec::record<ArchivedThread>("ArchivedThread", {.unknown = core::UnknownMembers::Ignore},
                                        core::codec::field("thread", &ArchivedThread::thread, kInPlace).defaulted());

// Steps 1 to 4 of one row: its thread and archived time, or none when the
// row ends here (counted).
std::optional<std::pair<const core::Json*, std::int64_t>> archived_entry(const core::Json& row, std::int64_t now,
                                                                         Tally& tally) {
  if (!row.is_object() || row.empty()) {
    tally.skip(Reason::ThreadSkipped);
    return std::nullopt;
  }
  const auto archived_at = profile::swift_timestamp(row, "archivedAt");
  if (!archived_at || *archived_at < 0) {
    tally.skip(Reason::ThreadSkipped);
    return std::nullopt;
  }
  // An age of exactly 30 days is already expired. With now at 1,800,000,000,000 the limit falls at
  // 1,797,408,000,000: that time is left behind, and one millisecond later is kept. Expiry is
  // noted, not skipped, and is decided before the thread is looked at.
  if (*archived_at <= now - kArchiveAgeLimitMs) {
    tally.note(Reason::ArchiveExpired);
    return std::nullopt;
  }
  const core::Json* thread = in_place_members(kArchivedThread, row).thread;
  if (thread == nullptr) {
    tally.skip(Reason::ThreadSkipped);
    return std::nullopt;
  }
  // A time ahead of this clock is capped, so a chat archived 60,000 ms in the future is shelved as
  // archived now.
  return std::pair{thread, std::min(*archived_at, now)};
}

// Settles one converted thread. A failure is counted and the coroutine returns normally, so the
// run goes on with the next row.
boost::asio::awaitable<void> shelve(ArchivedRun& run, domain::ChatThread thread, std::int64_t archived_at) {
  if (!thread.validate_scoped()) {
    run.tally.skip(Reason::TargetFull);
    co_return;
  }
  // Copied first, because the thread is moved into the store call and the id is still needed for
  // the journal.
  const core::Uuid id = thread.id;
  auto shelving = persistence::shelve_legacy_chat(run.context->persistence, std::move(thread), archived_at);
  const auto shelved = co_await std::move(shelving);
  if (!shelved) {
    // An invalid request is taken as the store refusing this one thread; other errors are counted
    // as the store being unavailable.
    const bool refused = shelved.error().kind() == domain::AppErrorKind::InvalidRequest;
    run.tally.skip(refused ? Reason::TargetFull : Reason::TargetUnavailable);
    co_return;
  }
  // Recorded only after the store has answered without error, so that a failed thread is tried
  // again on a rerun.
  run.pacer.record(id);
  run.tally.add_migrated();
  // False means the shelf already had the chat. It still counts as migrated, which keeps the
  // totals of a rerun equal to the first.
  if (!*shelved) run.tally.note(Reason::AlreadyPresent);
}

// Takes the row by value: the entry's thread pointer leads into it and must stay valid for as long
// as the coroutine uses it.
boost::asio::awaitable<void> carry_archived(ArchivedRun& run, core::Json row) {
  const auto entry = archived_entry(row, run.now_unix_ms, run.tally);
  if (!entry) co_return;
  Tally thread_tally;
  ConversionOutcome outcome = convert_thread(*entry->first, *run.conversion, std::nullopt, thread_tally);
  // Absorbed before the outcome is examined, so what the conversion noted counts even when the
  // thread is dropped.
  run.tally.absorb(thread_tally);
  // Nothing to carry, such as a thread without items: neither migrated nor skipped.
  if (std::holds_alternative<std::monostate>(outcome)) co_return;
  if (const auto* reason = std::get_if<MigrationReason>(&outcome)) {
    run.tally.skip(*reason);
    co_return;
  }
  domain::ChatThread& thread = std::get<domain::ChatThread>(outcome);
  // `chats` records into the same journal set, so a thread it has already carried is counted here
  // as present and is not shelved as well.
  if (run.pacer.carried(thread.id)) {
    run.tally.add_migrated();
    run.tally.note(Reason::AlreadyPresent);
    co_return;
  }
  auto shelving = shelve(run, std::move(thread), entry->second);
  co_await std::move(shelving);
}

// Runs one blocking source call on the pool, which must not be null. The job holds its own share
// of the context, keeping the sources alive until the call returns. The outer result tells whether
// the job ran; the inner value is the source's answer.
template <typename Read>
boost::asio::awaitable<core::BlockingResult<std::invoke_result_t<Read&, const LegacyChatSources&>>> read_source(
    std::shared_ptr<const ChatItemContext> context, Read read) {
  auto reading = core::run_blocking(
      *context->pool, [context, read = std::move(read)]() mutable { return read(chat_sources(*context)); });
  co_return co_await std::move(reading);
}

}  // namespace

boost::asio::awaitable<ItemOutcome> migrate_archived_chats(std::shared_ptr<LegacySwiftMigration> service,
                                                           std::shared_ptr<const ChatItemContext> context,
                                                           Journal& journal, std::vector<core::Json> rows) {
  auto building = conversion_context(context, journal);
  auto conversion = co_await std::move(building);
  if (!conversion) co_return std::unexpected(conversion.error());
  ArchivedRun run{.context = context,
                  .conversion = std::move(*conversion),
                  .pacer = CheckpointPacer(service, journal),
                  .tally = {},
                  .now_unix_ms = std::max<std::int64_t>(0, service->clock().now_unix_ms())};
  // Each row is finished before the next starts, so the tally and the pacer need no lock.
  for (const core::Json& row : rows) {
    auto carrying = carry_archived(run, row);
    co_await std::move(carrying);
  }
  co_return std::move(run.tally);
}

boost::asio::awaitable<ItemOutcome> migrate_chat_item(std::shared_ptr<LegacySwiftMigration> service,
                                                      std::shared_ptr<const ChatItemContext> context, Journal& journal,
                                                      MigrationItem item) {
  if (item == MigrationItem::Chats) {
    auto carrying = migrate_chats(std::move(service), std::move(context), journal);
    co_return co_await std::move(carrying);
  }
  if (item == MigrationItem::ArchivedChats) {
    auto reading = read_source(context, [](const LegacyChatSources& sources) { return sources.archived_chats(); });
    auto rows = co_await std::move(reading);
    // A job that failed ends the item with an error, while a source that is absent ends it quietly
    // as `NotPresent`.
    if (!rows) co_return std::unexpected(Reason::TargetUnavailable);
    if (!*rows) co_return Tally::with_status(ItemStatus::NotPresent);
    auto carrying = migrate_archived_chats(std::move(service), context, journal, std::move(**rows));
    co_return co_await std::move(carrying);
  }
  if (item == MigrationItem::ThreadGrid) {
    auto reading = read_source(context, [](const LegacyChatSources& sources) { return sources.thread_grid(); });
    auto grid = co_await std::move(reading);
    if (!grid) co_return std::unexpected(Reason::TargetUnavailable);
    if (!*grid) co_return Tally::with_status(ItemStatus::NotPresent);
    auto placing =
        extras::migrate_thread_grid(context->persistence, std::move((*grid)->grid), std::move((*grid)->candidates));
    co_return co_await std::move(placing);
  }
  co_return Tally::with_status(ItemStatus::NotPresent);
}

}  // namespace vz::import::legacy_swift_migration::chats
