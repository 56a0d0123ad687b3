/*
 * Carries the older application's chats into this one's store, one thread at a time. migrate_chats
 * takes a snapshot of the known ids, then reads a staged copy of the chat archive or, when there
 * is none, the chat document, and after either of them the chat panes. Each source turns its rows
 * into a ConversionOutcome and hands it to store_converted, which decides between skipping,
 * counting as present and inserting. The sources share one ChatRun, so the ids already carried,
 * the tally and the flag for a full store hold across them.
 */
#include "import/legacy_swift_migration/chat_items/chats_item.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <utility>

#include "import/legacy_swift_migration/chat_items/chat_archive.hpp"
#include "import/legacy_swift_migration/profile_readers.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/files/private_path.hpp"
#include "persistence/agents/agent_store.hpp"

namespace vz::import::legacy_swift_migration::chats {
namespace {

using Reason = MigrationReason;
using Conversion = std::shared_ptr<const ChatConversionContext>;

// Compared word for word with the store's error sentence in settle_store. If the two differ, a
// full store is counted as an unavailable one and the later threads are still tried.
constexpr std::string_view kChatArchiveTooLarge = "The chat archive is too large.";

// A fresh owner-only folder in the system's temporary folder, removed with
// everything in it when the item ends.
class StagingFolder {
 public:
  static std::unique_ptr<StagingFolder> create() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) return nullptr;
    // mkdtemp replaces the six X in place, so the name has to be a mutable string.
    std::string name = (base / "velmora-chat-migration-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return nullptr;
    // The folder gets its owner before its permissions are hardened, so a failure there also
    // removes it. The constructor is private, hence new and not make_unique.
    auto folder = std::unique_ptr<StagingFolder>(new StagingFolder(name));
    if (!core::harden_private_path(folder->path_, core::PathKind::Directory, core::MissingPolicy::Refuse)) return nullptr;
    return folder;
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder() {
    // The overload with an error code keeps a filesystem error from being thrown out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// One run of `chats`.
struct ChatRun {
  std::shared_ptr<const ChatItemContext> context;
  Conversion conversion;
  CheckpointPacer pacer;
  Tally tally;
  // Set once the store reports that it is full and not cleared during the run; each later thread
  // is then skipped without a write.
  bool target_full = false;
  // Tells a source that was there but gave nothing from no source at all, which ends as
  // NotPresent.
  bool found = false;
};

boost::asio::awaitable<void> store(ChatRun& run, ConversionOutcome outcome, Tally thread_tally) {
  auto storing = store_converted(std::move(outcome), std::move(thread_tally), run.tally, run.pacer, run.target_full,
                                 run.context);
  co_await std::move(storing);
}

// Source 1: true when an archive was staged (and then carried).
boost::asio::awaitable<std::expected<bool, Reason>> carry_archive(ChatRun& run, std::filesystem::path target) {
  core::BlockingPool& pool = *run.context->pool;
  auto staging = core::run_blocking(pool, [context = run.context, target] { return chat_sources(*context).stage_archive(target); });
  auto staged = co_await std::move(staging);
  // Two layers can fail: the outer result is that of the pool job itself, the inner one carries
  // the source's own reason. A plain false is no failure but means that there is no archive.
  if (!staged) co_return std::unexpected(Reason::TargetUnavailable);
  if (!*staged) co_return std::unexpected(staged->error());
  if (!**staged) co_return false;
  run.found = true;
  auto opening = core::run_blocking(pool, [target] { return open_archive(target); });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(Reason::TargetUnavailable);
  if (!*opened) co_return std::unexpected(opened->error());
  // Shared so that each read job on the pool keeps the archive alive by itself.
  const std::shared_ptr<ChatArchive> archive = std::move(**opened);
  for (const ArchiveRow& row : archive->rows) {
    if (row.oversized) {
      run.tally.skip(Reason::SourceTooLarge);
      continue;
    }
    auto reading = core::run_blocking(pool, [archive, rowid = row.rowid, conversion = run.conversion] {
      return read_archive_row(*archive, rowid, *conversion);
    });
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(Reason::TargetUnavailable);
    auto storing = store(run, std::move(read->first), std::move(read->second));
    co_await std::move(storing);
  }
  co_return true;
}

// Source 2: the chat document, newest `updatedAt` first.
boost::asio::awaitable<std::expected<void, Reason>> carry_document(ChatRun& run) {
  auto reading = core::run_blocking(*run.context->pool, [context = run.context] { return chat_sources(*context).chat_document(); });
  auto document = co_await std::move(reading);
  if (!document) co_return std::unexpected(Reason::TargetUnavailable);
  if (!*document) co_return std::expected<void, Reason>{};
  run.found = true;
  auto rows = profile::array_rows(**document);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<std::int64_t> times;
  times.reserve(rows->size());
  // A missing or negative time counts as 0 and so sorts last.
  for (const core::Json& row : *rows) times.push_back(std::max<std::int64_t>(0, profile::swift_timestamp(row, "updatedAt").value_or(0)));
  std::vector<std::size_t> order(rows->size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Positions are sorted, not the rows. Times 5, 9, 5 give the order 1, 0, 2: newest first, with
  // equal times left in document order. When the store fills up part way, the older threads are
  // the ones left out.
  std::stable_sort(order.begin(), order.end(), [&times](std::size_t a, std::size_t b) { return times[a] > times[b]; });
  for (const std::size_t index : order) {
    Tally thread_tally;
    ConversionOutcome outcome = convert_thread((*rows)[index], *run.conversion, std::nullopt, thread_tally);
    auto storing = store(run, std::move(outcome), std::move(thread_tally));
    co_await std::move(storing);
  }
  co_return std::expected<void, Reason>{};
}

// Source 3: the chat panes of the older layouts, each in the workspace its
// reference maps to.
boost::asio::awaitable<std::expected<void, Reason>> carry_panes(ChatRun& run) {
  auto listing = core::run_blocking(*run.context->pool, [context = run.context] { return chat_sources(*context).thread_panes(); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(Reason::TargetUnavailable);
  if (!*listed) co_return std::expected<void, Reason>{};
  if (!**listed) co_return std::unexpected((*listed)->error());
  for (const ThreadPaneSource& pane : ***listed) {
    // Set inside the loop, so an empty list of panes counts as no source.
    run.found = true;
    Tally thread_tally;
    // Noted ahead of the conversion; store_converted absorbs it even when the thread itself is
    // skipped.
    if (pane.has_draft) thread_tally.note(Reason::DraftNotKept);
    WorkspaceOverride placement;
    if (pane.workspace_id) {
      placement.workspace = profile::mapped_workspace_in(run.conversion->workspace_ids, *pane.workspace_id,
                                                         run.conversion->home);
    }
    ConversionOutcome outcome = convert_thread(pane.thread, *run.conversion, placement, thread_tally);
    auto storing = store(run, std::move(outcome), std::move(thread_tally));
    co_await std::move(storing);
  }
  co_return std::expected<void, Reason>{};
}

void settle_store(const persistence::DbResult<bool>& written, const core::Uuid& id, Tally& item_tally,
                  CheckpointPacer& pacer, bool& target_full) {
  // Both values are successes: true is a thread newly stored, false one that was already there.
  // Either way the id is recorded as carried and the thread counts as migrated.
  if (written) {
    pacer.record(id);
    item_tally.add_migrated();
    if (!*written) item_tally.note(Reason::AlreadyPresent);
    return;
  }
  if (written.error().kind() == domain::AppErrorKind::InvalidRequest && written.error().sentence() == kChatArchiveTooLarge) {
    target_full = true;
    item_tally.skip(Reason::TargetFull);
    return;
  }
  item_tally.skip(Reason::TargetUnavailable);
}

}  // namespace

const LegacyChatSources& chat_sources(const ChatItemContext& context) {
  // Built on first use and kept until the program ends, so a reference to it stays valid. A
  // context's own sources are only certain to live as long as the context, which the pool jobs
  // therefore hold.
  static const NativeChatSources native;
  return context.sources ? *context.sources : native;
}

// Copies the journal's id maps, so jobs on the pool read a fixed snapshot while the pacer goes on
// changing the journal.
boost::asio::awaitable<std::expected<std::shared_ptr<const ChatConversionContext>, MigrationReason>>
conversion_context(std::shared_ptr<const ChatItemContext> context, Journal& journal) {
  auto listing = persistence::list_agent_profiles(context->persistence);
  auto agents = co_await std::move(listing);
  if (!agents) co_return std::unexpected(Reason::TargetUnavailable);
  auto conversion = std::make_shared<ChatConversionContext>();
  conversion->home = context->home;
  for (const auto& agent : *agents) conversion->existing_agents.insert(agent.id);
  conversion->agent_ids = journal.agent_ids;
  conversion->routine_ids = journal.routine_ids;
  conversion->workspace_ids = journal.workspace_ids;
  co_return Conversion(std::move(conversion));
}

// The answers of NativeChatSources all mean that nothing is there, so a run with them ends as
// NotPresent.
std::expected<bool, MigrationReason> NativeChatSources::stage_archive(const std::filesystem::path&) const {
  return false;
}
std::optional<std::string> NativeChatSources::chat_document() const { return std::nullopt; }
std::optional<std::expected<std::vector<ThreadPaneSource>, MigrationReason>> NativeChatSources::thread_panes() const {
  return std::nullopt;
}
std::optional<std::vector<core::Json>> NativeChatSources::archived_chats() const { return std::nullopt; }
std::optional<ThreadGridSource> NativeChatSources::thread_grid() const { return std::nullopt; }

// last_ is set through the member service_, since the parameter has been moved from; service_ must
// therefore be declared before last_. Starting from the present time puts the first checkpoint at
// least a second later.
CheckpointPacer::CheckpointPacer(std::shared_ptr<LegacySwiftMigration> service, Journal& journal)
    : service_(std::move(service)), journal_(journal), last_(service_->clock().now_monotonic()) {}

void CheckpointPacer::record(const core::Uuid& id) {
  if (journal_.carried_chats.size() < kMaxCarriedChats && journal_.carried_chats.insert(id).second) dirty_ = true;
  const core::SteadyTime now = service_->clock().now_monotonic();
  // New ids wait until a second has passed since the last checkpoint: records made 0.2, 0.9 and
  // 1.1 seconds after the start cause one checkpoint, at 1.1, that holds all three ids.
  if (!dirty_ || now - last_ < std::chrono::seconds(1)) return;
  service_->checkpoint(journal_);
  last_ = now;
  dirty_ = false;
}

boost::asio::awaitable<void> store_converted(ConversionOutcome outcome, Tally thread_tally, Tally& item_tally,
                                             CheckpointPacer& pacer, bool& target_full,
                                             std::shared_ptr<const ChatItemContext> context) {
  item_tally.absorb(thread_tally);
  if (target_full) {
    item_tally.skip(Reason::TargetFull);
    co_return;
  }
  if (std::holds_alternative<std::monostate>(outcome)) co_return;
  if (const auto* reason = std::get_if<MigrationReason>(&outcome)) {
    item_tally.skip(*reason);
    co_return;
  }
  domain::ChatThread& thread = std::get<domain::ChatThread>(outcome);
  // Copied now because thread is moved into the job below.
  const core::Uuid id = thread.id;
  // An id carried before, in an earlier run or from another source of this one, is not written
  // again, so a chat deleted here since then does not come back.
  if (pacer.carried(id)) {
    item_tally.add_migrated();
    item_tally.note(Reason::AlreadyPresent);
    co_return;
  }
  // Insert only: a thread stored here, or one on the archive shelf, wins.
  auto writing = context->persistence.run([thread = std::move(thread), limits = context->limits](const persistence::Database& database) {
    return persistence::replace_chat_thread_checked(database, thread.id, std::nullopt, thread,
                                                    persistence::ArchivedThreads::Skip, limits);
  });
  const auto written = co_await std::move(writing);
  settle_store(written, id, item_tally, pacer, target_full);
}

boost::asio::awaitable<ItemOutcome> migrate_chats(std::shared_ptr<LegacySwiftMigration> service,
                                                  std::shared_ptr<const ChatItemContext> context, Journal& journal) {
  auto building = conversion_context(context, journal);
  auto conversion = co_await std::move(building);
  if (!conversion) co_return std::unexpected(conversion.error());
  // Lives until the coroutine ends, so the staged copy is there for the whole read and its removal
  // is tried on each way out, errors included.
  const auto folder = StagingFolder::create();
  if (!folder) co_return std::unexpected(Reason::TargetUnavailable);
  ChatRun run{.context = context, .conversion = *conversion, .pacer = CheckpointPacer(service, journal),
              .tally = {}, .target_full = false, .found = false};
  auto archiving = carry_archive(run, folder->path() / kStagedArchiveName);
  const auto staged = co_await std::move(archiving);
  if (!staged) co_return std::unexpected(staged.error());
  if (!*staged) {
    auto reading = carry_document(run);
    if (auto read = co_await std::move(reading); !read) co_return std::unexpected(read.error());
  }
  auto panes = carry_panes(run);
  if (auto carried = co_await std::move(panes); !carried) co_return std::unexpected(carried.error());
  if (!run.found) co_return Tally::with_status(ItemStatus::NotPresent);
  co_return std::move(run.tally);
}

}  // namespace vz::import::legacy_swift_migration::chats
